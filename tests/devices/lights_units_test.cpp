// The parts of the lights that need no device: colour units, addresses, kinds, the lights
// file, the remembered changes, Govee messages, a bridge's error answers and selection.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "devices/lights/lights.hpp"
#include "test_support.hpp"

namespace json = boost::json;
namespace tessoray {
namespace {
using namespace devices::lights;

// Checks the lights' conversions, parsers and bookkeeping without any device. Most tests are
// tables that set an input beside its exact result and loop over the rows, so a new rule or edge
// case is usually one more row. The tests of remembered changes and of selection build a
// LightManager of their own on a virtual clock, so nothing carries over between tests. Several
// limits fixed here, such as rounding, clamps and default ports, also decide the bodies and
// addresses the drivers use.
TEST(LightColours, HsvMatchesTheVectorsAndAnIndependentConversion) {
  struct Case {
    Rgb in;
    Hsv out;
  };
  // Hue is in whole degrees, saturation and value in whole percent, each rounded. For 145, 70, 255
  // the spread is 185, so hue is 60 * (4 + 75 / 185) = 264.3, giving 264, and saturation is 185 /
  // 255 = 72.5 percent, giving 73. Greys have no spread to divide by, so their hue and saturation
  // are 0. For 255, 0, 1 the hue is 359.76.
  const Case cases[] = {
      {{255, 0, 0}, {0, 100, 100}},     {{0, 255, 0}, {120, 100, 100}},  {{0, 0, 255}, {240, 100, 100}},
      {{255, 255, 255}, {0, 0, 100}},   {{0, 0, 0}, {0, 0, 0}},          {{128, 64, 0}, {30, 100, 50}},
      {{145, 70, 255}, {264, 73, 100}},
      // Python's colorsys: (30.1, 100, 100), (164.2, 95, 78.4), (60, 50, 78.4).
      {{255, 128, 0}, {30, 100, 100}},  {{10, 200, 150}, {164, 95, 78}}, {{200, 200, 100}, {60, 50, 78}},
      // A hue just under 360 rounds up to 360 and wraps to 0.
      {{255, 0, 1}, {0, 100, 100}},
  };
  for (const auto& c : cases) {
    // The int casts make a failure print numbers: a std::uint8_t would be streamed as a character.
    EXPECT_EQ(rgb_to_hsv(c.in[0], c.in[1], c.in[2]), c.out) << int(c.in[0]) << "," << int(c.in[1]) << "," << int(c.in[2]);
  }
}

TEST(LightColours, XyFollowsTheWideGamutMatrix) {
  struct Case {
    Rgb in;
    double x, y;
  };
  // White and mid grey share one point, because brightness cancels out when X and Y are divided by
  // the sum X + Y + Z. For black that sum is 0, so it gets a fixed white point, 0.3127 and 0.329,
  // in place of a division by zero.
  const Case cases[] = {
      {{255, 0, 0}, 0.7006, 0.2993},     {{0, 255, 0}, 0.1724, 0.7468},   {{0, 0, 255}, 0.1355, 0.0399},
      {{255, 255, 255}, 0.3227, 0.329},  {{0, 0, 0}, 0.3127, 0.329},      {{255, 128, 0}, 0.6112, 0.375},
      {{10, 200, 150}, 0.1589, 0.4539},  {{128, 128, 128}, 0.3227, 0.329},
  };
  for (const auto& c : cases) {
    auto [x, y] = rgb_to_xy(c.in[0], c.in[1], c.in[2]);
    // Such a tight comparison passes only because the function itself rounds to four decimals.
    EXPECT_DOUBLE_EQ(x, c.x) << int(c.in[0]) << "," << int(c.in[1]) << "," << int(c.in[2]);
    EXPECT_DOUBLE_EQ(y, c.y);
  }
}

TEST(LightColours, MiredsAndBridgeBrightness) {
  // A million divided by the kelvins, rounded to the nearest: 6500 gives 153.8, so 154. Zero can't
  // be divided by, and 1 K would give 1,000,000, too large for 16 bits, so both end at 65535.
  const std::pair<std::uint16_t, std::uint16_t> mireds[] = {{0, 65535},   {1, 65535}, {2000, 500}, {2700, 370},
                                                            {4000, 250},  {6500, 154}, {7000, 143}, {10000, 100}};
  for (auto [k, m] : mireds) EXPECT_EQ(kelvin_to_mireds(k), m) << k;
  // Percent times 2.54, rounded and held to 1 to 254: 1 gives 2.54, so 3, and 99 gives 251.46, so
  // 251. Zero is raised to 1, and anything above 100 percent counts as 254.
  const std::pair<int, int> bri[] = {{0, 1}, {1, 3}, {50, 127}, {99, 251}, {100, 254}, {255, 254}};
  for (auto [p, b] : bri) EXPECT_EQ(hue_bri(std::uint8_t(p)), b) << p;
}

TEST(LightAddresses, ReadWithTheKindsDefaultPortOrRefused) {
  struct Case {
    std::string text;
    LightKind kind;
    std::optional<std::string> endpoint;
  };
  const Case cases[] = {
      {"192.168.1.20", LightKind::Elgato, "192.168.1.20:9123"},
      {"192.168.1.20", LightKind::Hue, "192.168.1.20:80"},
      {"192.168.1.20", LightKind::Nanoleaf, "192.168.1.20:16021"},
      {"192.168.1.20", LightKind::Govee, "192.168.1.20:4003"},
      {"192.168.1.20:9124", LightKind::Elgato, "192.168.1.20:9124"},
      {"192.168.1.20:+80", LightKind::Hue, "192.168.1.20:80"},
      {"  10.0.0.7\t", LightKind::Hue, "10.0.0.7:80"},
      {"172.31.255.1", LightKind::Hue, "172.31.255.1:80"},
      {"169.254.3.3:1", LightKind::Hue, "169.254.3.3:1"},
      {"127.0.0.9:65535", LightKind::Hue, "127.0.0.9:65535"},
      {"0.0.0.0", LightKind::Hue, std::nullopt},
      {"192.168.1.20:", LightKind::Hue, std::nullopt},
      {"192.168.1.20:+", LightKind::Hue, std::nullopt},
      {"192.168.1.20:0", LightKind::Hue, std::nullopt},
      {"192.168.1.20:-1", LightKind::Hue, std::nullopt},
      {"192.168.1.20:70000", LightKind::Hue, std::nullopt},
      {"192.168.1.20:8 0", LightKind::Hue, std::nullopt},
      {"192.168.01.20", LightKind::Hue, std::nullopt},
      {"192.168.1.256", LightKind::Hue, std::nullopt},
      {"192.168.1", LightKind::Hue, std::nullopt},
      {"192.168.1.20.5", LightKind::Hue, std::nullopt},
      {"203.0.113.5", LightKind::Hue, std::nullopt},
      {"172.32.0.1", LightKind::Hue, std::nullopt},
      {"hue.local", LightKind::Hue, std::nullopt},
      {"[fe80::1]:80", LightKind::Hue, std::nullopt},
      {"", LightKind::Hue, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_address(c.text, c.kind);
    if (c.endpoint) {
      ASSERT_TRUE(r) << c.text;
      // text() writes the port out even when it came from the kind's default.
      EXPECT_EQ(r->text(), *c.endpoint) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), "That isn't an address on your network (like 192.168.1.20).");
    }
  }
}

TEST(LightKinds, TypedNamesAndFileNames) {
  // What a person types is trimmed and compared without regard to case, and Hue also goes by
  // "philips hue". The space counts, so "philipshue" isn't known.
  EXPECT_EQ(parse_kind("  Philips HUE \n"), LightKind::Hue);
  EXPECT_EQ(parse_kind("hue"), LightKind::Hue);
  EXPECT_EQ(parse_kind("ELGATO"), LightKind::Elgato);
  EXPECT_EQ(parse_kind("nanoleaf"), LightKind::Nanoleaf);
  EXPECT_EQ(parse_kind("Govee"), LightKind::Govee);
  EXPECT_EQ(parse_kind("lifx"), std::nullopt);
  EXPECT_EQ(parse_kind("philipshue"), std::nullopt);
  // The file reader is strict.
  EXPECT_EQ(kind_from_name("Hue"), std::nullopt);
  EXPECT_EQ(kind_from_name("philips hue"), std::nullopt);
  // The file's names are the short lower-case ones, so the label below, "Philips Hue", could not
  // be read back from a file.
  EXPECT_EQ(kind_from_name("govee"), LightKind::Govee);
  EXPECT_EQ(kind_label(LightKind::Hue), "Philips Hue");
}

TEST(LightsFile, ExactBytesAndWhatTheReaderKeeps) {
  std::vector<Light> lights = {{"hue-0a1b2c3d", LightKind::Hue, "Bridge", "192.168.1.2", true},
                               {"elgato-00ff00ff", LightKind::Elgato, "Desk \"key\"", "192.168.1.3:9124", false}};
  // Pins the indent of two spaces, the order of the members, the escaped quotes and the missing
  // newline at the end.
  EXPECT_EQ(saved_text(lights),
            "{\n  \"lights\": [\n    {\n      \"id\": \"hue-0a1b2c3d\",\n      \"kind\": \"hue\",\n      \"name\": "
            "\"Bridge\",\n      \"address\": \"192.168.1.2\",\n      \"color\": true\n    },\n    {\n      \"id\": "
            "\"elgato-00ff00ff\",\n      \"kind\": \"elgato\",\n      \"name\": \"Desk \\\"key\\\"\",\n      "
            "\"address\": \"192.168.1.3:9124\",\n      \"color\": false\n    }\n  ]\n}");
  // An empty list stays on one line.
  EXPECT_EQ(saved_text({}), "{\n  \"lights\": []\n}");
  auto back = read_saved(saved_text(lights));
  EXPECT_EQ(back.lights, lights);
  EXPECT_FALSE(back.damaged);

  // One malformed light is skipped alone; the others are kept.
  auto one_bad = read_saved(R"({"lights":[
      {"id":"a","kind":"hue","name":"A","address":"10.0.0.1","color":true},
      {"id":"b","kind":"hue","name":"B","address":"10.0.0.2","color":"yes"},
      {"id":"c","kind":"Hue","name":"C","address":"10.0.0.3","color":true},
      {"id":"d","kind":"philips hue","name":"D","address":"10.0.0.4","color":true},
      {"id":"e","kind":"govee","name":"E","address":"10.0.0.5"},
      {"id":"f","kind":"govee","name":"F","address":"10.0.0.6","color":false,"extra":1}]})");
  // Kept are "a" and "f", whose extra member is ignored. Skipped are "b" for a colour flag that is
  // text, "c" for its capital letter, "d" for the typed form of the kind and "e" for having no
  // colour flag.
  ASSERT_EQ(one_bad.lights.size(), 2u);
  EXPECT_EQ(one_bad.lights[0].id, "a");
  EXPECT_EQ(one_bad.lights[1].id, "f");
  EXPECT_EQ(one_bad.skipped, 4u);
  // Skipped entries don't make the file damaged: that is kept for text with no usable list at all.
  EXPECT_FALSE(one_bad.damaged);

  // In turn: empty text, JSON cut short, a root that is an array, "lights" that isn't an array, no
  // "lights", and text left over after a complete object.
  for (std::string_view text : {"", "{", "[]", R"({"lights":{}})", R"({"other":[]})", R"({"lights":[]} x)"}) {
    auto r = read_saved(text);
    EXPECT_TRUE(r.damaged) << text;
    EXPECT_TRUE(r.lights.empty()) << text;
  }
}

