#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "data/kv_store.hpp"
#include "test_support.hpp"

using namespace tessoray;
using namespace tessoray::appdata;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> store_names(const fs::path& app_data) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(store_dir(app_data), ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string error_of(const Status& s) { return s ? std::string("ok") : s.error().text(); }

}  // namespace

TEST(KeyRule, Table) {
  struct Case {
    std::string key;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"tyx.", false},
      {"tyx.a", true},
      {"tyx." + std::string(96, 'a'), true},   // 100 characters
      {"tyx." + std::string(97, 'a'), false},  // 101 characters
      {"tyx.a..b", false},
      {"tyx..a", false},
      {"tyx.a b", false},
      {"tyx.a/b", false},
      {"tyx.caf\xC3\xA9", false},
      {"TYX.a", false},
      {"Tyx.a", false},
      {"tyx.UPPER-case_9.x", true},
      {"tyx.a\\b", false},
      {"", false},
      {"tyxa", false},
      {"xtyx.a", false},
      {std::string("tyx.a\0b", 7), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_key(c.key), c.valid) << '"' << c.key << '"';
}

TEST(IdRule, Table) {
  struct Case {
    std::string id;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"abc", true},          {"ab", false},
      {std::string(40, 'a'), true},
      {std::string(41, 'a'), false},
      {"my-plugin-2", true},  {"-abc", false},
      {"abc-", false},        {"a--b", false},
      {"Abc", false},         {"a b", false},
      {"a_b", false},         {".versions", false},
      {"a.b", false},         {"123", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_id(c.id), c.valid) << '"' << c.id << '"';
}

TEST(ValueStore, JsonOrTextExtensionAndTwin) {
  struct Case {
    std::string value;
    std::string ext;
  };
  const std::vector<Case> cases = {
      {"42", "json"},       {"true", "json"},      {"{}", "json"},      {"\"quoted\"", "json"},
      {" [1, 2] \n", "json"}, {"plain words", "txt"}, {"", "txt"},         {"{} trailing", "txt"},
      {"{\"a\":1,}", "txt"}, {"01", "txt"},
      // Deep nesting is still JSON; the text is kept as it is either way.
      {std::string(100, '[') + std::string(100, ']'), "json"},
  };
  test::TempDir d;
  for (const auto& c : cases) {
    ASSERT_TRUE(write_value(d.path(), "tyx.k", c.value)) << c.value;
    auto names = store_names(d.path());
    ASSERT_EQ(names, std::vector<std::string>{"tyx.k." + c.ext}) << '"' << c.value << '"';
    // The bytes are kept exactly as given.
    EXPECT_EQ(test::read_text(store_dir(d.path()) / ("tyx.k." + c.ext)), c.value);
    EXPECT_EQ(read_values(d.path()).at("tyx.k"), c.value);
  }
}

TEST(ValueStore, WriteRefusalsInOrder) {
  test::TempDir d;
  const std::string at_limit(kMaxValueBytes, 'x');
  const std::string over_limit(kMaxValueBytes + 1, 'x');
  EXPECT_EQ(error_of(write_value(d.path(), "tyx.big", at_limit)), "ok");
  EXPECT_EQ(fs::file_size(store_dir(d.path()) / "tyx.big.txt"), kMaxValueBytes);
  EXPECT_EQ(error_of(write_value(d.path(), "tyx.big2", over_limit)), "That is too big to keep.");
  // A bad key is reported before the size.
  EXPECT_EQ(error_of(write_value(d.path(), "bad", over_limit)), "That isn't one of Tessoray's own keys.");
  EXPECT_EQ(error_of(remove_value(d.path(), "tyx..x")), "That isn't one of Tessoray's own keys.");
  EXPECT_FALSE(fs::exists(store_dir(d.path()) / "tyx.big2.txt"));
}

