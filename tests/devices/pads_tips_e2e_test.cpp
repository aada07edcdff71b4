// The phone remote, plugin buttons and tips in the real program with the real pages under its own
// Xvfb: Beta Lab starts the remote, a phone in headless Chromium pairs with the code shown there
// and is listed, a fixture plugin's remote button shows on the phone and its Stream Deck button on
// a /deck client, and a press from either runs its on_press, also for a plugin whose ids make a
// pad id of 78 bytes;
// Connections links the Streamlabs fake and a donation reaches the plugin's donations.recent;
// Connections links Ko-fi through the cloud stand-in: the tips already there are listed only,
// and one that came since is announced when Ko-fi is linked again; a plugin's request to Google
// with the streamer's token reaches the Google fake on Google's own host names and its answer
// comes back to the plugin.
// Screenshots go to the build folder.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>

#include "browser.hpp"
#include "cloud_fake.hpp"
#include "fake_obs.hpp"
#include "fake_google.hpp"
#include "gui_program.hpp"
#include "devices/requests.hpp"
#include "sys/secrets.hpp"
#include "test_support.hpp"
#include "tips/fake_tips.hpp"

namespace tessoray::test {
namespace {
namespace json = boost::json;
namespace fs = std::filesystem;

const std::string kToken = "e2e-streamlabs-socket-token-0123";

constexpr const char* kPlugin = R"LUA(
donations.on("donations.tip", function(tip) log.info("tip " .. tip.id .. " from " .. tip.name) end)
remote.button({ id = "wave", label = "Wave", group = "Fixture", on_press = function() log.info("pressed wave") end })
deck.button({ id = "clap", label = "Clap", on_press = function() log.info("pressed clap") end })
ui.page({ id = "fixture", title = "Fixture page", content = ui.text("The fixture's page.") })
hotkeys.on("ctrl+alt+h", function(e) log.info("hotkey " .. tostring(e.keys)) end)
)LUA";

// A plugin whose id and button id are as long as they may be: the button travels to the phone
// under an id of 78 bytes unless the pages shorten it, and the phone's list refuses such an id.
const std::string kLongPlugin = "pads-abcdefghijklmnopqrstuvwxyz012345678";
constexpr const char* kLongPluginMain = R"LUA(
remote.button({ id = "a-very-long-button-id-for-pad1", label = "Long one", on_press = function() log.info("pressed long") end })
)LUA";

std::string q(const std::string& s) { return json::serialize(json::value(s)); }
std::string set_value(const std::string& selector, const std::string& value) {
  return "const e = document.querySelector(" + q(selector) + "); if (!e) return false;"
         " Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(e, " + q(value) + ");"
         " e.dispatchEvent(new Event('input', {bubbles: true})); return true;";
}

class PadsAndTipsE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    TESSORAY_SKIP_WITHOUT_PAGES();
    secrets::remove("donations:streamlabs");
    use_stand_ins(dir.path(), cloud.origin());
    write_text(dir / "ca.pem", sl.cert_pem());
    setenv("TESSORAY_STREAMLABS_URL", sl.base().c_str(), 1);
    setenv("TESSORAY_TIPS_CA_FILE", (dir / "ca.pem").c_str(), 1);
    const auto data = dir / "data";
    const auto folder = data / "plugins" / "fixture";
    fs::create_directories(folder);
    json::array perms{"donations", "ui.app", "hotkeys", "oauth", "discord"};
    write_text(folder / "plugin.json", json::serialize(json::object{{"id", "fixture"}, {"name", "Fixture"}, {"version", "1.0.0"},
                                                                    {"main", "main.lua"}, {"permissions", perms}}));
    write_text(folder / "main.lua", kPlugin);
    const auto longer = data / "plugins" / kLongPlugin;
    fs::create_directories(longer);
    write_text(longer / "plugin.json", json::serialize(json::object{{"id", kLongPlugin}, {"name", "Long ids"}, {"version", "1.0.0"},
                                                                    {"main", "main.lua"}, {"permissions", json::array{"ui.app"}}}));
    write_text(longer / "main.lua", kLongPluginMain);
    write_text(data / "plugins-state.json",
               json::serialize(json::object{{"plugins", json::object{{"fixture", json::object{{"enabled", true}, {"granted", perms}}},
                                                                    {kLongPlugin, json::object{{"enabled", true}, {"granted", json::array{"ui.app"}}}}}}}));
    write_text(data / "phone-remote.json", R"({"port": 0, "phones": []})");
  }
  void TearDown() override {
    secrets::remove("donations:streamlabs");
    unsetenv("TESSORAY_STREAMLABS_URL");
    unsetenv("TESSORAY_TIPS_CA_FILE");
    unsetenv(devices::kOauthConnectToVariable);
    unsetenv(devices::kOauthCaFileVariable);
  }
  fakes::CloudFake cloud;
  fakes::FakeStreamlabs sl{kToken};
  TempDir dir;
};

