// The Points page in the real program with the real pages under its own Xvfb, signed in through
// the cloud stand-in, following a stream on the fake YouTube server: the chatters show as
// regulars; with earning turned on, wallets appear as chat arrives; an adjustment and "clear
// all" work and the cleared copy is on disk; a fixture plugin's redeems show, and go when the
// plugin takes them back (on a chat line it waits for). Screenshots go to the build folder.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>

#include "cloud_fake.hpp"
#include "fake_youtube.hpp"
#include "gui_program.hpp"
#include "test_support.hpp"

namespace tessoray::test {
namespace {
namespace json = boost::json;
namespace fs = std::filesystem;
using fakes::FakeYoutube;
using fakes::Response;

const std::string kVideo = "pointsE2e01";
const std::string kAnn = "UCannannannannannannann1";
const std::string kBob = "UCbobbobbobbobbobbobbob1";
const std::uint64_t kT0 = 1'767'225'600'000;

std::string line(const char* renderer, const std::string& id, const std::string& channel, const std::string& name,
                 std::uint64_t ts_ms, json::object extra = {}) {
  return FakeYoutube::viewer_item(renderer, id, channel, name, ts_ms, "hello", extra);
}
std::string text(const std::string& id, const std::string& channel, const std::string& name, std::uint64_t ts) {
  return line("liveChatTextMessageRenderer", id, channel, name, ts);
}

constexpr const char* kShop = R"LUA(
redeems.__list({ { name = "hug", cost = 10, description = "a warm hug", cooldown = 30 } })
chats.on("chat", function(m)
  if m.text == "!closeshop" then redeems.__list({}) end
end)
)LUA";

class PointsPageE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    TESSORAY_SKIP_WITHOUT_PAGES();
    use_stand_ins(dir.path(), cloud.origin(), youtube.origin());
    write_plugin(kShop);
  }
  void TearDown() override {
    forget_sign_in();
  }
  void write_plugin(const char* main) {
    install_enabled_plugins(dir / "data", {{"shop", {"points", "chat.read"}, main, {{"name", "Shop"}}}});
  }

  fakes::CloudFake cloud;
  FakeYoutube youtube;
  TempDir dir;
};

std::string tab(const std::string& name) {
  return "const t = [...document.querySelectorAll('[role=tab]')].find(t => t.textContent === " +
         json::serialize(json::value(name)) + "); if (!t) return false; t.click(); return true;";
}
// Asks for the tab's list again (the page shows the books as they are when it asks) until the
// selector is there.
std::string reloaded_until(const std::string& selector) {
  return "(() => { const b = [...document.querySelectorAll('button')].find(b => b.textContent === 'Search');"
         " if (b) b.click(); return !!document.querySelector(" + json::serialize(json::value(selector)) + "); })()";
}
// Types into an input the way React hears it.
std::string type_into(const std::string& selector, const std::string& value) {
  return "const i = document.querySelector(" + json::serialize(json::value(selector)) +
         "); if (!i) return false; Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(i, " +
         json::serialize(json::value(value)) + "); i.dispatchEvent(new Event('input', {bubbles: true})); return true;";
}

