// A plugin as part of the app, in the real program with the real pages under its own Xvfb and
// PulseAudio server, signed in through the cloud stand-in and following a stream on the fake
// YouTube server: its page and tabs in the sidebar, its command from Ctrl+K, its chat menu item
// and its badge beside a viewer; speech heard in the null sink (slower speech lasting longer)
// and the web view's voices; a copy read back from the X clipboard; a chat message sent through
// the cloud coming back in the followed stream, and the cloud's refusal when the channel isn't
// linked; a permission asked for and allowed in its dialog; a saved file in Downloads.
// Screenshots of the plugin's page and the palette go to the build folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/json.hpp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "cloud_fake.hpp"
#include "fake_youtube.hpp"
#include "gui_program.hpp"
#include "test_support.hpp"

extern char** environ;

namespace tessoray::test {
namespace {
namespace json = boost::json;
namespace fs = std::filesystem;

constexpr const char* kPlugin = R"LUA(
ui.page({ id = "notes", title = "Plugin notes", order = 2,
  content = ui.column({ ui.heading("Notes"), ui.text("Everything this plugin adds to the app.") }) })
ui.page({ id = "tools", title = "App tools", icon = "star", order = 1,
  tabs = { { id = "speech", title = "Speech", content = ui.text("What it reads aloud.") },
           { id = "helpers", title = "Chat helpers", content = ui.text("What it does in chat.") } } })
ui.command({ id = "hello", name = "Say hello", description = "Writes hello in the console",
  run = function() log.info("command ran") end })
chats.menu({ id = "quote", label = "Quote this", on_click = function(msg)
  log.info("menu got " .. tostring(msg.author and msg.author.name) .. ": " .. tostring(msg.text)) end })
chats.on("chat", function(msg) chats.decorate(msg, { badge = "VIP", title = "A regular" }) end)
-- The test calls these through the console.
function answer(name)
  return function(result, err) log.info(name .. " " .. json.encode({ result = result, err = err })) end
end
)LUA";

const std::string kVideo = "e2eAppTools";

class PluginAppE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    TESSORAY_SKIP_WITHOUT_PAGES();
    use_stand_ins(dir.path(), cloud.origin(), youtube.origin());
    // The saved files' folder, named by the XDG user folders file of the test's own config folder.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    ASSERT_TRUE(config && *config) << "run through tests/support/isolate.sh";
    fs::create_directories(downloads());
    write_text(fs::path(config) / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"" + downloads().string() + "\"\n");
    write_plugin();

    youtube.set_watch(kVideo, "live");
    // The first answer is the history a stream opens with, which plugins don't hear; the line after it is live.
    youtube.queue_chat(kVideo, fakes::Response::json(fakes::FakeYoutube::chat_answer(kVideo, {}, 1, 100)));
    youtube.queue_chat(kVideo, fakes::Response::json(fakes::FakeYoutube::chat_answer(
                                   kVideo, {fakes::FakeYoutube::text_item("t-1", "hello from the fake chat", 1767225600000000)}, 2)));
    cloud.set_youtube_live(kVideo);
    // A message the cloud accepts comes back through the followed stream's chat.
    cloud.on_youtube_chat([this](const std::string& video, const std::string& id, const std::string& text) {
      youtube.queue_chat(video, fakes::Response::json(fakes::FakeYoutube::chat_answer(
                                    video, {fakes::FakeYoutube::text_item(id, text, 1767225700000000)}, 3)));
    });
  }
  void TearDown() override {
    forget_sign_in();
  }

  fs::path downloads() { return dir / "Saved here"; }

  void write_plugin() {
    install_enabled_plugins(dir / "data",
                            {{"apptools",
                              {"ui.app", "chat.read", "tts", "clipboard", "storage", "youtube.chat"},
                              kPlugin,
                              {{"name", "App tools"}, {"main", "main.lua"}, {"optional_permissions", {"stream.read"}}}}});
  }

  fakes::CloudFake cloud;
  fakes::FakeYoutube youtube;
  TempDir dir;
};