// The fixture plugin's console line that starts with `prefix`, once there is one.
json::value console_line(Program& app, const std::string& prefix, const std::string& plugin = "fixture") {
  const std::string find = "(await window.tessoray.invoke('plugin_console', {id: " + q(plugin) + "})).map(l => l.message).find(m => m.startsWith(" +
                           q(prefix) + "))";
  if (!app.wait_true("main", "!!" + find)) return nullptr;
  return app.eval("main", "return " + find);
}
std::string console_dump(Program& app) {
  return json::serialize(app.eval("main", "return (await window.tessoray.invoke('plugin_console', {id: 'fixture'})).map(l => l.message)"));
}
void go(Program& app, const std::string& route) {
  ASSERT_EQ(app.eval("main", "document.querySelector('nav.sidebar a[href=\"" + route + "\"]').click(); return true;"), true);
}

TEST_F(PadsAndTipsE2e, TipsFromConnectionsReachPlugins) {
  Program app({}, (dir / "program.log").string());
  ASSERT_NO_FATAL_FAILURE(sign_in(app, dir / "opened.txt"));
  ASSERT_NO_FATAL_FAILURE(go(app, "/integrations/"));
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('[data-card=tips-streamlabs] input[type=password]')"))
      << json::serialize(app.eval("main", "return document.body.innerText"));
  ASSERT_EQ(app.eval("main", set_value("[data-card=tips-streamlabs] input[type=password]", kToken)), true);
  ASSERT_EQ(app.eval("main", "document.querySelector('[data-card=tips-streamlabs] button[type=submit]').click(); return true;"), true);
  ASSERT_TRUE(app.wait_true("main", "document.querySelector('[data-card=tips-streamlabs] [data-tips-status]')?.dataset.tipsStatus === 'connected'"))
      << json::serialize(app.eval("main", "return document.querySelector('[data-card=tips-streamlabs]')?.innerText"));
  EXPECT_EQ(secrets::get("donations:streamlabs"), kToken);
  app.eval("main", "document.querySelector('[data-card=tips-streamlabs]').scrollIntoView(); return true;");
  EXPECT_TRUE(app.snapshot("main", shot("tips-connections")));

  ASSERT_TRUE(sl.emit(json::object{{"type", "donation"},
                                   {"message", json::array{json::object{{"id", 4242}, {"name", "Robin"}, {"amount", "3.50"}, {"currency", "EUR"}}}}}));
  auto heard = console_line(app, "tip ");
  EXPECT_EQ(heard, "tip 4242 from Robin") << console_dump(app);
  auto r = app.eval("main", "return await window.tessoray.invoke('plugin_eval', {id: 'fixture', code: "
                            "\"local t = donations.recent(5)[1]; log.info('recent ' .. #donations.recent(5) .. ' ' .. t.id .. ' ' .. t.amount.value .. ' ' .. t.amount.currency)\"})");
  ASSERT_TRUE(r.is_object() && r.at("ok") == true) << json::serialize(r);
  EXPECT_EQ(console_line(app, "recent "), "recent 1 4242 3.5 EUR") << console_dump(app);
  EXPECT_EQ(app.close_and_wait(), 0);
}