TEST_F(PointsPageE2e, RegularsWalletsAdjustClearAndRedeems) {
  youtube.set_watch(kVideo, "live");
  // The first answer is the backlog: shown, but nobody is filed for it.
  youtube.queue_chat(kVideo, Response::json(FakeYoutube::chat_answer(kVideo, {text("b1", kBob, "@Old", kT0)}, 1, 500)));
  youtube.queue_chat(kVideo, Response::json(FakeYoutube::chat_answer(
                                 kVideo, {text("c1", kAnn, "@Ann", kT0 + 1000), text("c2", kBob, "@Bob", kT0 + 2000)}, 2, 500)));

  Program app({}, (dir / "program.log").string());
  ASSERT_NO_FATAL_FAILURE(sign_in(app, dir / "opened.txt"));
  ASSERT_EQ(app.eval("main", "document.querySelector('nav.sidebar a[href=\"/points/\"]').click(); return true;"), true);
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('.points-page [role=tablist]')"))
      << json::serialize(app.eval("main", "return document.body.innerText"));
  ASSERT_NO_FATAL_FAILURE(follow_stream(app, kVideo));

  // The chatters are regulars; earning is off, so nobody has a wallet yet.
  ASSERT_EQ(app.eval("main", tab("Regular viewers")), true);
  ASSERT_TRUE(app.wait_true("main", reloaded_until("[data-viewer=\"@Bob\"]"), 600))
      << json::serialize(app.eval("main", "return document.body.innerText"));
  EXPECT_TRUE(app.eval("main", "return !!document.querySelector('[data-viewer=\"@Ann\"]')").as_bool());
  EXPECT_FALSE(app.eval("main", "return !!document.querySelector('[data-viewer=\"@Old\"]')").as_bool());

  // Earning on, then chat pays.
  ASSERT_EQ(app.eval("main", tab("Earning rules")), true);
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('input[role=switch]')"));
  ASSERT_EQ(app.eval("main", "document.querySelector('input[role=switch]').click(); return true;"), true);
  ASSERT_EQ(app.eval("main", click_button("Save")), true);
  ASSERT_TRUE(app.wait_true("main", "document.querySelector('[role=status]')?.textContent === 'Saved.'"));
  youtube.queue_chat(kVideo, Response::json(FakeYoutube::chat_answer(
                                 kVideo,
                                 {text("c3", kAnn, "@Ann", kT0 + 3000),
                                  line("liveChatPaidMessageRenderer", "c4", kBob, "@Bob", kT0 + 4000,
                                       {{"purchaseAmountText", json::object{{"simpleText", "$5.00"}}}})},
                                 3, 500)));
  const std::string ann_row = "[data-wallet=\"" + std::string("ucannannannannannannann1") + "\"]";
  const std::string bob_row = "[data-wallet=\"" + std::string("ucbobbobbobbobbobbobbob1") + "\"]";
  ASSERT_EQ(app.eval("main", tab("Wallets")), true);
  // The list follows the book as chat pays, with no Search pressed.
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('" + bob_row + "') && !!document.querySelector('" + ann_row + "')", 600))
      << json::serialize(app.eval("main", "return document.body.innerText"));
  auto cells = [&](const std::string& row) {
    return app.eval("main", "return [...document.querySelector('" + row + "').querySelectorAll('td')].slice(0, 3).map(c => c.textContent)");
  };
  EXPECT_EQ(cells(bob_row), json::parse(R"(["1","@Bob","200"])"));
  EXPECT_EQ(cells(ann_row), json::parse(R"(["2","@Ann","5"])"));
  EXPECT_TRUE(app.snapshot("main", shot("points")));

  // An adjustment by a signed amount.
  ASSERT_EQ(app.eval("main", "document.querySelector('" + ann_row + " button').click(); return true;"), true);
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('[role=dialog] input')"));
  ASSERT_EQ(app.eval("main", type_into("[role=dialog] input", "-3")), true);
  ASSERT_EQ(app.eval("main", click_button("Apply")), true);
  ASSERT_TRUE(app.wait_true("main", "!document.querySelector('[role=dialog]') && document.querySelector('" + ann_row +
                                        "').querySelectorAll('td')[2].textContent === '2'"))
      << json::serialize(app.eval("main", "return document.body.innerText"));

  // Clear all: after the confirmation, the wallets go and their copy is beside points.json.
  ASSERT_EQ(app.eval("main", click_button("Clear all")), true);
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('[role=alertdialog]')"));
  EXPECT_NE(std::string(app.eval("main", "return document.querySelector('[role=alertdialog]').innerText").as_string())
                .find("A copy of them is kept beside points.json."),
            std::string::npos);
  ASSERT_EQ(app.eval("main", "document.querySelector('[role=alertdialog] button.primary').click(); return true;"), true);
  ASSERT_TRUE(app.wait_true("main", "(document.querySelector('[role=alertdialog] [role=status]')?.textContent ?? '')"
                                    ".startsWith('Removed 2 wallets.')"))
      << json::serialize(app.eval("main", "return document.body.innerText"));
  std::string copy;
  for (const auto& f : fs::directory_iterator(dir / "data"))
    if (f.path().filename().string().starts_with("points-cleared-")) copy = read_text(f.path());
  ASSERT_FALSE(copy.empty());
  auto cleared = json::parse(copy);
  EXPECT_EQ(cleared.at("accounts").at("ucannannannannannannann1").at("points"), 2);
  EXPECT_EQ(cleared.at("accounts").at("ucbobbobbobbobbobbobbob1").at("points"), 200);
  ASSERT_EQ(app.eval("main", "document.querySelector('[role=alertdialog] button:not(.primary)').click(); return true;"), true);
  EXPECT_TRUE(app.wait_true("main", "!document.querySelector('[data-wallet]')"));

  // The plugin's redeems, until it stops.
  ASSERT_EQ(app.eval("main", tab("Redeems")), true);
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('[data-redeem=\"hug\"]')"))
      << json::serialize(app.eval("main", "return document.body.innerText"));
  EXPECT_NE(std::string(app.eval("main", "return document.querySelector('[data-card=\"redeems-shop\"]').innerText").as_string())
                .find("a warm hug"),
            std::string::npos);
  EXPECT_TRUE(app.snapshot("main", shot("points-redeems")));
  auto closing = json::parse(text("c5", kAnn, "@Ann", kT0 + 5000));
  closing.at("liveChatTextMessageRenderer").at("message") = json::parse(R"({"runs":[{"text":"!closeshop"}]})");
  youtube.queue_chat(kVideo, Response::json(FakeYoutube::chat_answer(kVideo, {json::serialize(closing)}, 4, 500)));
  EXPECT_TRUE(app.wait_true("main", "!document.querySelector('[data-redeem=\"hug\"]')", 600));
  EXPECT_EQ(app.close_and_wait(), 0);
}

}  // namespace
}  // namespace tessoray::test
