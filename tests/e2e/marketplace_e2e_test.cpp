// The Marketplace's cloud overlays in the real program with the real pages under its own Xvfb,
// against the cloud stand-in, as a streamer uses them: an overlay from the catalogue copied into
// the streamer's own, used (published on the overlay server, read back through its WebSocket as
// OBS's page reads it), changed by its author and published again when the app starts, and
// stopped with a word when the service no longer gives it. The five-minute refresh itself runs on
// the pages' clock and is shown by the pages' own tests; here the frame's start does the fetch.
// And the inventory: what the streamer owns, paged by the cloud's cursor, one item opened and used.
// Screenshots at the window's usual and smallest size go to the build folder.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <array>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>

#include "cloud_fake.hpp"
#include "gui_program.hpp"
#include "test_support.hpp"

namespace tessoray::test {
namespace {
namespace json = boost::json;

std::string q(const std::string& s) { return json::serialize(json::value(s)); }

std::string click_in(const std::string& scope, const std::string& text) {
  return "const s = document.querySelector(" + q(scope) + "); if (!s) return false;"
         " const b = [...s.querySelectorAll('button, [role=tab]')].find(b => b.textContent.trim() === " + q(text) + ");"
         " if (!b || b.disabled) return false; b.click(); return true;";
}

// Asks the overlay server, as OBS's page does (its WebSocket, from node outside the program), for
// what the copy's first piece shows: the label of its layer once the server sends the state, or
// "closed" when the server refuses the token.
std::string shown_by_piece(Program& app) {
  auto base = app.eval("main", "return (await window.tessoray.invoke('overlay_server', {})).base");
  auto token = app.eval("main", "return JSON.parse(localStorage.getItem('tyx.runtime.v1')).overlays['cloud:copy1/0'].token");
  if (!base.is_string() || !token.is_string()) return "no address";
  const std::string url = std::string(base.as_string().c_str()) + "/ws?t=" + std::string(token.as_string().c_str());
  const std::string script =
      "const ws = new WebSocket(process.argv[1].replace(/^http/, 'ws')); let said = false;"
      " ws.onmessage = (e) => { const m = JSON.parse(e.data); if (m.type === 'state' && !said) {"
      "   said = true; process.stdout.write(m.state.doc.layers[0].label); ws.close(); } };"
      // A refused handshake is an error without a close.
      " ws.onclose = ws.onerror = () => { if (!said) process.stdout.write('closed'); process.exit(0); };";
  return output_of(std::string(TESSORAY_NODE) + " --no-warnings --experimental-websocket -e " + q(script) + " " + q(url));
}

class MarketplaceE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    TESSORAY_SKIP_WITHOUT_PAGES();
    use_stand_ins(dir.path(), cloud.origin());
  }
  void TearDown() override { forget_sign_in(); }

  fakes::CloudFake cloud;
  TempDir dir;
};

TEST_F(MarketplaceE2e, CloudOverlayCopiedUsedChangedAndTakenAway) {
  Program app({}, (dir / "program.log").string());
  ASSERT_NO_FATAL_FAILURE(sign_in(app, dir / "opened.txt"));
  ASSERT_EQ(app.eval("main", follow_sidebar("/overlays/")), true);
  const std::string item = "[data-cloud-item=starting-soon]";
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('" + item + "')")) << page_text(app);
  EXPECT_TRUE(app.snapshot("main", shot("marketplace-browse-1360x840")));

  ASSERT_EQ(app.eval("main", click_in(item, "Preview")), true);
  ASSERT_TRUE(app.wait_true("main", "(document.querySelector('[data-card=cloud-preview]')?.innerText ?? '').includes('Starting soon (1920×1080)')"))
      << page_text(app);
  ASSERT_EQ(app.eval("main", click_in(item, "Add to my overlays")), true);
  ASSERT_TRUE(app.wait_true("main", "(document.querySelector('[role=status]')?.innerText ?? '') === 'Starting soon is in your overlays.'"))
      << page_text(app);
  EXPECT_EQ(cloud.overlay_copies(), 1);

  ASSERT_EQ(app.eval("main", click_in(".marketplace-page", "Your overlays")), true);
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('[data-copy=copy1]')")) << page_text(app);
  ASSERT_EQ(app.eval("main", click_in("[data-copy=copy1]", "Use")), true);
  ASSERT_TRUE(app.wait_true("main", "(document.querySelector('[role=status]')?.innerText ?? '') === 'Starting soon is on.'")) << page_text(app);
  EXPECT_EQ(shown_by_piece(app), "Starting soon");
  EXPECT_TRUE(app.snapshot("main", shot("marketplace-mine-1360x840")));

  // The author changes it: the app's next start fetches it and publishes the new document.
  cloud.change_overlay_copies();
  ASSERT_NO_FATAL_FAILURE(reload_with_storage(app, {}));
  EXPECT_EQ(shown_by_piece(app), "Starting soon (2)");

  // Taken away: stopped, and the streamer told which.
  cloud.take_overlay_copies_away();
  ASSERT_NO_FATAL_FAILURE(reload_with_storage(
      app, {}, "document.body.innerText.includes(\"Starting soon isn't available any more, so it was stopped.\")"));
  EXPECT_EQ(shown_by_piece(app), "closed");
  EXPECT_EQ(app.eval("main", "return JSON.parse(localStorage.getItem('tyx.runtime.v1')).overlays['cloud:copy1/0'].running"), false);

  ASSERT_EQ(app.eval("main", follow_sidebar("/overlays/")), true);
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('" + item + "')")) << page_text(app);
  ASSERT_TRUE(resize_main(app, 1100, 700));
  EXPECT_TRUE(app.snapshot("main", shot("marketplace-browse-1100x700")));
  ASSERT_EQ(app.eval("main", click_in(".marketplace-page", "Your overlays")), true);
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('[data-copy=copy1]')")) << page_text(app);
  EXPECT_TRUE(app.snapshot("main", shot("marketplace-mine-1100x700")));
  EXPECT_EQ(app.close_and_wait(), 0);
}

