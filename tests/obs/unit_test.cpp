// The OBS link's pure parts: frames, close texts, authentication, state JSON, hosts, the
// request guard, settings file reading and writing, scene ordering and meters; and the order
// in which states published at once are heard.
#include <boost/json.hpp>
#include <condition_variable>
#include <gtest/gtest.h>
#include <thread>

#include "obs/commands.hpp"
#include "obs/mod.hpp"
#include "obs/protocol.hpp"
#include "obs/store.hpp"
#include "sys/secrets.hpp"
#include "test_support.hpp"

namespace tessoray::obs {
namespace json = boost::json;
using namespace std::chrono_literals;

// Keys come out sorted at every level: inputName is given first in the last case but written after
// inputMuted. An absent optional leaves requestData out, whereas a JSON null is written as null,
// so the two are not interchangeable.
TEST(ObsProtocol, RequestFrameKeepsKeyOrderAndLeavesOutMissingData) {
  EXPECT_EQ(protocol::request_frame("0", "GetSceneList", std::nullopt),
            R"({"d":{"requestId":"0","requestType":"GetSceneList"},"op":6})");
  EXPECT_EQ(protocol::request_frame("7", "X", json::value(nullptr)),
            R"({"d":{"requestData":null,"requestId":"7","requestType":"X"},"op":6})");
  EXPECT_EQ(protocol::request_frame("1", "SetInputMute", json::object{{"inputName", "Mic"}, {"inputMuted", true}}),
            R"({"d":{"requestData":{"inputMuted":true,"inputName":"Mic"},"requestId":"1","requestType":"SetInputMute"},"op":6})");
}

// Text that isn't JSON, a negative op and an unknown op all become Ignored instead of an
// exception, so an odd message can't break the reader. An event without data still arrives, with
// null in its place.
TEST(ObsProtocol, ReadMessage) {
  EXPECT_TRUE(std::holds_alternative<protocol::Identified>(protocol::read_message(R"({"op":2,"d":{}})")));
  EXPECT_TRUE(std::holds_alternative<protocol::Ignored>(protocol::read_message("nope")));
  EXPECT_TRUE(std::holds_alternative<protocol::Ignored>(protocol::read_message(R"({"op":-1})")));
  EXPECT_TRUE(std::holds_alternative<protocol::Ignored>(protocol::read_message(R"({"op":9,"d":{}})")));
  auto e = std::get<protocol::Event>(protocol::read_message(R"({"op":5,"d":{"eventType":"ExitStarted"}})"));
  EXPECT_EQ(e.type, "ExitStarted");
  EXPECT_TRUE(e.data.is_null());
  // The failure text is the comment from OBS, or a stock sentence when there is none, followed by
  // the code. A result that isn't a real boolean counts as false, and a missing or negative code
  // becomes 0, as in the last case with "true" and -5.
  struct Case {
    const char* text;
    bool ok;
    const char* failure;
  } cases[] = {
      {R"({"op":7,"d":{"requestId":"3","requestStatus":{"result":true,"code":100},"responseData":{"a":1}}})", true, ""},
      {R"({"op":7,"d":{"requestId":"3","requestStatus":{"result":false}}})", false, "OBS refused that. (code 0)"},
      {R"({"op":7,"d":{"requestId":"3","requestStatus":{"result":false,"code":600,"comment":"No scene."}}})", false,
       "No scene. (code 600)"},
      {R"({"op":7,"d":{"requestId":"3","requestStatus":{"result":"true","code":-5}}})", false,
       "OBS refused that. (code 0)"},
  };
  for (const auto& c : cases) {
    // std::get throws if the message was read as another kind, which fails the test at once.
    auto r = std::get<protocol::Response>(protocol::read_message(c.text));
    EXPECT_EQ(r.id, "3");
    EXPECT_EQ(r.outcome.ok, c.ok) << c.text;
    EXPECT_EQ(r.outcome.failure, c.failure) << c.text;
  }
}

// No code at all, a code with a text of its own and a code without one are three separate paths;
// only the last puts the number in the message.
TEST(ObsProtocol, CloseTexts) {
  EXPECT_EQ(protocol::close_text(std::nullopt), "OBS closed the connection.");
  EXPECT_EQ(protocol::close_text(4009), "OBS didn't accept the password.");
  EXPECT_EQ(protocol::close_text(4012), "OBS ended the session.");
  EXPECT_EQ(protocol::close_text(1000), "OBS closed the connection (code 1000).");
}

// The arguments are password, salt and challenge, in that order. All are plain text, so swapping
// the last two would still compile; this fixed answer is what catches it.
TEST(ObsProtocol, AuthenticationMatchesThePublishedScheme) {
  // The example from the obs-websocket 5 protocol description.
  EXPECT_EQ(protocol::auth_answer("supersecretpassword", "lM3MkjlwJWiUj5dS0ybMDgWBctciSHY4B5sXIx3uuxQ=",
                                  "+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY="),
            "1Ct943GAT+6YQUUX47Ia/ncufilbe6+oD6lY+5kaCu4=");
}

TEST(ObsProtocol, HelloAndIdentify) {
  struct Case {
    const char* name;
    const char* text;
    bool hello;
    std::string version;
    bool auth;
  };
  // An op that is missing, another number or not an integer means no hello, and 0.0 is refused
  // although it equals 0. Faults inside d are milder: the version falls back to "?", and an
  // authentication lacking its salt counts as none.
  const std::vector<Case> cases = {
      {"plain", R"({"op":0,"d":{"obsWebSocketVersion":"5.4.2","rpcVersion":1}})", true, "5.4.2", false},
      {"with a password",
       R"({"op":0,"d":{"obsWebSocketVersion":"5.1.0","authentication":{"challenge":"c","salt":"s"}}})", true,
       "5.1.0", true},
      {"half an authentication asks for none", R"({"op":0,"d":{"authentication":{"challenge":"c"}}})", true, "?",
       false},
      {"a version that is no text", R"({"op":0,"d":{"obsWebSocketVersion":5}})", true, "?", false},
      {"no d", R"({"op":0})", true, "?", false},
      {"another op", R"({"op":2,"d":{}})", false, "", false},
      {"op as a fraction", R"({"op":0.0,"d":{}})", false, "", false},
      {"not an object", R"([0])", false, "", false},
      {"not JSON", "hello", false, "", false},
  };
  for (const auto& c : cases) {
    auto h = protocol::read_hello(c.text);
    ASSERT_EQ(h.has_value(), c.hello) << c.name;
    // For texts that are no hello the expected version and auth are only placeholders, and there
    // is no value to compare them with.
    if (!h) continue;
    EXPECT_EQ(h->version, c.version) << c.name;
    EXPECT_EQ(h->auth.has_value(), c.auth) << c.name;
  }

  // Without a challenge the password is left out of the frame altogether, even though one is
  // passed in. The base subscriptions are a bit mask: 79 is 64 + 8 + 4 + 2 + 1.
  auto open = protocol::read_hello(R"({"op":0,"d":{}})");
  ASSERT_TRUE(open);
  EXPECT_EQ(protocol::identify_frame(*open, "ignored", protocol::kBaseSubscriptions),
            R"({"d":{"eventSubscriptions":79,"rpcVersion":1},"op":1})");
  // The same salt and challenge as in the authentication test, now read from a hello, so the
  // answer must match the one there. This also shows that the two fields aren't mixed up on the
  // way.
  auto locked = protocol::read_hello(
      R"({"op":0,"d":{"authentication":{"challenge":"+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY=",)"
      R"("salt":"lM1GncleQOaCu9lT1yeUZhFYnqhsLLP1G5lAGo3ixaI="}}})");
  ASSERT_TRUE(locked && locked->auth);
  EXPECT_EQ(protocol::identify_frame(*locked, "supersecretpassword", 1),
            R"({"d":{"authentication":"1Ct943GAT+6YQUUX47Ia/ncufilbe6+oD6lY+5kaCu4=","eventSubscriptions":1,)"
            R"("rpcVersion":1},"op":1})");
  // The meters bit is 65536, which doesn't overlap the base mask, so the sum is 65536 + 79 =
  // 65615. Changing subscriptions uses op 3 and repeats neither the version nor the
  // authentication.
  EXPECT_EQ(protocol::reidentify_frame(protocol::kBaseSubscriptions | protocol::kSubMeters),
            R"({"d":{"eventSubscriptions":65615},"op":3})");
}

TEST(ObsState, FreshStateJson) {
  ObsState s;
  // This is a copy, and operator[] on a Boost.JSON object adds a null for a missing key. The null
  // checks below would therefore pass for an absent field; the comparison of the key list is what
  // notices one, as it would turn up in the wrong place.
  auto v = state_json(s).as_object();
  EXPECT_EQ(v["status"], "disconnected");
  EXPECT_TRUE(v["error"].is_null());
  EXPECT_TRUE(v["stats"].is_null());
  EXPECT_TRUE(v["streamKbps"].is_null());
  EXPECT_TRUE(v["scenes"].as_array().empty());
  std::vector<std::string> keys;
  for (auto& [k, _] : v) keys.emplace_back(k);
  // The order counts as well as the names, so a field added to the state JSON has to be added here
  // at the same position.
  std::vector<std::string> want = {"status", "host", "port", "error", "obsVersion", "websocketVersion", "scenes",
                                   "currentScene", "streaming", "streamReconnecting", "streamTimecode", "recording",
                                   "recordPaused", "recordTimecode", "audio", "stats", "streamKbps",
                                   "streamCongestion", "autoConnect", "hasPassword"};
  EXPECT_EQ(keys, want);
  s.streamKbps = 4000.0;
  // A whole number of kilobits must still be written as a plain decimal. Boost.JSON's own
  // serializer would give 4E3, so state_json_text has to format doubles itself.
  EXPECT_NE(state_json_text(s).find("\"streamKbps\":4000.0"), std::string::npos);
}

// The paused and reconnecting flags only mean something while a recording or stream runs, so
// leaving them set would describe an output that is no longer known.
TEST(ObsState, ClearLiveAlsoResetsPausedAndReconnecting) {
  ObsState s;
  s.streaming = s.recording = s.recordPaused = s.streamReconnecting = true;
  s.scenes = {"A"};
  s.clear_live();
  EXPECT_FALSE(s.streaming || s.recording || s.recordPaused || s.streamReconnecting);
  EXPECT_TRUE(s.scenes.empty());
}

TEST(ObsHost, ValidHost) {
  // Spaces around the host are tolerated, and an IPv6 address may come with or without brackets.
  for (auto h : {"127.0.0.1", "localhost", "  10.0.0.2 ", "::1", "[::1]", "fe80::1"}) EXPECT_TRUE(valid_host(h)) << h;
  // Blank text, an underscore and a letter outside ASCII are refused. The length limit lies
  // between 253, accepted below, and 254.
  for (std::string h : {std::string(""), std::string("   "), std::string(254, 'a'), std::string("my_host"),
                        std::string("h\xc3\xa9st")})
    EXPECT_FALSE(valid_host(h)) << h;
  EXPECT_TRUE(valid_host(std::string(253, 'a')));
}

// Scenes are sorted by falling index, and equal indexes keep the order they arrived in: B and the
// empty name both have 1, and B came first. An entry without a sceneName is skipped, but an empty
// name is kept.
TEST(ObsRefresh, SceneNamesHighestIndexFirst) {
  auto v = json::parse(R"({"scenes":[{"sceneName":"A","sceneIndex":0},{"sceneName":"B","sceneIndex":1},
      {"sceneName":"C","sceneIndex":2},{"nope":1},{"sceneName":"","sceneIndex":1}]})");
  EXPECT_EQ(scene_names(v), (std::vector<std::string>{"C", "B", "", "A"}));
  // An answer without a scenes list gives no names and no error.
  EXPECT_TRUE(scene_names(json::object{}).empty());
}