TEST_F(PadsAndTipsE2e, KofiTipsFromTheCloudReachPlugins) {
  const auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  const auto tip = [&](const std::string& id, const std::string& name) {
    cloud.add_kofi_tip(json::object{{"id", id}, {"name", name}, {"amount", json::object{{"value", 5}, {"currency", "gbp"}}},
                                    {"message", "for the stream"}, {"ts", now_ms() - 2000}});
  };
  tip("kofi-old", "Sam");
  Program app({}, (dir / "program.log").string());
  ASSERT_NO_FATAL_FAILURE(sign_in(app, dir / "opened.txt"));
  ASSERT_NO_FATAL_FAILURE(go(app, "/integrations/"));
  const std::string card = "[data-card=tips-kofi]";
  const auto link = [&] {
    ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('" + card + " input[type=password]')"))
        << json::serialize(app.eval("main", "return document.body.innerText"));
    ASSERT_EQ(app.eval("main", set_value(card + " input[type=password]", "e2e-kofi-verification-token")), true);
    ASSERT_EQ(app.eval("main", "document.querySelector('" + card + " button[type=submit]').click(); return true;"), true);
    ASSERT_TRUE(app.wait_true("main", "document.querySelector('" + card + " [data-tips-status]')?.dataset.tipsStatus === 'linked'"))
        << json::serialize(app.eval("main", "return document.querySelector('" + card + "')?.innerText"));
  };
  ASSERT_NO_FATAL_FAILURE(link());
  EXPECT_EQ(cloud.kofi_token(), "e2e-kofi-verification-token");

  // The first read lists the tip that was there, without announcing it.
  const std::string recent_logged =
      "(await window.tessoray.invoke('plugin_eval', {id: 'fixture', code: "
      "\"local ids = {}; for i, t in ipairs(donations.recent(5)) do ids[i] = t.source .. ':' .. t.id end;"
      " log.info('recent ' .. table.concat(ids, ' '))\"}), "
      "(await window.tessoray.invoke('plugin_console', {id: 'fixture'})).some(l => l.message === 'recent kofi:kofi-old'))";
  ASSERT_TRUE(app.wait_true("main", recent_logged)) << console_dump(app);

  // A tip that came since is read as soon as Ko-fi is linked again, and announced.
  tip("kofi-new", "Alex");
  // Unlink stays disabled until the link's answer has been handled; a click before does nothing.
  const std::string unlink = "[...document.querySelectorAll('" + card + " button')].find(b => b.textContent === 'Unlink')";
  const std::string card_text = "return document.querySelector('" + card + "')?.innerText";
  ASSERT_TRUE(app.wait_true("main", "(" + unlink + ")?.disabled === false")) << json::serialize(app.eval("main", card_text));
  ASSERT_EQ(app.eval("main", unlink + ".click(); return true;"), true);
  ASSERT_TRUE(app.wait_true("main", "document.querySelector('" + card + " [data-tips-status]')?.dataset.tipsStatus === 'off'"))
      << json::serialize(app.eval("main", card_text));
  ASSERT_NO_FATAL_FAILURE(link());
  EXPECT_EQ(console_line(app, "tip "), "tip kofi-new from Alex") << console_dump(app);
  app.eval("main", "document.querySelector('" + card + "').scrollIntoView(); return true;");
  EXPECT_TRUE(app.snapshot("main", shot("tips-kofi")));
  EXPECT_EQ(app.close_and_wait(), 0);
}

