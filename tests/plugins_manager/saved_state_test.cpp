// plugins-state.json: the reader keeps every good record, the writer's exact bytes, the
// damaged file kept aside, and .versions.json under concurrent starts.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <thread>

#include "plugins/manager/saved_state.hpp"
#include "plugins/runtime/versions.hpp"
#include "test_support.hpp"

namespace tessoray::plugins::manager {
namespace {

// One row of the read table. The rows expect at most one id each, so the comparison doesn't depend
// on the order in which the plugins are walked; a row with two ids would have to list them in that
// order.
struct ReadCase {
  const char* name;
  const char* text;
  std::vector<std::string> ids;  // ids read
  // True when the text as a whole is unusable. A skipped record alone leaves it false, and every
  // row that sets it expects no ids at all.
  bool damaged;
};

// Faults are judged at two levels. One inside a record, such as a wrong type, a repeated member or
// a missing installedAt, costs that record only. One in the document, such as a repeated "plugins"
// key or text after the closing brace, costs everything, even records that read well. The number
// 1.5e12 is a whole value, but its written form is still refused for installedAt.
TEST(SavedStateRead, KeepsGoodRecordsAndSkipsOnlyBadOnes) {
  const ReadCase cases[] = {
      {"empty plugins", R"({"plugins": {}})", {}, false},
      {"no plugins key", R"({"other": 1})", {}, false},
      {"default record", R"({"plugins": {"a": {}}})", {"a"}, false},
      {"unknown member", R"({"plugins": {"a": {"enabled": true, "extra": [1, 2]}}})", {"a"}, false},
      {"wrong type skips only that record", R"({"plugins": {"a": {"enabled": "yes"}, "b": {"enabled": true}}})",
       {"b"},
       false},
      {"null granted is bad", R"({"plugins": {"a": {"granted": null}, "b": {}}})", {"b"}, false},
      {"null source is fine", R"({"plugins": {"a": {"source": null}}})", {"a"}, false},
      {"source without installedAt",
       R"({"plugins": {"a": {"source": {"listingId": "l", "version": "1", "publisher": "p", "verified": true}}, "b": {}}})",
       {"b"},
       false},
      {"installedAt with exponent",
       R"({"plugins": {"a": {"source": {"listingId": "l", "version": "1", "publisher": "p", "verified": true, "installedAt": 1.5e12}}}})",
       {},
       false},
      {"member twice in a record", R"({"plugins": {"a": {"enabled": true, "enabled": false}, "b": {}}})", {"b"}, false},
      {"plugins twice", R"({"plugins": {"a": {}}, "plugins": {"b": {}}})", {}, true},
      {"trailing text", R"({"plugins": {"a": {}}} x)", {}, true},
      {"not an object", R"([1])", {}, true},
      {"plugins not an object", R"({"plugins": []})", {}, true},
      {"not json", "{plugins", {}, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_saved_plugins(c.text);
    std::vector<std::string> ids;
    for (auto& [id, s] : r.plugins) ids.push_back(id);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(r.damaged, c.damaged);
  }
}

TEST(SavedStateRead, ValuesDefaultsSetsAndRepeats) {
  auto r = read_saved_plugins(
      R"({"plugins": {"a": {"enabled": true}, "b": {"granted": ["obs", "chat.read", "obs"], "trace": true},
         "c": {"enabled": false}, "c": {"enabled": true},
         "d": {"enabled": true}, "d": {"enabled": 3},
         "e": {"granted": ["obs", "bus"], "denied": ["obs"]},
         "f": {"source": {"listingId": "l1", "version": "2.0.0", "publisher": "P", "verified": false,
                          "installedAt": 18446744073709551615}}}})");
  ASSERT_FALSE(r.damaged);
  // Indexing adds a default record for an id that wasn't read, so checks for empty, false or null
  // can't prove by themselves that a record came through.
  EXPECT_TRUE(r.plugins["a"].enabled);
  EXPECT_TRUE(r.plugins["a"].granted.empty());
  EXPECT_FALSE(r.plugins["a"].trace);
  EXPECT_FALSE(r.plugins["a"].source);
  EXPECT_EQ(r.plugins["b"].granted, (std::set<std::string>{"chat.read", "obs"}));
  EXPECT_TRUE(r.plugins["b"].trace);
  EXPECT_TRUE(r.plugins["c"].enabled);  // the last record wins
  EXPECT_TRUE(r.plugins["d"].enabled);  // a bad repeat leaves the earlier record
  // A permission recorded both ways counts as undecided.
  EXPECT_EQ(r.plugins["e"].granted, (std::set<std::string>{"bus"}));
  EXPECT_TRUE(r.plugins["e"].denied.empty());
  ASSERT_TRUE(r.plugins["f"].source);
  // This is 2^64 - 1, the largest unsigned 64-bit value; reading it through a signed integer or a
  // double would change it.
  EXPECT_EQ(r.plugins["f"].source->installed_at, 18446744073709551615ull);
  // Only d's second record, with "enabled": 3, counts as skipped. The valid repeat of c and the
  // clash over "obs" in e don't.
  EXPECT_EQ(r.skipped.size(), 1u);
}

// Pins the layout: two-space indents, members in a fixed order that isn't alphabetical, empty
// lists on one line, and no final newline.
TEST(SavedStateWrite, ExactBytesAndRoundTrip) {
  SavedPlugins m;
  m["super-chat-notifier"].enabled = true;
  m["super-chat-notifier"].granted = {"chat.read"};
  EXPECT_EQ(saved_plugins_text(m),
            "{\n  \"plugins\": {\n    \"super-chat-notifier\": {\n      \"enabled\": true,\n      \"granted\": [\n"
            "        \"chat.read\"\n      ],\n      \"denied\": [],\n      \"trace\": false,\n      \"source\": null\n"
            "    }\n  }\n}");
  m["b"].source = InstalledFrom{"l", "1.0.0", "p", true, 1767225600000};
  // These must stay apart from the granted permissions, because the reader drops one found in both
  // lists and the round trip would then differ.
  m["b"].denied = {"obs", "bus"};
  auto back = read_saved_plugins(saved_plugins_text(m));
  EXPECT_EQ(back.plugins, m);
  EXPECT_EQ(saved_plugins_text(SavedPlugins{}), "{\n  \"plugins\": {}\n}");
}

TEST(SavedStateWrite, DamagedFileIsMovedAsideNotOverwritten) {
  test::TempDir dir;
  auto file = dir / "plugins-state.json";
  test::write_text(file, "{\"plugins\": {\"a\": {\"enabled\": tru");
  auto r = load_saved_plugins(file);
  ASSERT_TRUE(r.damaged);
  bool damaged = r.damaged;
  SavedPlugins m;
  m["b"].enabled = true;
  // The flag goes in and out: true makes the write keep the old bytes under ".damaged" first, and
  // success clears it, so a later write doesn't treat the new file as damaged.
  ASSERT_TRUE(write_saved_plugins(file, m, damaged));
  EXPECT_FALSE(damaged);
  EXPECT_EQ(test::read_text(dir / "plugins-state.json.damaged"), "{\"plugins\": {\"a\": {\"enabled\": tru");
  EXPECT_TRUE(load_saved_plugins(file).plugins.at("b").enabled);
  EXPECT_FALSE(std::filesystem::exists(dir / "plugins-state.json.tmp"));
  // A missing file is not damaged.
  EXPECT_FALSE(load_saved_plugins(dir / "none.json").damaged);
}

TEST(SavedStateWrite, FailureIsReportedAndOldFileStays) {
  test::TempDir dir;
  auto file = dir / "plugins-state.json";
  test::write_text(file, "{\"plugins\": {}}");
  // The temporary's place is taken by a folder, so the write cannot happen.
  std::filesystem::create_directories(dir / "plugins-state.json.tmp" / "x");
  bool damaged = false;
  SavedPlugins m;
  m["a"].enabled = true;
  EXPECT_FALSE(write_saved_plugins(file, m, damaged));
  // The old bytes are intact, so the failure came before the target was touched.
  EXPECT_EQ(test::read_text(file), "{\"plugins\": {}}");
}

// Eight threads update one shared file, each under its own id. If two could read the same old
// content and write it back in turn, the later write would lose the other's entry.
TEST(PluginVersions, ConcurrentStartsKeepEveryEntry) {
  test::TempDir dir;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Each thread records 1.0 to 1.19 in order, so its last entry must be 1.19 however the
      // threads interleave.
      for (int v = 0; v < 20; ++v) record_plugin_version(dir.path(), "p" + std::to_string(t), "1." + std::to_string(v));
    });
  for (auto& t : threads) t.join();
  auto v = boost::json::parse(test::read_text(dir / ".versions.json")).as_object();
  ASSERT_EQ(v.size(), 8u);
  for (int t = 0; t < 8; ++t) EXPECT_EQ(v.at("p" + std::to_string(t)).as_string(), "1.19");
  // The result is the earlier version when it differs from the new one. The same version again, or
  // an id seen for the first time, gives nothing.
  EXPECT_EQ(record_plugin_version(dir.path(), "p0", "2.0"), std::optional<std::string>("1.19"));
  EXPECT_EQ(record_plugin_version(dir.path(), "p0", "2.0"), std::nullopt);
  EXPECT_EQ(record_plugin_version(dir.path(), "new", "1.0"), std::nullopt);
}

}  // namespace
}  // namespace tessoray::plugins::manager