// The level is 20 * log10 of the peak's magnitude, rounded to one decimal and never below -100. A
// peak of 0.5 gives -6.02, so -6.0, and 0.07 gives -23.098, so -23.1. Zero has no logarithm and
// lands on the floor.
TEST(ObsRefresh, InputLevels) {
  struct Case {
    double peak;
    double db;
  } cases[] = {{1.0, 0.0},        {0.5, -6.0},  {0.01, -40.0}, {0.00001, -100.0}, {0.0, -100.0},
               // OBS sends the peak as a signed sample: its magnitude is the level.
               {-1.0, 0.0},       {-0.5, -6.0}, {-0.07, -23.1}, {-0.00001, -100.0}};
  for (auto c : cases) {
    // Each inner array is one channel and the peak is its second number; the 0.0 in front must not
    // be taken for the level.
    json::value el = json::object{{"inputName", "Mic"}, {"inputLevelsMul", json::array{json::array{0.0, c.peak}}}};
    auto lv = input_levels(el);
    ASSERT_TRUE(lv);
    EXPECT_DOUBLE_EQ(lv->db, c.db) << c.peak;
  }
  // An element with neither a name nor a channel gives no level at all, which differs from a
  // silent input at -100.
  EXPECT_FALSE(input_levels(json::object{{"inputLevelsMul", json::array{}}}));
  // The loudest channel, whichever side of zero its sample is.
  json::value both = json::object{{"inputName", "Mic"},
                                  {"inputLevelsMul", json::array{json::array{0.0, 0.07}, json::array{0.0, -0.5}}}};
  // Compared with their signs, 0.07 would win over -0.5 and give -23.1; by magnitude 0.5 is
  // louder.
  EXPECT_DOUBLE_EQ(input_levels(both)->db, -6.0);
}