TEST_F(PadsAndTipsE2e, BetaLabRemotePairsAPhoneThatPressesAPluginButton) {
  Browser chromium;
  if (!chromium.ready()) GTEST_SKIP() << "no headless Chromium: " << chromium.why();
  Program app({}, (dir / "program.log").string());
  ASSERT_NO_FATAL_FAILURE(sign_in(app, dir / "opened.txt"));
  ASSERT_NO_FATAL_FAILURE(go(app, "/beta/"));
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('[role=switch][aria-label=\"Phone remote\"]')"))
      << json::serialize(app.eval("main", "return document.body.innerText"));
  ASSERT_EQ(app.eval("main", "document.querySelector('[role=switch][aria-label=\"Phone remote\"]').click(); return true;"), true);
  ASSERT_TRUE(app.wait_true("main", "/^\\d{6}$/.test(document.querySelector('[data-remote-code]')?.textContent ?? '')"))
      << json::serialize(app.eval("main", "return document.querySelector('[data-remote]')?.innerText"));
  auto code = app.eval("main", "return document.querySelector('[data-remote-code]').textContent");
  auto where = app.eval("main", "return document.querySelector('[data-remote-address] strong').textContent");
  ASSERT_TRUE(code.is_string() && where.is_string());
  auto address = std::string(where.as_string());
  auto port = address.substr(address.rfind(':') + 1);

  ASSERT_EQ(chromium.open("phone", "http://127.0.0.1:" + port + "/", 390, 844).at("ok"), true);
  ASSERT_TRUE(chromium.wait_true("phone", "!document.getElementById('pairing').hidden"));
  chromium.eval("phone", "document.getElementById('code').value = " + q(std::string(code.as_string())) +
                             "; document.getElementById('name').value = 'Stage phone'; document.getElementById('pairbtn').click(); return true");
  // Both plugins' buttons are there: the one with long ids didn't make the phone refuse the list.
  ASSERT_TRUE(chromium.wait_true("phone", "['Wave', 'Long one'].every(l => [...document.querySelectorAll('#deck .btn')].some(b => b.textContent === l))"))
      << json::serialize(chromium.eval("phone", "return document.body.innerText"));
  ASSERT_TRUE(app.wait_true("main", "[...document.querySelectorAll('[data-phone]')].some(p => p.textContent.startsWith('Stage phone'))"))
      << json::serialize(app.eval("main", "return document.querySelector('[data-remote]')?.innerText"));
  app.eval("main", "document.querySelector('[data-card=remote]').scrollIntoView(); return true;");
  EXPECT_TRUE(app.snapshot("main", shot("beta-remote")));
  EXPECT_TRUE(chromium.shot("phone", shot("beta-remote-phone")));

  chromium.eval("phone", "[...document.querySelectorAll('#deck .btn')].find(b => b.textContent === 'Wave').click(); return true");
  EXPECT_EQ(console_line(app, "pressed w"), "pressed wave") << console_dump(app);
  chromium.eval("phone", "[...document.querySelectorAll('#deck .btn')].find(b => b.textContent === 'Long one').click(); return true");
  EXPECT_EQ(console_line(app, "pressed l", kLongPlugin), "pressed long");

  // The plugin's Stream Deck button reaches a client of the overlay server's /deck, whose press
  // runs its on_press.
  auto overlay = app.eval("main", "return (await window.tessoray.invoke('overlay_server')).port");
  ASSERT_TRUE(overlay.is_number()) << json::serialize(overlay);
  namespace beast = boost::beast;
  boost::asio::io_context io;
  beast::websocket::stream<beast::tcp_stream> deck(io);
  beast::get_lowest_layer(deck).expires_after(std::chrono::seconds(20));
  beast::get_lowest_layer(deck).connect(
      {boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(overlay.to_number<int>())});
  deck.handshake("127.0.0.1:" + json::serialize(overlay), "/deck");
  std::string clap;
  while (clap.empty()) {
    beast::flat_buffer buf;
    deck.read(buf);
    auto m = json::parse(beast::buffers_to_string(buf.data()));
    if (m.at("type") != "buttons") continue;
    for (auto& b : m.at("buttons").as_array())
      if (b.at("label") == "Clap") clap = std::string(b.at("id").as_string());
  }
  deck.write(boost::asio::buffer(json::serialize(json::object{{"type", "press"}, {"id", clap}})));
  EXPECT_EQ(console_line(app, "pressed c"), "pressed clap") << console_dump(app);
  EXPECT_EQ(app.close_and_wait(), 0);
}

// Runs Lua in the fixture plugin, as its console's input line does.
void lua(Program& app, const std::string& code) {
  auto r = app.eval("main", "return await window.tessoray.invoke('plugin_eval', {id: 'fixture', code: " + q(code) + "})");
  ASSERT_TRUE(r.is_object() && r.at("ok") == true) << json::serialize(r);
}