std::string js(const std::string& s) { return json::serialize(json::value(s)); }

// Runs Lua in the plugin, as its console's input line does.
void lua(Program& app, const std::string& code) {
  auto r = app.eval("main", "return await window.tessoray.invoke('plugin_eval', {id: 'apptools', code: " + js(code) + "})");
  ASSERT_TRUE(r.is_object() && r.at("ok") == true) << json::serialize(r);
}

// The console line that starts with `prefix`, once there is one; null when none came.
json::value console_line(Program& app, const std::string& prefix) {
  const std::string find = "(await window.tessoray.invoke('plugin_console', {id: 'apptools'})).map(l => l.message).find(m => m.startsWith(" +
                           js(prefix) + "))";
  if (!app.wait_true("main", "!!" + find)) return nullptr;
  return app.eval("main", "return " + find);
}

// The plugin's console, for failure messages.
std::string console_dump(Program& app) {
  return json::serialize(app.eval("main", "return (await window.tessoray.invoke('plugin_console', {id: 'apptools'})).map(l => l.message)"));
}

// The JSON an answer() callback logged under `name`: {result, err}.
json::value answer(Program& app, const std::string& name) {
  auto line = console_line(app, name + " ");
  if (!line.is_string()) return nullptr;
  return json::parse(std::string(line.as_string()).substr(name.size() + 1));
}