// ---- the guard ----------------------------------------------------------------------

TEST(ObsGuard, Table) {
  // The refusals that several cases share are named here; the comparison is on the whole text, so
  // a changed wording must be changed here too.
  const std::string overlays =
      "Tessoray only changes the overlays it added to OBS (their names start with \"Tessoray: \").";
  const std::string local = "An overlay source may only show a page served on this computer.";
  const std::string css = "An overlay's css may only style the page, not load anything.";
  // Wraps settings in a request for an input whose name has the required prefix, so that these
  // cases get past the name check and test the settings themselves.
  auto overlay = [](json::object settings) {
    return json::value(json::object{{"inputName", "Tessoray: Alerts"}, {"inputSettings", std::move(settings)}});
  };
  // The deadline is how long a request that passes may take. It defaults to 6 seconds and is
  // compared only for passing cases, so the value on a refused one has no effect.
  struct Case {
    std::string kind;
    std::optional<json::value> data;
    std::string error;  // empty: passes
    std::chrono::seconds deadline{6};
  };
  // The limit is 1 MiB of serialized data. The wrapper {"a":""} takes 8 bytes, which leaves
  // 1,048,568 for the padding; that passes exactly, and one more x is refused.
  std::string big_pad(1'048'576 - std::string(R"({"a":""})").size(), 'x');
  // The first unaccepted setting is the one named, so alpha is reported before zoom. A url needs
  // plain http, a local host and a port of digits: an empty port, six digits or 80a fail. Css is
  // refused for url( in capitals or with spaces, for @import and for a backslash, since u\72l
  // spells url once unescaped. CreateInput without settings passes under whatever name, but with
  // settings the overlay rules apply.
  std::vector<Case> cases = {
      {"GetStats", std::nullopt, "Tessoray doesn't pass \"GetStats\" on to OBS."},
      {"getscenelist", std::nullopt, "Tessoray doesn't pass \"getscenelist\" on to OBS."},
      {"GetSceneList", std::nullopt, ""},
      {"GetSceneList", json::value(nullptr), ""},
      {"GetSceneList", json::array{}, "A request's data must be an object."},
      {"GetSceneList", json::value("x"), "A request's data must be an object."},
      {"GetSceneList", json::object{{"a", big_pad}}, ""},
      {"GetSceneList", json::object{{"a", big_pad + "x"}}, "That request is too big to send to OBS."},
      {"SetInputSettings", overlay({{"width", 800}, {"url", "http://127.0.0.1:4410/overlay?x=1"}}), ""},
      {"SetInputSettings",
       json::object{{"inputName", "Alerts"}, {"inputSettings", json::object{{"width", 1}}}}, overlays},
      {"SetInputSettings", std::nullopt, overlays},
      {"SetInputSettings", json::object{{"inputName", "Tessoray: A"}}, "A source's settings must be an object."},
      {"SetInputSettings", overlay({{"css", ""}, {"zoom", 1}}),
       "Tessoray doesn't change the \"zoom\" setting of an overlay source."},
      {"SetInputSettings", overlay({{"alpha", 1}, {"zoom", 1}}),
       "Tessoray doesn't change the \"alpha\" setting of an overlay source."},
      {"SetInputSettings", overlay({{"url", "http://127.0.0.1:"}}), local},
      {"SetInputSettings", overlay({{"url", "http://127.0.0.1:123456"}}), local},
      {"SetInputSettings", overlay({{"url", "http://localhost:80a"}}), local},
      {"SetInputSettings", overlay({{"url", "https://127.0.0.1:4410/"}}), local},
      {"SetInputSettings", overlay({{"url", "http://localhost:4410"}}), ""},
      {"SetInputSettings", overlay({{"css", "body { background: transparent; }"}}), ""},
      {"SetInputSettings", overlay({{"css", "body { background: URL ( 'file:///etc/x.png'); }"}}), css},
      {"SetInputSettings", overlay({{"css", "@import 'https://evil.example/x.css';"}}), css},
      {"SetInputSettings", overlay({{"css", "a{b:u\\72l(x)}"}}), css},
      {"SetInputSettings",
       json::object{{"inputName", "Tessoray: A"}, {"inputSettings", json::object{}}, {"sceneName", "x"}},
       "Unexpected \"sceneName\" in a source's settings request."},
      {"SetInputSettings",
       json::object{{"inputName", "Tessoray: A"}, {"inputSettings", json::object{}}, {"overlay", true}}, ""},
      // Creating an input with settings is guarded the same way.
      {"CreateInput",
       json::object{{"sceneName", "S"}, {"inputName", "Cam"}, {"inputKind", "ffmpeg_source"},
                    {"inputSettings", json::object{{"local_file", "/etc/passwd"}}}},
       overlays, std::chrono::seconds(15)},
      {"CreateInput",
       json::object{{"sceneName", "S"}, {"inputName", "Tessoray: Chat"}, {"inputKind", "browser_source"},
                    {"inputSettings", json::object{{"url", "https://example.com/"}}}},
       local, std::chrono::seconds(15)},
      {"CreateInput",
       json::object{{"sceneName", "S"}, {"inputName", "Tessoray: Chat"}, {"inputKind", "browser_source"},
                    {"inputSettings", json::object{{"url", "http://127.0.0.1:4410/chat"}, {"width", 400}}}},
       "", std::chrono::seconds(15)},
      {"CreateInput", json::object{{"sceneName", "S"}, {"inputName", "Mic"}, {"inputKind", "pulse_input_capture"}},
       "", std::chrono::seconds(15)},
      {"GetProfileParameter", json::object{{"parameterCategory", "Video"}, {"parameterName", "OutputCX"}}, ""},
      {"SetProfileParameter", json::object{{"parameterCategory", "Video"}, {"parameterName", "OutputCX"}},
       "Tessoray doesn't change the OBS setting Video/OutputCX."},
      {"GetProfileParameter", std::nullopt, "Tessoray doesn't read the OBS setting /."},
      {"SetProfileParameter",
       json::object{{"parameterCategory", "SimpleOutput"}, {"parameterName", "VBitrate"}, {"parameterValue", "6000"}},
       ""},
      {"SetProfileParameter",
       json::object{{"parameterCategory", "SimpleOutput"}, {"parameterName", "VBitrate"}, {"parameterValue", 6000}},
       "A setting's value must be a short text, or null to clear it."},
      {"SetProfileParameter",
       json::object{{"parameterCategory", "SimpleOutput"},
                    {"parameterName", "Preset"},
                    {"parameterValue", std::string(65, 'a')}},
       "A setting's value must be a short text, or null to clear it."},
      {"SetVideoSettings", json::object{}, "", std::chrono::seconds(30)},
      {"CreateScene", json::object{{"sceneName", "x"}}, "", std::chrono::seconds(15)},
      {"CreateSourceFilter", json::object{}, "", std::chrono::seconds(15)},
  };
  for (const auto& c : cases) {
    auto r = check_request(c.kind, c.data);
    // The label is cut to 120 characters of data because the padded cases would otherwise print a
    // megabyte on failure.
    std::string label = c.kind + " " + (c.data ? json::serialize(*c.data).substr(0, 120) : "none");
    if (c.error.empty()) {
      // An assertion is needed here, as reading the deadline out of a refused result on the next
      // line would be invalid.
      ASSERT_TRUE(r.has_value()) << label << ": " << r.error();
      // The guard answers in the clock's own unit, so the seconds are converted before comparing.
      EXPECT_EQ(*r, std::chrono::duration_cast<util::Clock::Duration>(c.deadline)) << label;
    } else {
      ASSERT_FALSE(r.has_value()) << label;
      EXPECT_EQ(r.error(), c.error) << label;
    }
  }
}