TEST(LightViews, OnlineIsNullUntilObserved) {
  Light l{"govee-01020304", LightKind::Govee, "Strip", "10.0.0.5", true};
  EXPECT_EQ(light_view(l, std::nullopt), (json::value{{"id", "govee-01020304"}, {"kind", "govee"}, {"name", "Strip"},
                                                     {"address", "10.0.0.5"}, {"color", true}, {"online", nullptr}}));
  // A light seen to be offline is false, which must stay distinct from the null of one not yet
  // observed.
  EXPECT_EQ(light_view(l, false).at("online"), false);
}

TEST(RememberedChanges, ColourAndTemperatureReplaceEachOther) {
  util::VirtualClock clock;
  auto m = make_light_manager(clock, nullptr);
  EXPECT_EQ(remembered_action(*m, "x"), std::nullopt);
  // Each call merges into what is already remembered for the id: members left unset keep their
  // earlier value.
  remember_action(*m, "x", {std::nullopt, Rgb{255, 0, 0}, std::nullopt, std::nullopt});
  remember_action(*m, "x", {std::nullopt, std::nullopt, std::nullopt, std::uint16_t(3000)});
  // The 3000 K pushed out the red, although that change left its colour unset.
  EXPECT_EQ(remembered_action(*m, "x"), (LightAction{std::nullopt, std::nullopt, std::nullopt, std::uint16_t(3000)}));
  remember_action(*m, "x", {std::nullopt, std::nullopt, std::uint8_t(40), std::nullopt});
  // A change of brightness alone touches neither colour nor temperature.
  EXPECT_EQ(remembered_action(*m, "x"), (LightAction{std::nullopt, std::nullopt, std::uint8_t(40), std::uint16_t(3000)}));
  remember_action(*m, "x", {false, std::nullopt, std::nullopt, std::nullopt});
  // An unset switch would not equal false, so this also proves that off was stored.
  EXPECT_EQ(remembered_action(*m, "x")->on, false);
  // Both in one change: the temperature alone is kept.
  remember_action(*m, "y", {true, Rgb{1, 2, 3}, std::nullopt, std::uint16_t(2700)});
  EXPECT_EQ(remembered_action(*m, "y"), (LightAction{true, std::nullopt, std::nullopt, std::uint16_t(2700)}));
}

