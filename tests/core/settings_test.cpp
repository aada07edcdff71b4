/*
 * Follows the app's settings from the text of settings.json to the commands that read and change
 * them. Reading is forgiving in its outcome, since text that is refused gives the defaults, while
 * a change with a bad channel or type is an error that leaves file and memory alone. The tests
 * start with the parser and save_to on a bare SettingsCell, go on to the commands of an app in
 * process, and end with the runner and with parallel saves. Throughout, the file and the settings
 * in memory must agree after a save, and a failed save must change neither.
 */
#include <boost/json.hpp>
#include <thread>

#include "app/settings.hpp"
#include "core/setup.hpp"
#include "core/state.hpp"
#include "test_support.hpp"

using namespace tessoray;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// The arguments stand in the order of the members in the file: autoUpdate, channel, gpu,
// captureHidden.
AppSettings make(bool au, std::string ch, bool gpu, bool hidden) { return AppSettings{au, std::move(ch), gpu, hidden}; }

const AppSettings kDefaults{};

// The exact bytes of a file of defaults: two spaces of indentation, this member order and no
// newline at the end.
constexpr std::string_view kDefaultFile =
    "{\n  \"autoUpdate\": true,\n  \"channel\": \"stable\",\n  \"gpu\": true,\n  \"captureHidden\": false\n}";

}  // namespace

// A refused text and an empty object both come out as the defaults, so several refused texts carry
// a member such as "gpu":false that would show if part of the text were taken.
struct ReadCase {
  const char* name;
  std::string text;
  AppSettings expected;
};

// One fault in syntax or type drops the whole text, even the members that were good. An unknown
// channel string is milder: it alone becomes "stable" and the other members keep their values, so
// {"channel":"Beta","gpu":false} still turns gpu off.
TEST(SettingsRead, StrictReadingRules) {
  const std::vector<ReadCase> cases = {
      {"full object", R"({"autoUpdate":false,"channel":"beta","gpu":false,"captureHidden":true})",
       make(false, "beta", false, true)},
      {"only gpu keeps the other defaults", R"({"gpu": false})", make(true, "stable", false, false)},
      {"empty object", "{}", kDefaults},
      {"white space around the value", " \t\r\n{\"captureHidden\":true}\n\t ", make(true, "stable", true, true)},
      {"unknown members are skipped whatever their value",
       R"({"theme":{"a":[1,2,{"b":null}]},"gpu":false,"extra":"x"})", make(true, "stable", false, false)},
      {"channel in another letter case becomes stable", R"({"channel":"Beta","gpu":false})",
       make(true, "stable", false, false)},
      {"retired channel becomes stable", R"({"channel":"nightly"})", kDefaults},
      {"array form in member order", R"([false,"beta"])", make(false, "beta", true, false)},
      {"array form with all four", R"([false,"beta",false,true])", make(false, "beta", false, true)},
      {"empty array", "[]", kDefaults},
      {"array of five is refused", R"([false,"beta",false,true,true])", kDefaults},
      {"byte-order mark", "\xEF\xBB\xBF{\"gpu\":false}", kDefaults},
      {"trailing comma", "{\"gpu\":false,}", kDefaults},
      {"member given twice", R"({"autoUpdate":false,"gpu":false,"autoUpdate":false})", kDefaults},
      {"text after the value", R"({"gpu":false} x)", kDefaults},
      {"second value after the first", R"({"gpu":false}{})", kDefaults},
      {"wrong type for gpu", R"({"gpu":"yes","autoUpdate":false})", kDefaults},
      {"wrong type for channel", R"({"channel":1,"gpu":false})", kDefaults},
      {"null for a member", R"({"gpu":null})", kDefaults},
      {"wrong type in array form", R"([false,1])", kDefaults},
      {"not JSON", "gpu=false", kDefaults},
      {"a number", "0", kDefaults},
      {"a string", "\"gpu\"", kDefaults},
      {"empty text", "", kDefaults},
      {"comment", "{/*x*/\"gpu\":false}", kDefaults},
  };
  // A failed expectation doesn't stop the loop, so one run names every case that is wrong.
  for (const auto& c : cases) EXPECT_EQ(settings::parse_settings(c.text), c.expected) << c.name;
}

