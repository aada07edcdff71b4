// Scene packs through their commands in a temporary app-data folder, and the OBS commands
// that need no connection.
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "obs/packs.hpp"
#include "test_support.hpp"

namespace tessoray::obs {
namespace json = boost::json;
namespace fs = std::filesystem;
using test::TestApp;

namespace {
// The smallest text these tests save as a pack: the expected format marker and an empty scene
// list.
const std::string kPack = R"({"format":"tessoray-obs-scenes","scenes":[]})";
// Saves a pack through the command and returns the file name from the reply, which can differ from
// the name asked for. A failed save is recorded without stopping the test, and the empty name
// returned then makes the caller's comparison fail too.
std::string write_pack(TestApp& app, const std::string& name, const std::string& text = kPack) {
  auto r = app.call("obs_pack_write", json::object{{"name", name}, {"text", text}});
  EXPECT_TRUE(r.ok) << r.error();
  return r.ok ? std::string(r.value.at("file").as_string()) : std::string();
}
}  // namespace

// Folders are dropped with either slash, and a .json or .tyxscenes.json ending in whatever case is
// replaced by the lower-case one. Device names get an underscore, judged on the part before the
// first dot, so com1.old is caught while COM10 passes. The stem is cut to 100 characters and
// trimmed afterwards: 98 letters plus " . b" is cut to 98 letters plus " .", whose tail then goes,
// leaving 98.
TEST(ScenePackNames, Cleaning) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/home/me/Stream.TYXSCENES.JSON", "Stream.tyxscenes.json"},
      {"C:\\packs\\night.json", "night.tyxscenes.json"},
      {"a:b?c", "a_b_c.tyxscenes.json"},
      {" . . ", "Scene pack.tyxscenes.json"},
      {"", "Scene pack.tyxscenes.json"},
      {"con", "_con.tyxscenes.json"},
      {"com1.old", "_com1.old.tyxscenes.json"},
      {"COM10", "COM10.tyxscenes.json"},
      {std::string(150, 'a'), std::string(100, 'a') + ".tyxscenes.json"},
      {std::string(98, 'a') + " . b", std::string(98, 'a') + ".tyxscenes.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(packs::clean_name(c.in), c.out) << c.in;
  EXPECT_TRUE(packs::file_name_ok("x.tyxscenes.json"));
  // Unlike clean_name, file_name_ok repairs nothing: a suffix in capitals, a leading dot, a space
  // before the suffix, a forbidden character, a device name or a missing stem is enough to refuse
  // the name.
  for (auto bad : {"x.TYXSCENES.JSON", ".x.tyxscenes.json", "x .tyxscenes.json", "a|b.tyxscenes.json",
                   "nul.tyxscenes.json", ".tyxscenes.json"})
    EXPECT_FALSE(packs::file_name_ok(bad)) << bad;
}

// One app serves the whole test, so files pile up in its folder and the later steps, above all the
// count of listed packs, depend on the earlier ones.
TEST(ScenePacks, WriteReadListRemove) {
  TestApp app;
  struct Bad {
    std::string text, error;
  } bad[] = {
      {"", "There is nothing to save."},
      {" ", "That isn't a scene pack, so it wasn't saved."},
      {R"({"format":"other"})", "That isn't a scene pack, so it wasn't saved."},
      {"[1]", "That isn't a scene pack, so it wasn't saved."},
      {std::string(5'242'881, ' '), "That scene pack is bigger than 5 MB."},
  };
  // The last text is one byte over 5 * 1024 * 1024. It is all spaces, like the second case, yet
  // gets the size message, so the size is judged before the content.
  for (const auto& b : bad) {
    auto r = app.call("obs_pack_write", json::object{{"name", "x"}, {"text", b.text}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error(), b.error);
  }
  // Exactly 5 MiB passes, stored byte for byte.
  std::string exact = kPack + std::string(5'242'880 - kPack.size(), ' ');
  EXPECT_EQ(write_pack(app, "big", exact), "big.tyxscenes.json");
  auto folder = app.data_dir() / "obs-scenes";
  EXPECT_EQ(test::read_text(folder / "big.tyxscenes.json"), exact);

  // A taken name gets the next free number, and names differing only in case count as the same. So
  // "stream" becomes number 3, after "Stream" and "Stream (2)", but keeps its own lower-case
  // spelling.
  EXPECT_EQ(write_pack(app, "Stream"), "Stream.tyxscenes.json");
  EXPECT_EQ(write_pack(app, "Stream"), "Stream (2).tyxscenes.json");
  EXPECT_EQ(write_pack(app, "stream"), "stream (3).tyxscenes.json");

  auto read = app.call("obs_pack_read", json::object{{"file", "Stream (2).tyxscenes.json"}});
  ASSERT_TRUE(read.ok) << read.error();
  EXPECT_EQ(read.value.as_string(), kPack);
  struct ReadCase {
    std::string file, error;
  } reads[] = {{"x.TYXSCENES.JSON", "That isn't the name of a scene pack."},
               {"gone.tyxscenes.json", "That scene pack's file is missing from the folder."}};
  // The first name is refused for its form alone; the second is well formed, so only the lookup on
  // disk can fail.
  for (const auto& c : reads) {
    auto r = app.call("obs_pack_read", json::object{{"file", c.file}});
    EXPECT_EQ(r.error(), c.error);
  }
  // The bytes ff and fe never occur in UTF-8. The file is written directly because the command
  // would not save such content.
  test::write_text(folder / "bin.tyxscenes.json", std::string("\xff\xfe", 2));
  EXPECT_EQ(app.call("obs_pack_read", json::object{{"file", "bin.tyxscenes.json"}}).error(),
            "That file isn't a scene pack: it isn't text.");
  // An empty pack file reads as empty text without an error, although the list leaves it out.
  test::write_text(folder / "empty.tyxscenes.json", "");
  auto empty = app.call("obs_pack_read", json::object{{"file", "empty.tyxscenes.json"}});
  ASSERT_TRUE(empty.ok);
  EXPECT_EQ(empty.value.as_string(), "");

  auto list = app.call("obs_packs_list");
  ASSERT_TRUE(list.ok);
  std::set<std::string> names;
  for (auto& e : list.value.as_array()) names.insert(std::string(e.at("file").as_string()));
  // Empty and unreadable-named files are not listed; the binary one is (it is a file).
  EXPECT_TRUE(names.contains("Stream (2).tyxscenes.json"));
  EXPECT_FALSE(names.contains("empty.tyxscenes.json"));
  // The five are big, Stream, Stream (2), stream (3) and bin. A new file written earlier in this
  // test changes this number.
  EXPECT_EQ(names.size(), 5u);

  EXPECT_TRUE(app.call("obs_pack_remove", json::object{{"file", "Stream.tyxscenes.json"}}).ok);
  EXPECT_FALSE(fs::exists(folder / "Stream.tyxscenes.json"));
  // Removing a pack that is already gone succeeds, so a repeated delete is harmless to the caller.
  EXPECT_TRUE(app.call("obs_pack_remove", json::object{{"file", "Stream.tyxscenes.json"}}).ok);
  // The name check also guards removal, so a path leading out of the folder is refused before it
  // is used.
  EXPECT_EQ(app.call("obs_pack_remove", json::object{{"file", "../x"}}).error(), "That isn't the name of a scene pack.");

  auto f = app.call("obs_packs_folder");
  ASSERT_TRUE(f.ok);
  EXPECT_EQ(fs::path(std::string(f.value.as_string())), folder);
}

TEST(ScenePacks, ConcurrentSavesOfOneNameNeverReplaceEachOther) {
  TestApp app;
  std::vector<std::shared_ptr<std::optional<test::Reply>>> calls;
  // All twelve saves are started before one is waited for, so they can compete for the same free
  // name.
  for (int i = 0; i < 12; ++i)
    calls.push_back(app.start("obs_pack_write", json::object{{"name", "Same"}, {"text", kPack}}));
  // Each optional is filled when its reply arrives, so all must hold a value before the loop below
  // dereferences them.
  ASSERT_TRUE(app.wait_for([&] {
    return std::all_of(calls.begin(), calls.end(), [](auto& c) { return c->has_value(); });
  }));
  std::set<std::string> files;
  for (auto& c : calls) {
    ASSERT_TRUE((*c)->ok) << (*c)->error();
    files.insert(std::string((*c)->value.at("file").as_string()));
  }
  // The set drops duplicates, so twelve entries mean that no two saves were told the same file
  // name.
  EXPECT_EQ(files.size(), 12u);
}

TEST(ScenePacks, FolderFullAt200) {
  TestApp app;
  auto folder = app.data_dir() / "obs-scenes";
  fs::create_directories(folder);
  // The packs are put straight on disk, so the limit has to come from what the folder holds and
  // not from a tally of saves made by the app.
  for (int i = 0; i < 200; ++i) test::write_text(folder / ("p" + std::to_string(i) + ".tyxscenes.json"), kPack);
  test::write_text(folder / "notes.txt", "x");
  auto r = app.call("obs_pack_write", json::object{{"name", "one more"}, {"text", kPack}});
  EXPECT_EQ(r.error(), "The scene packs folder is full (200 packs). Delete some to save more.");
}

TEST(ObsCommandsOffline, StateForgetAndRequestsWithoutConnection) {
  TestApp app;
  auto s = app.call("obs_state");
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.value.at("status"), "disconnected");
  EXPECT_EQ(s.value.at("port"), 4455);

  // The scene and input cases fail because a fresh state knows no names, not because of the
  // connection. In the obs_request cases GetSceneList passes the guard and then finds no
  // connection, while GetStats is turned away by the guard first.
  struct Case {
    std::string name;
    json::object args;
    std::string error;
  } cases[] = {
      {"obs_set_scene", {{"name", "Main"}}, "OBS has no scene named \"Main\"."},
      {"obs_set_mute", {{"input", "Mic"}, {"muted", true}}, "OBS has no audio input named \"Mic\"."},
      {"obs_screenshot", {}, "OBS has no scene on air."},
      {"obs_request", {{"kind", "GetSceneList"}}, "OBS isn't connected."},
      {"obs_request", {{"kind", "GetStats"}}, "Tessoray doesn't pass \"GetStats\" on to OBS."},
      {"obs_reveal_clip", {{"path", "clips/a.mkv"}}, "That clip isn't there any more."},
  };
  for (const auto& c : cases) {
    auto r = app.call(c.name, c.args);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }

  // A connect to a refused address is a state, not a failure.
  auto bad = app.call("obs_connect", json::object{{"host", "my_host"}, {"port", 4455}});
  // The call itself succeeds and the problem is carried in the returned state, so a caller has to
  // look at status as well as ok.
  ASSERT_TRUE(bad.ok);
  EXPECT_EQ(bad.value.at("status"), "error");
  EXPECT_EQ(bad.value.at("error"),
            "That isn't an address OBS could be at. Use 127.0.0.1 for OBS on this computer, and its port (4455 unless "
            "you changed it).");

  // Drops the events of the failed connect, so the count below covers obs_forget alone.
  app.clear_events();
  ASSERT_TRUE(app.call("obs_forget").ok);
  auto saved = test::read_text(app.data_dir() / "obs.json");
  // Forgetting writes the default settings to disk, and the comparison fixes the exact layout,
  // without a final newline.
  EXPECT_EQ(saved, "{\n  \"host\": \"127.0.0.1\",\n  \"port\": 4455,\n  \"autoConnect\": false\n}");
  auto events = app.events_named("obs://state");
  ASSERT_EQ(events.size(), 2u);
  // Only the last event is checked, since it is what a listener is left with: the earlier error
  // status must be gone.
  EXPECT_EQ(events.back().payload.at("status"), "disconnected");
  EXPECT_EQ(events.back().payload.at("hasPassword"), false);
}

TEST(ObsCommandsOffline, RevealClip) {
  TestApp app;
  test::TempDir dir;
  test::write_text(dir / "clip.MKV", "x");
  test::write_text(dir / "notes.txt", "x");
  // A folder with a video ending, to show that the name alone is not enough.
  fs::create_directories(dir / "folder.mp4");
  EXPECT_TRUE(app.call("obs_reveal_clip", json::object{{"path", (dir / "clip.MKV").string()}}).ok);
  EXPECT_EQ(app.shell().revealed_paths().back(), dir / "clip.MKV");
  // A wrong file type, a folder and a missing path get the same answer, so the reply doesn't tell
  // them apart.
  for (auto p : {"notes.txt", "folder.mp4", "missing.mp4"})
    EXPECT_EQ(app.call("obs_reveal_clip", json::object{{"path", (dir / p).string()}}).error(),
              "That clip isn't there any more.");
}

}  // namespace tessoray::obs