TEST(GoveeMessages, PerChangeWithTheirClamps) {
  auto text = [](const LightAction& a) {
    std::string out;
    // One line for each message, so the text shows their number and order too.
    for (const auto& m : govee_command(a)) out += json::serialize(m) + "\n";
    return out;
  };
  // Off is sent alone: the colour and brightness given with it are dropped.
  EXPECT_EQ(text({false, Rgb{1, 2, 3}, std::uint8_t(50), std::nullopt}), "{\"msg\":{\"cmd\":\"turn\",\"data\":{\"value\":0}}}\n");
  EXPECT_EQ(text({std::nullopt, std::nullopt, std::uint8_t(0), std::nullopt}),
            "{\"msg\":{\"cmd\":\"turn\",\"data\":{\"value\":1}}}\n"
            "{\"msg\":{\"cmd\":\"brightness\",\"data\":{\"value\":1}}}\n");
  // 1500 K is raised to 2000. The colour is still sent, as zeros, beside the temperature.
  EXPECT_EQ(text({true, std::nullopt, std::nullopt, std::uint16_t(1500)}),
            "{\"msg\":{\"cmd\":\"turn\",\"data\":{\"value\":1}}}\n"
            "{\"msg\":{\"cmd\":\"colorwc\",\"data\":{\"color\":{\"r\":0,\"g\":0,\"b\":0},\"colorTemInKelvin\":2000}}}\n");
  // With both given the colour wins and the temperature goes out as 0, the reverse of what
  // remember_action keeps. A brightness of 250 is cut to 100.
  EXPECT_EQ(text({true, Rgb{9, 8, 7}, std::uint8_t(250), std::uint16_t(4000)}),
            "{\"msg\":{\"cmd\":\"turn\",\"data\":{\"value\":1}}}\n"
            "{\"msg\":{\"cmd\":\"brightness\",\"data\":{\"value\":100}}}\n"
            "{\"msg\":{\"cmd\":\"colorwc\",\"data\":{\"color\":{\"r\":9,\"g\":8,\"b\":7},\"colorTemInKelvin\":0}}}\n");
  // 12000 K is cut to 9000.
  EXPECT_EQ(text({true, std::nullopt, std::nullopt, std::uint16_t(12000)}).find("\"colorTemInKelvin\":9000") != std::string::npos,
            true);
}