// A plugin asks to use the streamer's Google account: the dialog over the main window, Allow, the
// cloud makes sure of the permission, and the yes opens oauth.request for the run. Its requests
// go to Google's own host names, routed to the Google fake, whose certificate for those names
// the program trusts: the address rules judge the real names, the token the cloud hands out is
// sent, and the fake's answer reaches the plugin's callback. The Discord bot posts and lists its
// channels through the pages.
TEST_F(PadsAndTipsE2e, ConnectedServicesThroughThePages) {
  const std::string token = "e2e-google-access-for-the-streamer";
  fakes::FakeGoogleApis google(token);
  google.set_values("sheet-1", "A1:B2", json::array{json::array{"Goal", "120"}, json::array{"Raised", "45"}});
  google.set_files(json::array{json::object{{"id", "f-1"}, {"name", "Stream notes"}}});
  write_text(dir / "google-ca.pem", google.cert_pem());
  setenv(devices::kOauthConnectToVariable, google.connect_to().c_str(), 1);
  setenv(devices::kOauthCaFileVariable, (dir / "google-ca.pem").c_str(), 1);
  cloud.set_provider_token("google", {.token = token});
  cloud.connect_service("google", "me@example.com");
  cloud.set_discord_linked(true);
  Program app({}, (dir / "program.log").string());
  ASSERT_NO_FATAL_FAILURE(sign_in(app, dir / "opened.txt"));
  // The plugin's page in the sidebar: the frame hears the plugins' calls by now.
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('nav.sidebar [data-plugin-pages=\"fixture\"]')"));
  ASSERT_NO_FATAL_FAILURE(lua(app, "discord.send('#general', \"We're live!\", function(v, e) log.info('posted ' .. tostring(v and v.id or e)) end)"));
  EXPECT_EQ(console_line(app, "posted "), "posted msg-1") << console_dump(app);
  ASSERT_EQ(cloud.discord_posts().size(), 1u);
  EXPECT_EQ(cloud.discord_posts()[0], (json::object{{"channel", "general"}, {"text", "We're live!"}}));
  ASSERT_NO_FATAL_FAILURE(lua(app, "discord.channels(function(v, e) log.info('channels ' .. (v and (v.guild.name .. ' ' .. #v.channels) or e)) end)"));
  EXPECT_EQ(console_line(app, "channels "), "channels Stream crew 2") << console_dump(app);
  ASSERT_NO_FATAL_FAILURE(lua(app, "oauth.connect('google', { scopes = { 'sheets' } }, function(v, e) "
                                   "log.info('connected ' .. tostring(v and v.account or e)) end)"));
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('[data-oauth-ask=google]')"))
      << console_dump(app);
  EXPECT_TRUE(app.snapshot("main", shot("oauth-dialog")));
  ASSERT_EQ(app.eval("main", click_button("Allow")), true);
  EXPECT_EQ(console_line(app, "connected "), "connected me@example.com") << console_dump(app);
  EXPECT_EQ(cloud.service_scopes("google"), std::vector<std::string>{"sheets"});

  // Sheets: the answer's status, body and JSON reach the callback.
  ASSERT_NO_FATAL_FAILURE(lua(app, "oauth.request('google', { url = 'https://sheets.googleapis.com/v4/spreadsheets/sheet-1/values/A1:B2' }, "
                                   "function(v, e) log.info('sheet ' .. (v and (v.status .. ' ' .. tostring(v.ok) .. ' ' .. "
                                   "v.json.values[2][2] .. ' ' .. v.body) or ('failed ' .. tostring(e)))) end)"));
  EXPECT_EQ(console_line(app, "sheet "), json::value("sheet 200 true 45 " + google.values_body("sheet-1", "A1:B2"))) << console_dump(app);
  // Google's general host: a Drive path goes, a Gmail path is refused before anything leaves.
  ASSERT_NO_FATAL_FAILURE(lua(app, "oauth.request('google', { url = 'https://www.googleapis.com/drive/v3/files' }, "
                                   "function(v, e) log.info('drive ' .. (v and (v.status .. ' ' .. v.json.files[1].name) or ('failed ' .. tostring(e)))) end)"));
  EXPECT_EQ(console_line(app, "drive "), "drive 200 Stream notes") << console_dump(app);
  ASSERT_NO_FATAL_FAILURE(lua(app, "local ok, err = pcall(oauth.request, 'google', "
                                   "{ url = 'https://www.googleapis.com/gmail/v1/users/me/messages' }, function() end) "
                                   "log.info('gmail ' .. (ok and 'queued' or tostring(err)))"));
  EXPECT_EQ(console_line(app, "gmail "), "gmail Google requests go to Sheets, Calendar or Drive") << console_dump(app);
  // A path the fake doesn't know: Google's 404 is an answer, not a failure.
  ASSERT_NO_FATAL_FAILURE(lua(app, "oauth.request('google', { url = 'https://sheets.googleapis.com/v4/spreadsheets/none/values/A1' }, "
                                   "function(v, e) log.info('missing ' .. (v and (v.status .. ' ' .. tostring(v.ok) .. ' ' .. v.json.error.status) or ('failed ' .. tostring(e)))) end)"));
  EXPECT_EQ(console_line(app, "missing "), "missing 404 false NOT_FOUND") << console_dump(app);

  const auto seen = google.requests();
  ASSERT_EQ(seen.size(), 3u);
  const std::pair<const char*, const char*> want[] = {
      {"sheets.googleapis.com", "/v4/spreadsheets/sheet-1/values/A1:B2"},
      {"www.googleapis.com", "/drive/v3/files"},
      {"sheets.googleapis.com", "/v4/spreadsheets/none/values/A1"},
  };
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].method, "GET");
    EXPECT_EQ(seen[i].header("Host"), want[i].first);
    EXPECT_EQ(seen[i].path, want[i].second);
    EXPECT_EQ(seen[i].header("Authorization"), "Bearer " + token);
  }
  // One token fetch from the cloud served all three: the access cache held it.
  EXPECT_EQ(cloud.provider_token_fetches("google"), 1);

  EXPECT_EQ(app.close_and_wait(), 0);
}