TEST(SettingsRead, MissingOrUnreadableFileGivesDefaults) {
  test::TempDir d;
  EXPECT_EQ(settings::read_settings(d / "settings.json"), kDefaults);
  // A folder under the file's name exists but has no text to read; it gives the defaults just as a
  // missing file does.
  fs::create_directories(d / "dir.json");
  EXPECT_EQ(settings::read_settings(d / "dir.json"), kDefaults);
}

TEST(SettingsFile, ExactBytes) {
  EXPECT_EQ(settings::file_text(kDefaults), kDefaultFile);
  EXPECT_EQ(settings::file_text(make(false, "beta", false, true)),
            "{\n  \"autoUpdate\": false,\n  \"channel\": \"beta\",\n  \"gpu\": false,\n  \"captureHidden\": true\n}");
}

TEST(SettingsSave, WritesFileThenMemoryAndRefusesBadChannel) {
  test::TempDir d;
  SettingsCell cell;
  const fs::path path = d / "nested" / "settings.json";

  // An empty patch writes the current settings (creating the folder) and answers them.
  auto r = settings::save_to(cell, path, {});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, kDefaults);
  EXPECT_EQ(test::read_text(path), kDefaultFile);
  // The temporary has been renamed into place, so nothing of it stays beside the file.
  EXPECT_FALSE(fs::exists(path.parent_path() / "settings.json.tmp"));

  // Only two members are set; autoUpdate and captureHidden must come through from the current
  // settings.
  SettingsPatch p;
  p.gpu = false;
  p.channel = "beta";
  r = settings::save_to(cell, path, p);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, make(true, "beta", false, false));
  // The answer, the cell and the file must all hold the same settings after a save.
  EXPECT_EQ(cell.get(), *r);
  EXPECT_EQ(settings::read_settings(path), *r);

  // Any letter-case difference is refused; nothing changes, on disk or in memory.
  const std::string before = test::read_text(path);
  for (const char* bad : {"Beta", "STABLE", "", "nightly", " beta"}) {
    SettingsPatch b;
    b.channel = bad;
    // A valid change travels with the bad channel. The stored gpu is false by now, so a patch
    // applied in part would show in the comparisons after the loop.
    b.gpu = true;
    auto f = settings::save_to(cell, path, b);
    ASSERT_FALSE(f) << bad;
    EXPECT_EQ(f.error().text(), "The update channel must be stable or beta.");
  }
  EXPECT_EQ(test::read_text(path), before);
  EXPECT_EQ(cell.get(), make(true, "beta", false, false));
}

TEST(SettingsSave, FailedWriteLeavesFileAndMemoryUnchanged) {
  test::TempDir d;
  // The cell starts with values other than the defaults, so a reset to the defaults can't pass for
  // unchanged memory.
  SettingsCell cell(make(false, "beta", true, false));
  // A folder where the file should be: the temporary is written, the rename fails.
  const fs::path path = d / "settings.json";
  fs::create_directories(path);
  SettingsPatch p;
  p.captureHidden = true;
  auto r = settings::save_to(cell, path, p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::Files);
  EXPECT_TRUE(r.error().text().starts_with("Couldn't read or write the app's files: ")) << r.error().text();
  // Something has to follow the fixed prefix, so the reason for the failure isn't lost.
  EXPECT_GT(r.error().text().size(), std::string("Couldn't read or write the app's files: ").size());
  // Memory may take the new settings only once the file has them; otherwise captureHidden would be
  // true here.
  EXPECT_EQ(cell.get(), make(false, "beta", true, false));
  EXPECT_TRUE(fs::is_directory(path));
}

TEST(SettingsPatch, DecodingRules) {
  // In a patch a null member means "leave as it is", the same as an absent one, and unknown
  // members are skipped. This differs from the settings file, where a null member makes the whole
  // text unreadable.
  auto p = SettingsPatch::from_json(json::parse(R"({"channel":null,"gpu":false,"other":1})"));
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->channel);
  // Compared with false rather than tested for truth: an optional that holds false still counts as
  // set, and that is what asks for the change.
  EXPECT_EQ(p->gpu, false);
  EXPECT_FALSE(p->autoUpdate);
  EXPECT_FALSE(p->captureHidden);

  for (const char* bad : {R"({"gpu":"yes"})", R"({"channel":1})", R"({"autoUpdate":0})", R"({"captureHidden":[]})"})
    EXPECT_FALSE(SettingsPatch::from_json(json::parse(bad))) << bad;
}