// parec recording the null sink's monitor into a file, from construction to stop().
class Recording {
 public:
  explicit Recording(fs::path file) : file_(std::move(file)) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> args{"parec", "-d", "tessoray_test.monitor", "--raw", "--format=s16le", "--rate=16000",
                                  "--channels=1", "--latency-msec=20"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "parec", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Recording() { stop(); }
  bool started() const { return pid_ > 0; }
  // Whether the server lists a recording stream yet (this test's server has no other).
  static bool connected() {
    std::string out;
    if (FILE* p = popen("pactl list short source-outputs 2>/dev/null", "r")) {
      char buf[256];
      while (fgets(buf, sizeof buf, p)) out += buf;
      pclose(p);
    }
    return !out.empty();
  }
  std::vector<std::int16_t> stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    std::ifstream in(file_, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
  }

 private:
  fs::path file_;
  pid_t pid_ = -1;
};

// Seconds from the first to the last clearly audible sample (16 kHz).
double voiced_seconds(const std::vector<std::int16_t>& samples) {
  std::ptrdiff_t first = -1, last = -1;
  for (std::size_t i = 0; i < samples.size(); ++i)
    if (std::abs(static_cast<int>(samples[i])) > 1000) {
      if (first < 0) first = static_cast<std::ptrdiff_t>(i);
      last = static_cast<std::ptrdiff_t>(i);
    }
  return first < 0 ? 0.0 : static_cast<double>(last - first) / 16000.0;
}

const std::string kChat = "document.querySelector('ol[aria-label=\"Chat\"]')";

TEST_F(PluginAppE2e, PagesPaletteChatSpeechClipboardYoutubePermissionAndSavedFile) {
  Program app({}, (dir / "program.log").string());
  ASSERT_NO_FATAL_FAILURE(sign_in(app, dir / "opened.txt"));

  // Its page and tabs in the sidebar, under its name; the page opens with its content.
  const std::string group = "document.querySelector('nav.sidebar [data-plugin-pages=\"apptools\"]')";
  ASSERT_TRUE(app.wait_true("main", "!!" + group + " && " + group + ".innerText.includes('Chat helpers')"))
      << json::serialize(app.eval("main", "return document.body.innerText"));
  auto links = app.eval("main", "return [..." + group + ".querySelectorAll('a')].map(a => a.textContent.trim())");
  // By order: the page with tabs first, then the plain one.
  EXPECT_EQ(links, (json::array{"App tools", "Speech", "Chat helpers", "Plugin notes"}));
  ASSERT_EQ(app.eval("main", "[..." + group + ".querySelectorAll('a')].find(a => a.textContent.trim() === 'Plugin notes').click(); return true;"), true);
  ASSERT_TRUE(app.wait_true("main", "location.pathname === '/plugin-page/' && document.body.innerText.includes('Everything this plugin adds to the app.')"))
      << json::serialize(app.eval("main", "return location.href + ' ' + document.body.innerText"));
  EXPECT_TRUE(app.snapshot("main", shot("plugin-app-page")));
  ASSERT_EQ(app.eval("main", "[..." + group + ".querySelectorAll('a')].find(a => a.textContent.trim() === 'Chat helpers').click(); return true;"), true);
  EXPECT_TRUE(app.wait_true("main", "document.body.innerText.includes('What it does in chat.')"));

  // Ctrl+K: the palette lists its command; picking it runs it.
  ASSERT_EQ(app.eval("main", "window.dispatchEvent(new KeyboardEvent('keydown', {key: 'k', ctrlKey: true, bubbles: true})); return true;"), true);
  const std::string option = "[...document.querySelectorAll('[aria-label=\"Commands\"] [role=option]')].find(o => o.innerText.includes('Say hello'))";
  ASSERT_TRUE(app.wait_true("main", "!!" + option));
  EXPECT_NE(std::string(app.eval("main", "return " + option + ".innerText").as_string()).find("App tools"), std::string::npos);
  EXPECT_TRUE(app.snapshot("main", shot("plugin-app-palette")));
  ASSERT_EQ(app.eval("main", option + ".click(); return true;"), true);
  EXPECT_TRUE(console_line(app, "command ran").is_string());
  EXPECT_FALSE(app.eval("main", "return !!" + option).as_bool()) << "the palette stayed open";

  // The followed stream's chat: the plugin's badge beside the viewer, its item on the message's menu.
  ASSERT_EQ(app.eval("main", "document.querySelector('nav.sidebar a[href=\"/dashboard/\"]').click(); return true;"), true);
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('input[aria-label=\"Stream link or video id\"]')"));
  ASSERT_EQ(app.eval("main",
                     "const i = document.querySelector('input[aria-label=\"Stream link or video id\"]');"
                     " Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(i, " + js(kVideo) + ");"
                     " i.dispatchEvent(new Event('input', {bubbles: true})); return true;"),
            true);
  ASSERT_TRUE(app.wait_true("main", "![...document.querySelectorAll('button')].find(b => b.textContent === 'Follow').disabled"));
  ASSERT_EQ(app.eval("main", click_button("Follow")), true);
  const std::string line = kChat + "?.querySelector('[data-id=\"t-1\"]')";
  ASSERT_TRUE(app.wait_true("main", "!!" + line + "?.querySelector('.plugin-badge[data-plugin=\"apptools\"]')"))
      << json::serialize(app.eval("main", "return document.body.innerText")) << console_dump(app);
  EXPECT_EQ(app.eval("main", "return " + line + ".querySelector('.plugin-badge').textContent"), "VIP");
  ASSERT_EQ(app.eval("main", line + ".querySelector('button[aria-label=\"Message menu\"]').click(); return true;"), true);
  ASSERT_TRUE(app.wait_true("main", "!!" + line + ".querySelector('[role=menuitem]')"));
  ASSERT_EQ(app.eval("main", "[..." + line + ".querySelectorAll('[role=menuitem]')].find(b => b.innerText.includes('Quote this')).click(); return true;"), true);
  EXPECT_EQ(console_line(app, "menu got "), "menu got @viewer: hello from the fake chat");

  // Speech in the null sink: the web view's voices, and a slower reading lasting longer.
  lua(app, "tts.voices(answer('voices'))");
  auto voices = answer(app, "voices");
  ASSERT_TRUE(voices.is_object()) << "no answer to tts.voices";
  ASSERT_TRUE(voices.at("result").is_array() && !voices.at("result").as_array().empty()) << voices;
  for (auto& v : voices.at("result").as_array()) EXPECT_TRUE(v.at("name").is_string() && !v.at("name").as_string().empty()) << v;
  auto spoken = [&](const std::string& rate) {
    Recording rec(dir / ("speech-" + rate + ".raw"));
    EXPECT_TRUE(rec.started());
    // The recording runs before anything is said.
    bool listening = false;
    for (int i = 0; i < 1000 && !listening; ++i) listening = Recording::connected();
    EXPECT_TRUE(listening) << "parec never connected";
    lua(app, "tts.say('Tessoray reads this sentence aloud for the test.', { rate = " + rate + " }, answer('said " + rate + "'))");
    auto said = answer(app, "said " + rate);
    EXPECT_EQ(said, (json::object{{"result", true}})) << rate;
    return voiced_seconds(rec.stop());
  };
  const double slow = spoken("0.5"), fast = spoken("2");
  EXPECT_GT(fast, 0.3) << "nothing was heard in the null sink";
  EXPECT_GT(slow, fast * 2) << "at 0.5: " << slow << " s, at 2: " << fast << " s";
  std::cout << "speech heard for " << slow << " s at rate 0.5 and " << fast << " s at rate 2" << std::endl;

  // The clipboard holds what the plugin copied.
  lua(app, "clipboard.copy('copied by a plugin \u2713', answer('copied'))");
  EXPECT_EQ(answer(app, "copied"), (json::object{{"result", true}}));
  EXPECT_EQ(clipboard_text(), "copied by a plugin \u2713");

  // A chat message through the cloud: its id comes back, and so does the message, in the stream's chat.
  lua(app, "youtube.send_chat('hello from the plugin', answer('sent'))");
  auto sent = answer(app, "sent");
  ASSERT_TRUE(sent.is_object());
  ASSERT_TRUE(sent.at("result").is_object()) << sent;
  const std::string id(sent.at("result").at("id").as_string());
  EXPECT_TRUE(id.starts_with("yt-msg-")) << id;
  auto calls = cloud.youtube_calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().path, "/api/v1/youtube/chat");
  EXPECT_EQ(calls.back().body, (json::object{{"text", "hello from the plugin"}}));
  EXPECT_TRUE(app.wait_true("main", "(" + kChat + "?.querySelector('[data-id=\"" + id + "\"]')?.innerText ?? '').includes('hello from the plugin')"))
      << json::serialize(app.eval("main", "return " + kChat + "?.innerText"));
  // A channel not linked: the callback hears the cloud's own sentence.
  cloud.set_youtube_mode(fakes::CloudFake::YoutubeMode::NotLinked);
  lua(app, "youtube.send_chat('once more', answer('refused'))");
  EXPECT_EQ(answer(app, "refused"), (json::object{{"err", "Connect your YouTube channel first (Connections)."}}));