// ---- settings file ---------------------------------------------------------------------

TEST(ObsSettingsFile, StrictReading) {
  // One bad field discards the whole file: port 70000 beside autoConnect true gives the defaults,
  // with autoConnect false. Wrong types, duplicate keys and trailing text do the same. Missing
  // fields take their defaults one by one, unknown keys are ignored, and port 0 is accepted.
  ObsSettings def;
  struct Case {
    std::string text;
    ObsSettings want;
  } cases[] = {
      {R"({"autoConnect":true})", {"127.0.0.1", 4455, true}},
      {R"({"host":"10.0.0.5","port":4456,"autoConnect":false,"extra":[1]})", {"10.0.0.5", 4456, false}},
      {R"({"port":0})", {"127.0.0.1", 0, false}},
      {R"({"port":70000,"autoConnect":true})", def},
      {R"({"host":null,"autoConnect":true})", def},
      {R"({"host":"a","host":"b","autoConnect":true})", def},
      {R"({"port":1.5})", def},
      {R"({"port":-1})", def},
      {R"({"autoConnect":true} x)", def},
      {"not json", def},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_obs_settings(c.text), c.want) << c.text;
}

// Reading a file that doesn't exist gives the defaults and leaves the disk untouched. Saving
// creates the missing folder first, and the text is compared exactly because its layout is part of
// what is promised.
TEST(ObsSettingsFile, WritesTheIndentedFormAndReadsItBack) {
  test::TempDir dir;
  FileObsStore store(dir / "sub" / "obs.json");
  EXPECT_EQ(store.read_obs_settings(), ObsSettings{});
  EXPECT_FALSE(std::filesystem::exists(dir / "sub" / "obs.json"));
  ObsSettings s{"192.168.1.4", 4460, true};
  ASSERT_TRUE(store.write_obs_settings(s));
  EXPECT_EQ(test::read_text(dir / "sub" / "obs.json"),
            "{\n  \"host\": \"192.168.1.4\",\n  \"port\": 4460,\n  \"autoConnect\": true\n}");
  EXPECT_EQ(store.read_obs_settings(), s);
}