TEST(ValueStore, CountLimitCountsEveryEntry) {
  test::TempDir d;
  const fs::path dir = store_dir(d.path());
  for (std::size_t i = 0; i < kMaxEntries - 3; ++i)
    ASSERT_TRUE(write_value(d.path(), "tyx.v" + std::to_string(i), "1"));
  // Strays count too: a leftover temporary, a file without the prefix and a folder.
  test::write_text(dir / "tyx.left.json.1-2-3.tmp", "x");
  test::write_text(dir / "stray", "x");
  fs::create_directory(dir / "sub");
  ASSERT_EQ(*count_entries(dir), kMaxEntries);

  EXPECT_EQ(error_of(write_value(d.path(), "tyx.new", "1")), "Too many values kept.");
  EXPECT_EQ(error_of(write_value(d.path(), "tyx.v0", "2")), "ok");  // overwriting never meets the limit
  EXPECT_EQ(test::read_text(dir / "tyx.v0.json"), "2");
  // At the limit the twin is not the key's file: switching to text is refused.
  EXPECT_EQ(error_of(write_value(d.path(), "tyx.v1", "words")), "Too many values kept.");
  EXPECT_TRUE(fs::exists(dir / "tyx.v1.json"));
  ASSERT_TRUE(remove_value(d.path(), "tyx.v2"));
  EXPECT_EQ(error_of(write_value(d.path(), "tyx.new", "1")), "ok");
}

TEST(ValueStore, EverythingAcceptedIsReadBack) {
  // The store accepts up to 800 values; all of them must come back.
  test::TempDir d;
  std::size_t accepted = 0;
  for (std::size_t i = 0; i < kMaxEntries + 5; ++i)
    if (write_value(d.path(), "tyx.k" + std::to_string(i), "\"" + std::to_string(i) + "\"")) ++accepted;
  EXPECT_EQ(accepted, kMaxEntries);
  auto values = read_values(d.path());
  EXPECT_EQ(values.size(), accepted);
  for (std::size_t i = 0; i < accepted; ++i)
    EXPECT_EQ(values["tyx.k" + std::to_string(i)], "\"" + std::to_string(i) + "\"");
}

TEST(ValueStore, ReadSkipsWhatIsNotAValue) {
  test::TempDir d;
  EXPECT_TRUE(read_values(d.path()).empty());  // no folder at all
  const fs::path dir = store_dir(d.path());
  ASSERT_TRUE(write_value(d.path(), "tyx.good", "yes"));
  test::write_text(dir / "tyx.badutf.txt", "\xFF\xFE");
  test::write_text(dir / "tyx.left.json.12-1-5.tmp", "1");
  test::write_text(dir / "noprefix.json", "1");
  test::write_text(dir / "tyx.upper.JSON", "1");
  test::write_text(dir / "tyx.noext", "1");
  fs::create_directory(dir / "tyx.folder.json");
  auto values = read_values(d.path());
  EXPECT_EQ(values, (Values{{"tyx.good", "yes"}}));
}

TEST(ValueStore, RemoveDeletesBothFilesAndToleratesAbsence) {
  test::TempDir d;
  const fs::path dir = store_dir(d.path());
  EXPECT_TRUE(remove_value(d.path(), "tyx.none"));
  ASSERT_TRUE(write_value(d.path(), "tyx.a", "1"));
  test::write_text(dir / "tyx.a.txt", "stale twin");
  ASSERT_TRUE(write_value(d.path(), "tyx.b", "x"));
  EXPECT_TRUE(remove_value(d.path(), "tyx.a"));
  EXPECT_EQ(store_names(d.path()), std::vector<std::string>{"tyx.b.txt"});
}

TEST(ValueStore, ConcurrentWritesOfOneKeyLeaveExactlyOneFile) {
  // Writers of one key never share a temporary and never delete each other's file.
  test::TempDir d;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(write_value(d.path(), "tyx.same", (t + i) % 2 ? "{\"n\":" + std::to_string(i) + "}" : "text"));
    });
  for (auto& th : threads) th.join();
  auto names = store_names(d.path());
  ASSERT_EQ(names.size(), 1u) << names.size();
  auto values = read_values(d.path());
  ASSERT_EQ(values.size(), 1u);
  EXPECT_TRUE(values["tyx.same"] == "text" || values["tyx.same"].starts_with("{\"n\":"));
}

TEST(ValueStore, SaveViaTmpCreatesFoldersAndReportsFailures) {
  test::TempDir d;
  ASSERT_TRUE(save_via_tmp(d / "a/b/c.json", "bytes\n"));
  EXPECT_EQ(test::read_text(d / "a/b/c.json"), "bytes\n");
  // A parent that is a file can't hold the target.
  test::write_text(d / "file", "x");
  auto s = save_via_tmp(d / "file/c.json", "x");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text().starts_with("Couldn't read or write the app's files: ")) << s.error().text();
}