// ---- the commands, in process ----------------------------------------------------------

TEST(SettingsCommands, GetSetAndArgumentErrors) {
  test::TestApp t;
  auto g = t.call("settings_get");
  ASSERT_TRUE(g.ok);
  EXPECT_EQ(g.value, json::parse(R"({"autoUpdate":true,"channel":"stable","gpu":true,"captureHidden":false})"));
  // Comparing JSON objects ignores the order of their members, so the order is checked on its own
  // here.
  std::vector<std::string> keys;
  for (const auto& kv : g.value.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"autoUpdate", "channel", "gpu", "captureHidden"}));
  // Nothing is written until the first change.
  EXPECT_FALSE(fs::exists(t.data_dir() / "settings.json"));

  auto s = t.call("settings_set", json::parse(R"({"patch":{"gpu":false,"channel":null}})"));
  ASSERT_TRUE(s.ok) << s.error();
  // The answer is the whole settings after the change, not just the patched member.
  EXPECT_EQ(s.value, json::parse(R"({"autoUpdate":true,"channel":"stable","gpu":false,"captureHidden":false})"));
  EXPECT_EQ(test::read_text(t.data_dir() / "settings.json"),
            "{\n  \"autoUpdate\": true,\n  \"channel\": \"stable\",\n  \"gpu\": false,\n  \"captureHidden\": false\n}");

  struct Bad {
    const char* args;
    const char* error;
  };
  // The cases fail at successive stages: the argument is missing, it has the wrong kind, a member
  // has the wrong type, and last a well-formed patch is refused for its channel. The last message
  // therefore has no "Invalid argument" prefix.
  const std::vector<Bad> bad = {
      {R"({})", "Invalid argument \"patch\" for command \"settings_set\": the command needs the key \"patch\"."},
      {R"({"patch":null})", "Invalid argument \"patch\" for command \"settings_set\": expected an object, found null."},
      {R"({"patch":[]})", "Invalid argument \"patch\" for command \"settings_set\": expected an object, found an array."},
      {R"({"patch":{"gpu":"yes"}})",
       "Invalid argument \"patch\" for command \"settings_set\": the member \"gpu\" expected a boolean, found a string."},
      {R"({"patch":{"channel":"Beta"}})", "The update channel must be stable or beta."},
  };
  for (const auto& b : bad) {
    auto r = t.call("settings_set", json::parse(b.args));
    EXPECT_FALSE(r.ok) << b.args;
    EXPECT_EQ(r.error(), b.error) << b.args;
  }
  // The refused calls must leave the result of the one good call, with gpu still off.
  auto after = t.call("settings_get");
  EXPECT_EQ(after.value.at("gpu"), false);
  EXPECT_EQ(after.value.at("channel"), "stable");
}

TEST(SettingsCommands, FailedSaveKeepsOldSettings) {
  test::TestApp t;
  // This first save gives memory a value that differs from the defaults, so the check at the end
  // can tell kept settings from reset ones.
  ASSERT_TRUE(t.call("settings_set", json::parse(R"({"patch":{"autoUpdate":false}})")).ok);
  // The file's place taken by a folder makes the next save fail.
  fs::remove(t.data_dir() / "settings.json");
  fs::create_directories(t.data_dir() / "settings.json");
  auto r = t.call("settings_set", json::parse(R"({"patch":{"channel":"beta"}})"));
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.error().starts_with("Couldn't read or write the app's files: ")) << r.error();
  auto g = t.call("settings_get");
  // autoUpdate is still false from the first save, and the channel from the failed one hasn't
  // reached memory.
  EXPECT_EQ(g.value, json::parse(R"({"autoUpdate":false,"channel":"stable","gpu":true,"captureHidden":false})"));
}

TEST(SettingsCommands, ReadAtStartFromTheFile) {
  test::TempDir d;
  // The file has to be in place before the app is built, because the settings are read at its
  // start. The two members it lacks take their defaults.
  test::write_text(d / "settings.json", R"({"channel":"beta","autoUpdate":false})");
  test::TestApp t(d.path());
  auto g = t.call("settings_get");
  EXPECT_EQ(g.value, json::parse(R"({"autoUpdate":false,"channel":"beta","gpu":true,"captureHidden":false})"));
}