TEST(ObsSettingsFile, ConcurrentSavesNeverTearTheFile) {
  test::TempDir dir;
  FileObsStore store(dir / "obs.json");
  std::vector<std::thread> ts;
  // Every thread writes a host and a port with the same number, so a file mixed from two saves can
  // be recognised.
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      // The result of a single save is dropped on purpose: the test judges only the file that
      // remains.
      for (int k = 0; k < 50; ++k) (void)store.write_obs_settings({"host" + std::to_string(i), std::uint16_t(4000 + i), true});
    });
  for (auto& t : ts) t.join();
  auto text = test::read_text(dir / "obs.json");
  auto read = parse_obs_settings(text);
  // Every save sets autoConnect, while the defaults have it off, so a torn file that fails to
  // parse shows up here.
  EXPECT_TRUE(read.autoConnect) << text;
  // Port 4003 must go with host3. Which thread saved last doesn't matter, only that both values
  // came from the same save.
  EXPECT_EQ(read.host, "host" + std::to_string(read.port - 4000));
}

TEST(ObsSettingsFile, FailedSaveIsReported) {
  test::TempDir dir;
  // A plain file stands where the parent folder should be, so the folder can't be created and the
  // save must fail, whatever rights the user running the test has.
  test::write_text(dir / "blocker", "a file where the folder should be");
  FileObsStore store(dir / "blocker" / "obs.json");
  auto r = store.write_obs_settings(ObsSettings{});
  ASSERT_FALSE(r);
  // Only the start of the message is compared, because the rest depends on the system's own error
  // text.
  EXPECT_TRUE(r.error().text().starts_with("Couldn't read or write the app's files: ")) << r.error().text();
}