// A hotkey recorded in Beta Lab switches OBS's scene on an xdotool press; the fixture plugin's
// hotkey is listed on Devices and its handler hears its own press.
TEST_F(PadsAndTipsE2e, HotkeysFromBetaLabAndPlugins) {
  fakes::FakeObs obs;
  obs.set_scenes({"Game", "Chat"}, "Game");
  Program app({}, (dir / "program.log").string());
  ASSERT_NO_FATAL_FAILURE(sign_in(app, dir / "opened.txt"));
  auto linked = app.eval("main", "return await window.tessoray.invoke('obs_connect', {host: '127.0.0.1', port: " +
                                     std::to_string(obs.port()) + "})");
  ASSERT_TRUE(linked.is_object() && linked.at("status") == "connected") << json::serialize(linked);
  ASSERT_NO_FATAL_FAILURE(go(app, "/beta/"));
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('[data-hotkeys] input')"));
  // Recorded from the keyboard: the field hears the keys.
  ASSERT_EQ(app.eval("main", "const i = document.querySelector('[data-hotkeys] input'); i.focus();"
                             " i.dispatchEvent(new KeyboardEvent('keydown', {key: 'B', code: 'KeyB', ctrlKey: true, shiftKey: true, bubbles: true}));"
                             " return true;"), true);
  ASSERT_TRUE(app.wait_true("main", "[...document.querySelectorAll('[data-hotkeys] select option')].some(o => o.value === 'Chat')"));
  ASSERT_EQ(app.eval("main", "const s = document.querySelector('[data-hotkeys] select');"
                             " Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(s, 'Chat');"
                             " s.dispatchEvent(new Event('change', {bubbles: true})); return true;"), true);
  ASSERT_EQ(app.eval("main", "[...document.querySelectorAll('[data-hotkeys] button')].find(b => b.textContent === 'Add the hotkey').click(); return true;"), true);
  ASSERT_TRUE(app.wait_true("main", "document.querySelector('[data-hotkey=\"Control+Shift+KeyB\"] [data-hotkey-result]')?.textContent === 'Works anywhere.'"))
      << json::serialize(app.eval("main", "return document.querySelector('[data-hotkeys]')?.innerText"));
  app.eval("main", "document.querySelector('[data-card=hotkeys]').scrollIntoView(); return true;");
  EXPECT_TRUE(app.snapshot("main", shot("beta-hotkeys")));
  ASSERT_EQ(run_command({"xdotool", "key", "ctrl+shift+b"}), 0);
  ASSERT_TRUE(app.wait_true("main", "(await window.tessoray.invoke('obs_state'))?.currentScene === 'Chat'"))
      << "OBS shows " << obs.current_scene();
  EXPECT_EQ(obs.current_scene(), "Chat");

  ASSERT_EQ(run_command({"xdotool", "key", "ctrl+alt+h"}), 0);
  EXPECT_EQ(console_line(app, "hotkey "), "hotkey control+alt+KeyH") << console_dump(app);
  ASSERT_NO_FATAL_FAILURE(go(app, "/devices/"));
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('[data-plugin-hotkey=\"ctrl+alt+h\"]')"))
      << json::serialize(app.eval("main", "return document.querySelector('[data-card=plugin-hotkeys]')?.innerText"));
  EXPECT_EQ(app.eval("main", "return document.querySelector('[data-plugin-hotkey=\"ctrl+alt+h\"]').textContent"),
            "ctrl+alt+h · Fixture Works anywhere.");
  EXPECT_EQ(app.close_and_wait(), 0);
}

}  // namespace
}  // namespace tessoray::test