// A settings file that is there but doesn't read gives the defaults for the run and stays
// as it is until the first change, which keeps it as "settings.json.damaged" instead of
// writing over it.
TEST(SettingsCommands, UnreadableFileIsKeptAsideBeforeTheFirstSave) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Some of these texts hold values that can be made out, such as "beta" after a byte-order mark,
  // yet they count as unreadable as a whole. An empty file does too, unlike a file that isn't
  // there.
  const Case cases[] = {
      {"truncated", R"({"autoUpdate":false,"channel":"be)"},
      {"garbage", "\x13\xff garbage \x7f"},
      {"member given twice", R"({"channel":"beta","channel":"stable"})"},
      {"wrong type", R"({"autoUpdate":"no","channel":"beta"})"},
      {"byte-order mark", "\xEF\xBB\xBF{\"channel\":\"beta\",\"autoUpdate\":false}"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir d;
    test::write_text(d / "settings.json", c.text);
    // Capturing begins before the app is built, since the complaint about the file is logged
    // during the start.
    testing::internal::CaptureStderr();
    // Held in an optional so that this app can be ended before another one opens the same folder.
    std::optional<test::TestApp> t(std::in_place, d.path());
    auto start_log = testing::internal::GetCapturedStderr();
    EXPECT_NE(start_log.find("[settings] "), std::string::npos) << start_log;
    EXPECT_EQ(t->call("settings_get").value, kDefaults.to_json());
    // Neither the start nor a read through the command may touch the damaged file.
    EXPECT_EQ(test::read_text(d / "settings.json"), c.text);

    testing::internal::CaptureStderr();
    auto r = t->call("settings_set", json::parse(R"({"patch":{"gpu":false}})"));
    auto save_log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok) << r.error();
    EXPECT_EQ(test::read_text(d / "settings.json.damaged"), c.text);
    // The change is laid over the defaults, so nothing from the damaged text, such as its "beta",
    // finds its way into the new file.
    EXPECT_EQ(test::read_text(d / "settings.json"), settings::file_text(make(true, "stable", false, false)));
    EXPECT_NE(save_log.find("[settings] settings.json couldn't be read"), std::string::npos) << save_log;
    EXPECT_NE(save_log.find("settings.json.damaged"), std::string::npos) << save_log;

    // Only the first save moves a file aside: the next one writes over its own file.
    ASSERT_TRUE(t->call("settings_set", json::parse(R"({"patch":{"channel":"beta"}})")).ok);
    // Had the second save moved the file aside again, this name would now hold the text with gpu
    // off instead of the damaged one.
    EXPECT_EQ(test::read_text(d / "settings.json.damaged"), c.text);
    t.reset();
    // A new app on the same folder shows that both changes reached the file and that it reads
    // again.
    test::TestApp again(d.path());
    EXPECT_EQ(again.call("settings_get").value, make(true, "beta", false, false).to_json());
  }

  // A file that reads (a retired channel is read as "stable") and no file at all are not
  // damage: nothing is moved aside.
  for (const std::optional<std::string>& text : {std::optional<std::string>(R"({"channel":"nightly"})"),
                                                 std::optional<std::string>()}) {
    test::TempDir d;
    if (text) test::write_text(d / "settings.json", *text);
    test::TestApp t(d.path());
    ASSERT_TRUE(t.call("settings_set", json::parse(R"({"patch":{"gpu":false}})")).ok);
    // "nightly" reads as "stable", so that file is simply written over, and with no file there is
    // nothing to keep.
    EXPECT_FALSE(fs::exists(d / "settings.json.damaged")) << text.value_or("no file");
    EXPECT_EQ(test::read_text(d / "settings.json"), settings::file_text(make(true, "stable", false, false)));
  }
}