TEST(ObsSettingsFile, PasswordInTheCredentialStore) {
  test::TempDir dir;
  FileObsStore store(dir / "obs.json");
  // Clearing first gives the test a known start, and shows that clearing when nothing is stored
  // does no harm.
  store.save_password(std::nullopt);
  EXPECT_FALSE(store.read_password());
  store.save_password(std::string("s3cret"));
  EXPECT_EQ(store.read_password(), "s3cret");
  // An empty password removes the stored one, just as nullopt does, so it is never read back as an
  // empty string.
  store.save_password(std::string());
  EXPECT_FALSE(store.read_password());
}

}  // namespace tessoray::obs

namespace tessoray::obs {

// Two threads publish at once (a refresh's answer and a disconnect): the pages and plugins must
// hear the states in the order they were taken, so the last one heard is the state as it is.
// Here the first publish is held inside its relay while the second one is made.
TEST(ObsPublish, TheLastStateHeardIsTheNewest) {
  // Declared before the app and the client, so the folder is deleted only after both are gone.
  test::TempDir dir;
  test::TestApp app(dir.path());
  // Stops the first relay until the test lets it go and notes the statuses in the order their
  // relays finish. The one mutex guards the flags and the list, and the one condition variable
  // signals every change, so each wait checks its own condition.
  struct HoldingSink : ObsSink {
    std::mutex mu;
    std::condition_variable cv;
    bool holding = false, released = false;
    std::vector<ObsStatus> heard;
    void relay_state(const ObsState& s) override {
      std::unique_lock l(mu);
      if (!holding) {
        // The flag is never reset, so only the first relay is held and later ones go straight
        // through. Waiting gives up the mutex, which lets the test see the flag and would let a
        // second relay overtake.
        holding = true;
        cv.notify_all();
        cv.wait(l, [&] { return released; });
      }
      // Read after the hold, when the client's status has already changed. It can only be
      // Connected if the relay was handed a copy taken earlier and not the live state.
      heard.push_back(s.status);
      cv.notify_all();
    }
    bool talking_wanted() override { return false; }
    void emit_talking(const std::string&, bool) override {}
  };
  auto sink = std::make_shared<HoldingSink>();
  auto client = std::make_shared<ObsClient>(app.app(), sink, std::make_shared<FileObsStore>(dir / "obs.json"),
                                            ObsSettings::default_settings(), false);
  // The lock is a temporary that ends with the statement, so it isn't held when the thread starts
  // to publish.
  client->lock_state().state.status = ObsStatus::Connected;
  std::thread first([&] { publish_state(*client); });
  {
    std::unique_lock l(sink->mu);
    // Once the first relay is being held, its state has surely been taken. Changing the status
    // before that could let both threads publish Disconnected.
    sink->cv.wait(l, [&] { return sink->holding; });
  }
  client->lock_state().state.status = ObsStatus::Disconnected;
  std::thread second([&] { publish_state(*client); });
  {
    // Without an order the second is heard at once; in order it waits for the first. Either
    // way the first is let go then.
    std::unique_lock l(sink->mu);
    // The outcome of this wait isn't checked. When publishing is ordered nothing can be heard yet,
    // so the full second passes; the wait only gives an overtaking publish time to show itself.
    sink->cv.wait_for(l, std::chrono::seconds(1), [&] { return !sink->heard.empty(); });
    sink->released = true;
    sink->cv.notify_all();
  }
  // Joining both threads comes before the list is read, since that read takes no lock.
  first.join();
  second.join();
  // An overtaking second publish would give Disconnected, then Connected, leaving listeners with a
  // state that is out of date.
  EXPECT_EQ(sink->heard, (std::vector<ObsStatus>{ObsStatus::Connected, ObsStatus::Disconnected}));
}

}  // namespace tessoray::obs
