// Plugin storage: its limits, the file it keeps, and memory and file agreeing after failures.
#include "harness.hpp"

namespace tessoray::test {
namespace {

// Handed to start_main by each test here so that the plugin may use storage.
const boost::json::object kStorage{{"permissions", boost::json::array{"storage"}}};

// The file carries the plugin's id. Tests write to this path before start_main to give the plugin
// stored data from an earlier run.
std::filesystem::path store_file(PluginHarness& h) { return h.dir / "plugin-data" / "test-plugin.json"; }

TEST(PluginStorage, KeysValuesAndTheCompactFile) {
  PluginHarness h;
  h.start_main("", kStorage);
  ASSERT_TRUE(h.wait_loaded());
  EXPECT_EQ(h.eval("storage.get('none')"), "nil");
  EXPECT_EQ(h.eval("#storage.keys()"), "0");
  // Reading alone creates no file; the first change does.
  EXPECT_FALSE(std::filesystem::exists(store_file(h)));
  h.eval("storage.set('b', {1, 2}) storage.set('a', 'x') storage.set('B', true)");
  // Keys are sorted by byte value, so the capital B (66) comes before a (97). The file keeps the
  // same order.
  EXPECT_EQ(h.eval("table.concat(storage.keys(), ',')"), "B,a,b");
  EXPECT_EQ(read_text(store_file(h)), R"({"B":true,"a":"x","b":[1,2]})");
  // Delete tells whether the key was there, so a second delete gives false and does not raise.
  EXPECT_EQ(h.eval("storage.delete('a')"), "true");
  EXPECT_EQ(h.eval("storage.delete('a')"), "false");
  // Setting nil removes the key, and clear() below leaves an empty object in the file instead of
  // deleting it.
  h.eval("storage.set('b', nil)");
  EXPECT_EQ(read_text(store_file(h)), R"({"B":true})");
  h.eval("storage.clear()");
  EXPECT_EQ(read_text(store_file(h)), "{}");
  const std::string key_msg = "a storage key must be 1-200 characters";
  EXPECT_EQ(h.eval("select(2, pcall(storage.set, '', 1))"), key_msg);
  EXPECT_EQ(h.eval("select(2, pcall(storage.set, string.rep('k', 201), 1))"), key_msg);
  // The key is 101 characters of two bytes, 202 bytes in all, and is refused: key length is
  // counted in bytes.
  EXPECT_EQ(h.eval("select(2, pcall(storage.set, string.rep('\\195\\169', 101), 1))"), key_msg);
  EXPECT_EQ(h.eval("select('#', storage.set(string.rep('k', 200), 1))"), "0");
  EXPECT_EQ(h.eval("select(2, pcall(storage.set, 'f', print))"), "a function can't be stored or sent as data");
}

TEST(PluginStorage, KeyCountAndSizeLimitsLeaveTheStoreAsItWas) {
  PluginHarness h;
  boost::json::object many;
  // Fills the file before the plugin starts, which reaches the key limit without 5000 saves.
  for (int i = 0; i < 5000; ++i) many["k" + std::to_string(i)] = i;
  write_text(store_file(h), boost::json::serialize(many));
  h.start_main("", kStorage);
  ASSERT_TRUE(h.wait_loaded());
  EXPECT_EQ(h.eval("select(2, pcall(storage.set, 'new', 1))"), "storage is full: at most 5000 keys");
  // The key count is checked before the value is looked at, so even nil under a new key is
  // refused.
  EXPECT_EQ(h.eval("select(2, pcall(storage.set, 'new', nil))"), "storage is full: at most 5000 keys");
  // Replacing an existing key adds none and works in a full store.
  EXPECT_EQ(h.eval("select('#', storage.set('k1', 'replaced'))"), "0");
  h.eval("storage.clear()");
  // One key whose value brings the file to exactly 1,048,576 bytes passes; one byte more fails.
  // {"a":"<n x>"} is n + 8 bytes.
  EXPECT_EQ(h.eval("select('#', storage.set('a', string.rep('x', 1048568)))"), "0");
  // 1,048,568 letters plus the 8 bytes around them.
  EXPECT_EQ(std::filesystem::file_size(store_file(h)), 1'048'576u);
  EXPECT_EQ(h.eval("select(2, pcall(storage.set, 'a', string.rep('y', 1048569)))"),
            "storage is full: a plugin may keep up to 1024 KB (it has 1024 KB)");
  // The refused value was made of y, so an x shows that the old value survived.
  EXPECT_EQ(h.eval("storage.get('a'):sub(1, 1)"), "x");
  EXPECT_EQ(h.eval("select(2, pcall(storage.set, 'b', 'z'))"),
            "storage is full: a plugin may keep up to 1024 KB (it has 1024 KB)");
  EXPECT_EQ(h.eval("storage.get('b')"), "nil");
}

TEST(PluginStorage, FailedSavesKeepMemoryAndFileAgreeing) {
  PluginHarness h;
  write_text(store_file(h), R"({"keep":1,"other":2})");
  h.start_main("", kStorage);
  ASSERT_TRUE(h.wait_loaded());
  EXPECT_EQ(h.eval("storage.get('keep')"), "1");
  // A folder in the way of the temporary file makes every save fail.
  std::filesystem::create_directories(h.dir / "plugin-data" / "test-plugin.json.tmp" / "x");
  // Every way to change the store: replace, add, delete and clear. The "x" inside the blocking
  // folder keeps it from being empty, so a plain remove can't clear it away.
  struct Case {
    const char* code;
  } cases[] = {{"storage.set('keep', 5)"}, {"storage.set('new', 5)"}, {"storage.delete('keep')"}, {"storage.clear()"}};
  for (auto& c : cases) {
    auto r = h.eval(std::string("select(2, pcall(function() ") + c.code + " end))");
    EXPECT_TRUE(r.starts_with("couldn't save: ")) << c.code << " -> " << r;
    // Memory is checked after each failure: a change that could not be saved must not stay visible
    // to the plugin, or it would be lost at the next start.
    EXPECT_EQ(h.eval("storage.get('keep') .. ',' .. storage.get('other') .. ',' .. tostring(storage.get('new'))"),
              "1,2,nil")
        << c.code;
    EXPECT_EQ(read_text(store_file(h)), R"({"keep":1,"other":2})");
  }
}

TEST(PluginStorage, AFileThatCannotBeReadIsNeverOverwritten) {
  PluginHarness h;
  // Exists but cannot be read as a file.
  std::filesystem::create_directories(store_file(h) / "inside");
  h.start_main("", kStorage);
  ASSERT_TRUE(h.wait_loaded());
  auto r = h.eval("select(2, pcall(storage.set, 'a', 1))");
  // Raising protects the data: taking an unreadable file for an empty store would let the next
  // save replace it. Reads raise too, and do not pretend the key is absent.
  EXPECT_TRUE(r.starts_with("couldn't read the stored data: ")) << r;
  EXPECT_TRUE(h.eval("select(2, pcall(storage.get, 'a'))").starts_with("couldn't read the stored data: "));
  EXPECT_TRUE(std::filesystem::is_directory(store_file(h) / "inside"));

  // Text that is not a JSON object reads as an empty store that the next change replaces.
  PluginHarness broken;
  // The array is cut off in the middle, so it is neither valid JSON nor an object.
  write_text(store_file(broken), "[1, 2");
  broken.start_main("", kStorage);
  ASSERT_TRUE(broken.wait_loaded());
  EXPECT_EQ(broken.eval("#storage.keys()"), "0");
  broken.eval("storage.set('a', 1)");
  EXPECT_EQ(read_text(store_file(broken)), R"({"a":1})");
}

}  // namespace
}  // namespace tessoray::test