// A file that can't be moved aside is never written over: the change fails and the
// settings stay as they were.
TEST(SettingsSave, UnreadableFileThatCannotMoveAsideIsNotOverwritten) {
  test::TempDir d;
  const fs::path path = d / "settings.json";
  test::write_text(path, "{garbage");
  // Besides the settings, the load says whether a file was there that couldn't be read. The cell
  // is given that flag below, which is how save_to knows to move the file aside first.
  auto loaded = settings::load_settings(path);
  ASSERT_TRUE(loaded.unreadable);
  EXPECT_EQ(loaded.settings, kDefaults);
  SettingsCell cell(loaded.settings, loaded.unreadable);
  // A non-empty folder under the aside name: the rename onto it fails.
  fs::create_directories(d / "settings.json.damaged" / "x");
  SettingsPatch p;
  p.gpu = false;
  // Moving aside has to come before writing: once the new text were in place, the damaged one
  // would be gone.
  auto r = settings::save_to(cell, path, p);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("Couldn't read or write the app's files: ")) << r.error().text();
  EXPECT_EQ(test::read_text(path), "{garbage");
  EXPECT_EQ(cell.get(), kDefaults);
}

TEST(CaptureHidden, SetSavesAndReportsEachWindowItCannotHide) {
  test::TestApp t({}, false);
  // The windows exist before setup runs, so setup and the later commands have something to apply
  // the setting to.
  ASSERT_TRUE(t.shell().create_window({.label = "splash"}));
  ASSERT_TRUE(t.shell().create_window({.label = "main", .visible = false}));
  ASSERT_TRUE(lib::setup(t.app()));

  EXPECT_EQ(t.call("capture_hidden_get").value, false);
  // Captured around the command alone, so the lines looked for below come from this change and not
  // from the start.
  testing::internal::CaptureStderr();
  auto on = t.call("capture_hidden_set", json::parse(R"({"on":true})"));
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(on.ok) << on.error();
  // The command succeeds although neither window could be hidden: the choice is saved and
  // answered, and the failures only go to the log, one line for each window.
  EXPECT_EQ(on.value, true);
  EXPECT_NE(err.find("[privacy] could not change capture for main: "), std::string::npos) << err;
  EXPECT_NE(err.find("[privacy] could not change capture for splash: "), std::string::npos) << err;
  EXPECT_EQ(t.call("capture_hidden_get").value, true);
  EXPECT_EQ(settings::read_settings(t.data_dir() / "settings.json").captureHidden, true);

  // Turning it off when nothing could be hidden leaves nothing to undo: saved, no line.
  testing::internal::CaptureStderr();
  auto off = t.call("capture_hidden_set", json::parse(R"({"on":false})"));
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(off.value, false);
  EXPECT_EQ(err.find("[privacy]"), std::string::npos) << err;
  EXPECT_EQ(settings::read_settings(t.data_dir() / "settings.json").captureHidden, false);

  // The string "yes" isn't taken as true; the argument must be a boolean.
  auto bad = t.call("capture_hidden_set", json::parse(R"({"on":"yes"})"));
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.error(), "Invalid argument \"on\" for command \"capture_hidden_set\": expected a boolean, found a string.");
}

TEST(CaptureHidden, AppliedToTheWindowsAtStartOnlyWhenOn) {
  for (bool on : {false, true}) {
    test::TempDir d;
    // The off case writes false outright, so it shows that a stored false asks nothing of the
    // windows.
    test::write_text(d / "settings.json", on ? R"({"captureHidden":true})" : R"({"captureHidden":false})");
    test::TestApp t(d.path(), false);
    ASSERT_TRUE(t.shell().create_window({.label = "splash"}));
    ASSERT_TRUE(t.shell().create_window({.label = "main", .visible = false}));
    std::vector<std::string> asked;
    // Stands in for the real protection and notes each request, so window "main" with true becomes
    // "main:on". It has to be set before setup, which is where the requests are made, and it
    // reports success each time.
    settings::set_capture_protector(t.app(), [&](App&, const std::string& label, bool v) -> Status {
      asked.push_back(label + (v ? ":on" : ":off"));
      return {};
    });
    ASSERT_TRUE(lib::setup(t.app()));
    // The function refers to the local list, which is destroyed before the app because it was
    // declared later. Taking it out here keeps the app from calling it with a dead reference.
    settings::set_capture_protector(t.app(), nullptr);
    // "main" is asked first although "splash" was created first, so the order isn't that of
    // creation.
    if (on) EXPECT_EQ(asked, (std::vector<std::string>{"main:on", "splash:on"}));
    else EXPECT_TRUE(asked.empty());
  }
}

