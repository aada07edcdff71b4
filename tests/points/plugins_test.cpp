// Plugins on the books: fixture plugins run by the app's real manager give, take, set and move
// points with chat lines, author tables, channel ids and names, read the registry, publish
// redeems, and hear "points.change".
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/state.hpp"
#include "plugins/manager/manager.hpp"
#include "points/books.hpp"
#include "points/change.hpp"
#include "test_support.hpp"

namespace tessoray::points {
namespace {
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The books key Ann's wallet by lower(kAnn), so change lines show the lower-case id, while the
// scripts may pass this spelling, even with spaces around it.
const std::string kAnn = "UCannannannannannannann1";

// Runs once the clock moves, so that every plugin is listening by then.
const char* kBanker = R"LUA(
local function show(v)
  if type(v) == "table" then
    local keys = {}
    for k in pairs(v) do keys[#keys + 1] = k end
    table.sort(keys)
    local out = {}
    for _, k in ipairs(keys) do out[#out + 1] = k .. "=" .. tostring(v[k]) end
    return "{" .. table.concat(out, ",") .. "}"
  end
  return tostring(v)
end
local function try(label, f, ...)
  local r = table.pack(pcall(f, ...))
  local out = {}
  for i = 1, r.n do out[#out + 1] = show(r[i]) end
  log.info(label .. " " .. table.concat(out, " "))
end
local ann = {id = "UCannannannannannannann1", name = "@Ann"}
timer.after(10, function()
  try("name", points.name)
  try("get-author", points.get, ann)
  try("get-line", points.get, {id = "message-id-1", text = "hi", author = ann})
  try("get-id", points.get, "  UCannannannannannannann1 ")
  try("get-name", points.get, "  @BOB ")
  try("account", points.account, "@ann")
  try("account-none", points.account, "nobody at all")
  try("add", points.add, "Newbie", 10, "welcome")
  try("add-text", points.add, "Newbie", "7")
  try("add-fraction", points.add, "Newbie", 2.5)
  try("add-huge", points.add, "Newbie", 1e10)
  try("add-missing", points.add, "Newbie")
  try("take-0", points.take, "Newbie", 0)
  try("take-negative", points.take, "Newbie", -1)
  try("take-too-many", points.take, "Newbie", 100)
  try("set-negative", points.set, "Newbie", -50)
  try("set-same", points.set, "Newbie", 0)
  try("viewer-number", points.get, 5)
  try("viewer-blank", points.get, "   ")
  try("viewer-empty-table", points.get, {id = "", name = ""})
  try("transfer-self", points.transfer, ann, "@ann", 5)
  try("transfer-zero", points.transfer, ann, "Bob", 0)
  try("transfer-poor", points.transfer, "Newbie", "Bob", 5)
  try("transfer", points.transfer, ann, "Bob", 30)
  try("transfer-capped", points.transfer, "@Ann", "Rich", 20)
  try("transfer-full", points.transfer, "@Ann", "Cy", 5)
  try("balances", function() return points.get(ann), points.get("bob"), points.get("Rich"), points.get("Cy") end)
  try("top", function()
    local t = points.top(2)
    return #t, t[1].name, t[1].rank, t[2].id, t[2].rank, #points.top(-3), #points.top(500)
  end)
  try("count", viewers.count)
  try("regular", function() local v = viewers.get("cy") return v.id, v.messages, v.avatar, v.last_stream end)
  try("regular-none", viewers.get, "Newbie")
  try("regulars", function() local t = viewers.top(5, "first_seen") return #t, t[1].name, t[2].name end)
  try("regulars-bad", viewers.top, 5, "Messages")
  redeems.__list({{name = "hug", cost = 10, description = "a hug", cooldown = 0}})
  log.info("done")
end)
)LUA";

// Writes each change as one flat line that the tests compare word for word: wallet key, name,
// balance after the change, signed delta, reason. Adding 7 to Newbie's 10 gives "change newbie
// Newbie 17 7 banker"; the reason is the plugin's id because that call gave none.
const char* kListener = R"LUA(
points.on("points.change", function(c)
  log.info("change " .. c.user .. " " .. c.name .. " " .. c.points .. " " .. c.delta .. " " .. c.reason)
end)
)LUA";

// Each call runs under pcall, so the first refusal doesn't end the handler. "name" is logged last,
// which lets the test wait for that line alone.
const char* kNosy = R"LUA(
timer.after(10, function()
  local ok, err = pcall(viewers.count)
  log.info("count " .. tostring(err))
  ok, err = pcall(points.name)
  log.info("name " .. tostring(err))
end)
)LUA";

struct PluginBooks {
  // Declared before app and so destroyed after it: the app is gone before its folder.
  test::TempDir dir;
  std::unique_ptr<test::TestApp> app;
  explicit PluginBooks(const std::vector<test::TestPlugin>& plugins) {
    // The book is one wallet short of full, so the first newcomer fills it.
    PointsFile p;
    p.accounts[lower(kAnn)] = {"@Ann", 100, 0, 0, 0};
    p.accounts["bob"] = {"Bob", 50, 0, 0, 0};
    // A second wallet with Bob's name in another case, and more points. Look-ups by name land
    // here, so "  @BOB " gives 80 and not 50; the key "bob" still reaches the poorer wallet in
    // change_many.
    p.accounts["bob-rich"] = {"bob", 80, 0, 0, 0};
    // Ten points below the ceiling, so a transfer of 20 half fits: the wallet stops at 1000000000
    // and 10 go back to the giver.
    p.accounts["rich"] = {"Rich", kMaxBalance - 10, 0, 0, 0};
    // Each pass adds a fresh key, so the loop ends at kMaxWallets - 1 wallets. Newbie takes the
    // last place and keeps it even at 0 points, which is why the later transfer to Cy finds no
    // room.
    for (std::size_t i = 0; p.accounts.size() + 1 < kMaxWallets; ++i) p.accounts["w" + std::to_string(i)] = {"W", 0, 0, 0, 0};
    p.rules.name = "Gems";
    ViewersFile v;
    // Cy is a regular without a wallet: viewers.get finds Cy, but points.get answers 0 and a
    // transfer to Cy would have to open a wallet.
    v.viewers["uccy"] = {"UCcy", "Cy", std::nullopt, 5, 500, 4, 2, "s", false, false, 0};
    v.viewers["old"] = {"", "Old", std::nullopt, 1, 100, 1, 1, "s", false, false, 0};
    fs::create_directories(dir.path());
    test::write_text(dir / "points.json", points_text(p));
    test::write_text(dir / "viewers.json", viewers_text(v));
    test::install_enabled_plugins(dir.path(), plugins);
    app = std::make_unique<test::TestApp>(dir.path());
    // A plugin still loading could miss the first changes. EXPECT is used because ASSERT returns
    // from its function, which gtest doesn't allow in a constructor.
    for (auto& x : plugins) EXPECT_TRUE(manager().wait_loaded(x.id, 10s)) << x.id;
  }
  // Runs before the members are destroyed, so the plugins stop while the app and its manager still
  // exist.
  ~PluginBooks() {
    for (auto& id : manager().plugin_ids()) manager().stop_plugin(id);
  }
  plugins::manager::PluginManager& manager() { return *app->app().state->plugins; }
  // Reads the live console and leaves out sources other than "log" and "plugin". A plugin that
  // isn't running gives an empty list, so its lines must be read before it is stopped.
  std::vector<std::string> lines(const std::string& id) {
    std::vector<std::string> out;
    if (auto sh = manager().find_running_shared(id))
      for (auto& r : sh->console_snapshot())
        if (r.source == "log" || r.source == "plugin") out.push_back(r.message);
    return out;
  }
  bool has(const std::string& id, const std::string& line) {
    auto l = lines(id);
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  // The line of `label`, without it.
  std::string said(const std::string& id, const std::string& label) {
    // The space after the label keeps "add" from matching "add-text true 17". The first match
    // wins: "get-author true 100" gives "true 100".
    for (auto& l : lines(id))
      if (l.starts_with(label + " ")) return l.substr(label.size() + 1);
    return "(nothing)";
  }
};

// The script's calls share one set of books, so the expected values build on each other: Newbie
// goes to 10, then 17, then 0 after the set to -50. A call added or moved in the script can shift
// the results after it.
TEST(PluginPoints, FunctionsAndTheirErrorsOnTheAppsBooks) {
  PluginBooks w({{"banker", {"points", "viewers"}, kBanker}, {"listener", {"points"}, kListener}});
  auto& t = *w.app;
  t.advance(20ms);
  // "done" is the script's last line, so the answers are all in once it shows. If an error outside
  // try ends the script early, the wait fails and prints what was logged.
  ASSERT_TRUE(t.wait_for([&] { return w.has("banker", "done"); })) << [&] {
    std::string all;
    for (auto& l : w.lines("banker")) all += l + "\n";
    return all;
  }();
  // The first word of `said` is pcall's result. So "true false not enough points (Newbie has 17)"
  // is a call that returned false and a message, while "false points are whole numbers" is one
  // that raised an error.
  struct Case {
    const char* label;
    const char* said;
  } cases[] = {
      {"name", "true Gems"},
      {"get-author", "true 100"},
      {"get-line", "true 100"},  // a whole chat line stands for its author
      {"get-id", "true 100"},
      {"get-name", "true 80"},  // the richer of two wallets of that name
      {"account", "true {earned=0,name=@Ann,points=100,spent=0}"},
      {"account-none", "true nil"},
      {"add", "true 10"},
      {"add-text", "true 17"},
      {"add-fraction", "false points are whole numbers"},
      {"add-huge", "false points are whole numbers"},
      {"take-0", "true true 17"},
      {"take-negative", "false points.take takes a positive number"},
      {"take-too-many", "true false not enough points (Newbie has 17)"},
      {"set-negative", "true 0"},
      {"set-same", "true 0"},
      {"viewer-number", "false give a viewer: a chat author or a name"},
      {"viewer-blank", "false give a viewer: a chat author or a name"},
      {"viewer-empty-table", "false that viewer has no id or name"},
      {"transfer-self", "true false"},
      {"transfer-zero", "true false"},
      {"transfer-poor", "true false"},
      {"transfer", "true true"},
      {"transfer-capped", "true true"},
      // The full book can't take a wallet for Cy: the giver is refunded, and told.
      {"transfer-full", "false the wallet is full"},
      // Ann: 100 - 30 - 20 + 10 back from the capped receiver.
      {"balances", "true 60 110 1000000000 0"},
      {"top", "true 2 Rich 1 bob-rich 2 1 100"},
      {"count", "true 2"},
      {"regular", "true UCcy 4 nil nil"},
      {"regular-none", "true nil"},
      {"regulars", "true 2 Old Cy"},
      {"regulars-bad", "false viewers.top sorts by messages, streams, super_chats, last_seen or first_seen"},
  };
  for (const auto& c : cases) EXPECT_EQ(w.said("banker", c.label), c.said) << c.label;
  // Compared by its start, since the rest of Lua's own argument error isn't pinned here.
  EXPECT_TRUE(w.said("banker", "add-missing").starts_with("false bad argument #2 to ")) << w.said("banker", "add-missing");

  // The books hold what the plugin did, and the listener heard each change as it was made.
  EXPECT_EQ(balance(*t.app().state->points, "bob-rich"), 110);
  // The script's last change. Ann's sum is 100 - 30 = 70, - 20 = 50, + 10 back = 60, - 5 for Cy =
  // 55, + 5 back = 60: a transfer takes from the giver first, then refunds what doesn't fit. Once
  // this line is in, the earlier ones can be checked without waiting. Rich's line shows the 20
  // asked for, though 10 were kept.
  ASSERT_TRUE(t.wait_for([&] { return w.has("listener", "change ucannannannannannannann1 @Ann 60 5 refund"); }));
  for (const char* line : {"change newbie Newbie 10 10 welcome", "change newbie Newbie 17 7 banker",
                           "change newbie Newbie 17 0 banker", "change newbie Newbie 0 -17 banker",
                           "change bob-rich bob 110 30 from @Ann", "change ucannannannannannannann1 @Ann 70 -30 to bob",
                           "change rich Rich 1000000000 20 from @Ann", "change ucannannannannannannann1 @Ann 60 10 refund",
                           "change ucannannannannannannann1 @Ann 55 -5 to Cy"})
    EXPECT_TRUE(w.has("listener", line)) << line;

  // The redeems reach the pages as the plugin's "redeems" surface, and go when it stops.
  auto ui = t.events_named("plugin://ui");
  ASSERT_FALSE(ui.empty());
  EXPECT_EQ(ui.back().payload, json::parse(R"({"plugin":"banker","target":"redeems","tree":{"type":"redeems",)"
                                           R"("items":[{"name":"hug","cost":10,"description":"a hug","cooldown":0}]},)"
                                           R"("meta":{"pluginName":"banker"}})"));
  // Cleared so that the null tree awaited below comes from the stop and not from an earlier event.
  t.clear_events();
  w.manager().stop_plugin("banker");
  ASSERT_TRUE(t.wait_for([&] {
    for (auto& e : t.events_named("plugin://ui"))
      if (e.payload.at("target") == "redeems" && e.payload.at("tree").is_null()) return true;
    return false;
  }));
}

// The changes of one batch travel to each listening plugin together; each plugin's handler
// still runs once per change, in the order they were made, with the same values.
TEST(PluginPoints, ABatchsChangesReachEveryListenerOneByOneInOrder) {
  PluginBooks w({{"one", {"points"}, kListener}, {"two", {"points"}, kListener}});
  auto& books = *w.app->app().state->points;
  const std::string bob = "bob", ann = lower(kAnn), rich = "rich", none;
  const std::string bob_name = "Bob", ann_name = "@Ann";
  // The asks point to the id and name strings, so these are locals that outlive the call. Where
  // `none` is passed, the change still carries the wallet's stored name.
  ChangeAsk asks[] = {
      {&bob, &bob_name, 5, "chatting"},
      {&ann, &ann_name, 200, "Super Chat"},
      {&bob, &none, -3, "spent"},
      {&rich, &none, 20, "capped"},
      {&bob, &bob_name, -500, "refused"},  // too few points: dropped, and nobody hears of it
      {&ann, &ann_name, 1, "last"},
  };
  // Bob has 50 + 5 - 3 = 52 when 500 is asked of him, so that ask is dropped, and the one after it
  // still goes through.
  ASSERT_EQ(change_many(books, asks), 5u);
  // Each balance is the one right after its change, not the batch's final one: Bob shows 55 and
  // then 52, Ann 300 and then 301.
  const std::vector<std::string> want = {
      "change bob Bob 55 5 chatting", "change " + ann + " @Ann 300 200 Super Chat", "change bob Bob 52 -3 spent",
      "change rich Rich 1000000000 20 capped", "change " + ann + " @Ann 301 1 last"};
  for (const char* id : {"one", "two"}) {
    auto heard = [&] {
      std::vector<std::string> out;
      for (auto& l : w.lines(id))
        if (l.starts_with("change ")) out.push_back(l);
      return out;
    };
    // Waits for enough lines, then compares the whole lists, so a wrong order or a line for the
    // refused ask fails.
    ASSERT_TRUE(w.app->wait_for([&] { return heard().size() >= want.size(); })) << id;
    EXPECT_EQ(heard(), want) << id;
  }
}

// The plugin is given no permissions, yet its timer and log still work, which is how the refusals
// reach the console.
TEST(PluginPoints, PermissionsAreChecked) {
  PluginBooks w({{"nosy", {}, kNosy}});
  w.app->advance(20ms);
  ASSERT_TRUE(w.app->wait_for([&] { return w.said("nosy", "name") != "(nothing)"; }));
  EXPECT_TRUE(w.said("nosy", "count").starts_with("viewers.count() needs the \"viewers\" permission")) << w.said("nosy", "count");
  EXPECT_TRUE(w.said("nosy", "name").starts_with("points.name() needs the \"points\" permission")) << w.said("nosy", "name");
}

}  // namespace
}  // namespace tessoray::points