TEST(HueErrors, FirstErrorElementWins) {
  auto parse = [](std::string_view t) { return json::parse(t); };
  EXPECT_EQ(hue_error(parse(R"([{"success":{}},{"error":{"type":1,"description":"unauthorized user"}}])")),
            (std::pair<std::int64_t, std::string>{1, "unauthorized user"}));
  EXPECT_EQ(hue_error(parse(R"([{"error":{"type":7,"description":"invalid value"}},{"error":{"type":1}}])")),
            (std::pair<std::int64_t, std::string>{7, "invalid value"}));
  // An error whose members have the wrong types is still an error, with 0 and an empty text in
  // their place.
  EXPECT_EQ(hue_error(parse(R"([{"error":{"type":"x","description":5}}])")), (std::pair<std::int64_t, std::string>{0, ""}));
  EXPECT_EQ(hue_error(parse(R"([{"success":{}}])")), std::nullopt);
  // Errors count only inside an array: a bare object, or the null below, has none.
  EXPECT_EQ(hue_error(parse(R"({"error":{"type":1}})")), std::nullopt);
  EXPECT_EQ(hue_error(nullptr), std::nullopt);
}

TEST(LightKeys, OnlyPlainKeysEnterAPath) {
  EXPECT_TRUE(is_safe_key("abcDEF-123_x"));
  // 128 characters is the longest key allowed, and an empty one is refused.
  EXPECT_TRUE(is_safe_key(std::string(128, 'a')));
  EXPECT_FALSE(is_safe_key(std::string(129, 'a')));
  EXPECT_FALSE(is_safe_key(""));
  // These would change the path a key is put into: a slash adds a segment, a question mark or hash
  // ends the path, and %2F is an escaped slash. Letters outside ASCII are refused as well.
  for (std::string_view bad : {"../config", "a/b", "a?b", "a b", "a%2F", "a#b", "é"}) EXPECT_FALSE(is_safe_key(bad)) << bad;
}