  // A permission asked for while running: its dialog, and Allow grants it.
  lua(app, "plugin.request('stream.read', 'to read the viewers', answer('asked'))");
  const std::string dialog = "document.querySelector('[data-permission-ask=\"stream.read\"]')";
  ASSERT_TRUE(app.wait_true("main", "!!" + dialog + " && " + has_button("Allow")));
  EXPECT_NE(std::string(app.eval("main", "return " + dialog + ".innerText").as_string()).find("to read the viewers"), std::string::npos);
  ASSERT_EQ(app.eval("main", click_button("Allow")), true);
  EXPECT_EQ(answer(app, "asked"), (json::object{{"result", true}}));
  EXPECT_TRUE(app.wait_true("main", "!" + dialog));
  lua(app, "log.info('holds ' .. tostring(plugin.has('stream.read')))");
  EXPECT_EQ(console_line(app, "holds "), "holds true");

  // A saved file lands in Downloads, with its toast.
  lua(app, "storage.save_file('notes.txt', 'saved by a plugin\\n', answer('saved'))");
  EXPECT_EQ(answer(app, "saved"), (json::object{{"result", true}}));
  EXPECT_EQ(read_text(downloads() / "notes.txt"), "saved by a plugin\n");
  EXPECT_TRUE(app.wait_true("main", "document.body.innerText.includes('App tools saved notes.txt')"));

  EXPECT_EQ(app.close_and_wait(), 0);
}

}  // namespace
}  // namespace tessoray::test