// What the streamer owns, a page at a time by the cloud's cursor, one item opened and used.
TEST_F(MarketplaceE2e, InventoryPagedByCursorAndOneItemOpenedAndUsed) {
  cloud.fill_inventory(30);
  Program app({}, (dir / "program.log").string());
  ASSERT_NO_FATAL_FAILURE(sign_in(app, dir / "opened.txt"));
  ASSERT_EQ(app.eval("main", follow_sidebar("/overlays/")), true);
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('[data-cloud-item=starting-soon]')")) << page_text(app);
  ASSERT_EQ(app.eval("main", click_in(".marketplace-page", "Your inventory")), true);
  const std::string tiles = "document.querySelectorAll('[data-owned]').length";
  ASSERT_TRUE(app.wait_true("main", tiles + " === 24")) << page_text(app);
  // Newest first: the last one added leads.
  EXPECT_EQ(app.eval("main", "return document.querySelector('[data-owned]').dataset.owned"), "goal-look-30");
  EXPECT_TRUE(app.snapshot("main", shot("marketplace-inventory-1360x840")));

  ASSERT_EQ(app.eval("main", click_in(".marketplace-page", "Show more")), true);
  ASSERT_TRUE(app.wait_true("main", tiles + " === 30 && ![...document.querySelectorAll('button')].some(b => b.textContent === 'Show more')"))
      << page_text(app);
  EXPECT_EQ(app.eval("main", "return [...document.querySelectorAll('[data-owned]')].at(-1).dataset.owned"), "goal-look-1");

  ASSERT_EQ(app.eval("main", click_in("[data-owned=goal-look-7]", "Open")), true);
  ASSERT_TRUE(app.wait_true("main", "(document.querySelector('[role=dialog]')?.innerText ?? '').includes('In your inventory since')"))
      << page_text(app);
  EXPECT_TRUE(app.eval("main", "return document.querySelector('[role=dialog]').innerText.includes('Goal look 7')").as_bool());
  EXPECT_EQ(app.eval("main", "return document.querySelector('[data-owned-item]').dataset.ownedItem"), "goal-look-7");
  EXPECT_TRUE(app.snapshot("main", shot("marketplace-inventory-item-1360x840")));
  ASSERT_EQ(app.eval("main", click_in("[role=dialog]", "Use")), true);
  ASSERT_TRUE(app.wait_true("main", "(document.querySelector('[role=status]')?.innerText ?? '') === 'Goal look 7 is on as your Goal widget.'"))
      << page_text(app);
  EXPECT_EQ(app.eval("main", "return JSON.parse(localStorage.getItem('tyx.widgets') ?? '{}').settings?.goal?.title ?? null"), "Goal 7");

  ASSERT_TRUE(resize_main(app, 1100, 700));
  app.eval("main", "window.scrollTo(0, 0); document.querySelector('.marketplace-page').scrollIntoView({block: 'start'}); return true;");
  EXPECT_TRUE(app.snapshot("main", shot("marketplace-inventory-1100x700")));
  EXPECT_EQ(app.close_and_wait(), 0);
}

}  // namespace
}  // namespace tessoray::test