TEST(LightSelection, ByIdNameOrKind) {
  util::VirtualClock clock;
  auto m = make_light_manager(clock, nullptr);
  // The second light is an Elgato whose name is another kind's label, so that one target can match
  // by kind and by name at once.
  m->list = {{"hue-0a1b2c3d", LightKind::Hue, "Bridge", "10.0.0.1", true},
             {"elgato-11111111", LightKind::Elgato, "Philips Hue", "10.0.0.2", false},
             {"govee-22222222", LightKind::Govee, "Desk", "10.0.0.3", true},
             {"nanoleaf-ABCDEF12", LightKind::Nanoleaf, "Wall", "10.0.0.4", true}};
  auto ids = [&](std::optional<std::string> t) {
    std::vector<std::string> out;
    for (auto& l : select_lights(*m, t)) out.push_back(l.id);
    return out;
  };
  EXPECT_EQ(ids(std::nullopt).size(), 4u);
  // A blank target counts as no target and selects every light.
  EXPECT_EQ(ids("  ").size(), 4u);
  // The bridge matches by its kind and the Elgato by its name. Both come back, in the list's
  // order.
  EXPECT_EQ(ids(" philips HUE "), (std::vector<std::string>{"hue-0a1b2c3d", "elgato-11111111"}));
  EXPECT_EQ(ids("HUE-0A1B2C3D"), (std::vector<std::string>{"hue-0a1b2c3d"}));
  EXPECT_EQ(ids("desk"), (std::vector<std::string>{"govee-22222222"}));
  // The target is lowered before the id compare: an id with capitals is reached by name only.
  EXPECT_EQ(ids("nanoleaf-ABCDEF12"), (std::vector<std::string>{}));
  EXPECT_EQ(ids("nanoleaf"), (std::vector<std::string>{"nanoleaf-ABCDEF12"}));
  // A target that matches nothing selects nothing, rather than falling back to every light.
  EXPECT_TRUE(ids("lamp").empty());
}

TEST(LightAddresses, SameLightComparesTheReadAddress) {
  // Both sides are read with the kind's default port first, so a missing port equals a written 80
  // for Hue.
  EXPECT_TRUE(same_address(LightKind::Hue, "192.168.1.20", "192.168.1.20:80"));
  EXPECT_TRUE(same_address(LightKind::Hue, " 192.168.1.20", "192.168.1.20:+80"));
  EXPECT_FALSE(same_address(LightKind::Hue, "192.168.1.20", "192.168.1.20:8080"));
  // Elgato's default is 9123, so here a written 80 is a different address.
  EXPECT_FALSE(same_address(LightKind::Elgato, "192.168.1.20", "192.168.1.20:80"));
}

}  // namespace
}  // namespace tessoray