// ---- through the runner --------------------------------------------------------------

TEST(SettingsRunner, EndToEnd) {
  // Six commands go through one run: the settings are read, changed once, refused twice and read
  // again, so the last answer shows what the refusals left behind.
  test::TempDir d;
  auto data = d / "data";
  auto r = test::run_runner(
      {"--app-data", data.string(), "--virtual-clock"},
      {R"({"id":1,"cmd":"app_info","args":{}})", R"({"id":2,"cmd":"settings_get","args":{}})",
       R"({"id":3,"cmd":"settings_set","args":{"patch":{"channel":"beta","captureHidden":null}}})",
       R"({"id":4,"cmd":"settings_set","args":{"patch":{"channel":"Beta"}}})",
       R"({"id":5,"cmd":"settings_set","args":{"patch":{"gpu":1}}})", R"({"id":6,"cmd":"settings_get","args":{}})"});
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  auto a1 = r.answer(1);
  ASSERT_TRUE(a1);
  EXPECT_EQ(a1->at("result").at("platform"), "linux");
  EXPECT_EQ(a1->at("result").at("version"), TESSORAY_VERSION);
  auto a2 = r.answer(2);
  ASSERT_TRUE(a2);
  // The data folder holds no settings file yet, so the first read gives the defaults.
  EXPECT_EQ(a2->at("result"), json::parse(R"({"autoUpdate":true,"channel":"stable","gpu":true,"captureHidden":false})"));
  auto a3 = r.answer(3);
  ASSERT_TRUE(a3);
  EXPECT_EQ(a3->at("ok"), true);
  // The null for captureHidden in the same patch isn't an error and changes nothing.
  EXPECT_EQ(a3->at("result").at("channel"), "beta");
  auto a4 = r.answer(4);
  ASSERT_TRUE(a4);
  EXPECT_EQ(a4->at("ok"), false);
  EXPECT_EQ(a4->at("error"), "The update channel must be stable or beta.");
  auto a5 = r.answer(5);
  ASSERT_TRUE(a5);
  // For a number the message gives the value itself, "the integer 1", where a string is only named
  // by its kind.
  EXPECT_EQ(a5->at("error"),
            "Invalid argument \"patch\" for command \"settings_set\": the member \"gpu\" expected a boolean, found the "
            "integer 1.");
  auto a6 = r.answer(6);
  ASSERT_TRUE(a6);
  // Only the channel from command 3 has stuck; gpu is still true after the refused 1.
  EXPECT_EQ(a6->at("result"), json::parse(R"({"autoUpdate":true,"channel":"beta","gpu":true,"captureHidden":false})"));
  EXPECT_EQ(test::read_text(data / "settings.json"),
            "{\n  \"autoUpdate\": true,\n  \"channel\": \"beta\",\n  \"gpu\": true,\n  \"captureHidden\": false\n}");
}

// Eight threads make 25 saves each on one cell and one path, 200 in all. If writing the file and
// updating the cell weren't one step to other savers, the two could end with the settings of
// different threads.
TEST(SettingsSave, ConcurrentSavesLeaveFileAndMemoryAgreeing) {
  test::TempDir d;
  SettingsCell cell;
  const fs::path path = d / "settings.json";
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        SettingsPatch p;
        // The values vary by thread and round so that a mix-up shows: at round 0, thread 0 saves
        // gpu and autoUpdate on, thread 1 saves both off.
        p.gpu = (t + i) % 2 == 0;
        p.autoUpdate = t % 2 == 0;
        p.channel = i % 3 == 0 ? "beta" : "stable";
        // A failure here ends only the thread it happens in; the others go on and are still
        // joined.
        ASSERT_TRUE(settings::save_to(cell, path, p));
      }
    });
  // All writers must be done before the comparison. Which save comes last is left to chance, so
  // file and cell are compared with each other and not with fixed values.
  for (auto& th : threads) th.join();
  // Each save saw the one before and the last one written is the one kept in memory.
  EXPECT_EQ(settings::read_settings(path), cell.get());
  EXPECT_EQ(test::read_text(path), settings::file_text(cell.get()));
}
