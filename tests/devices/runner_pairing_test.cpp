// Pairing through the headless runner (the whole program's commands on the real clock):
// each kind with its refusals, the keys in the keyring and lights.json's exact bytes.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "devices/lights/lights.hpp"
#include "lights/fake_lights.hpp"
#include "sys/secrets.hpp"
#include "test_support.hpp"

namespace json = boost::json;
namespace tessoray {
namespace {
using namespace devices::lights;

// Builds one "lights_add" command as a line of JSON. The id must match the "await" line that
// follows it and the number later given to answer(), since that is how a result is traced back to
// its command.
std::string add_line(int id, const std::string& kind, const std::string& address) {
  return json::serialize(json::object{{"id", id}, {"cmd", "lights_add"}, {"args", {{"kind", kind}, {"address", address}}}});
}

TEST(RunnerPairing, EachKindWithItsRefusals) {
  fakes::FakeElgato elgato("127.0.0.131");
  fakes::FakeHue hue("127.0.0.132");
  fakes::FakeNanoleaf nanoleaf("127.0.0.133");
  // The Govee fakes take their clock from the caller. They get the steady clock here because the
  // runner they talk to keeps real time too.
  fakes::FakeGovee govee("127.0.0.134", [] { return std::chrono::steady_clock::now(); });
  fakes::FakeGovee silent("127.0.0.135", [] { return std::chrono::steady_clock::now(); });
  silent.set_silent(true);
  test::TempDir dir;
  // Both runs use this one data folder, so the second starts with whatever lights the first one
  // saved.
  const std::vector<std::string> args = {"--app-data", (dir / "data").string()};

  // Neither the bridge nor the Nanoleaf has been put into pairing yet and this Govee stays silent,
  // so only the Elgato, which needs no such step, can be added.
  auto first = test::run_runner(args, {add_line(1, "hue", hue.address_text()), R"({"await":1})",
                                       add_line(2, "nanoleaf", nanoleaf.address_text()), R"({"await":2})",
                                       add_line(3, "govee", "127.0.0.135"), R"({"await":3})",
                                       add_line(4, "elgato", elgato.address_text()), R"({"await":4})"});
  // A refused light is an ordinary answer: the runner still exits with 0 after three of them.
  ASSERT_EQ(first.exit_code, 0) << first.stderr_text;
  // Gives "(answered)" both for a success and for an id with no answer at all, so either one fails
  // a comparison with an expected sentence.
  auto error = [](const test::RunnerResult& r, int id) {
    auto a = r.answer(id);
    return a && !a->at("ok").as_bool() ? std::string(a->at("error").as_string()) : std::string("(answered)");
  };
  EXPECT_EQ(error(first, 1), "Press the round button on your Hue Bridge, then press Add again within 30 seconds.");
  EXPECT_EQ(error(first, 2),
            "Hold the power button on your Nanoleaf for 5 to 7 seconds until its lights flash, then press Add again.");
  EXPECT_EQ(error(first, 3),
            "Govee didn't answer. Turn on LAN Control for this light in the Govee Home app, then try again.");
  ASSERT_TRUE(first.answer(4) && first.answer(4)->at("ok").as_bool()) << first.stderr_text;
  // Kept from this run because the second one refuses the Elgato and so returns no id for it,
  // while the saved file still lists it.
  auto elgato_id = std::string(first.answer(4)->at("result").at("id").as_string());

  hue.press_link_button();
  nanoleaf.set_pairing_mode(true);
  // "Philips Hue" is taken as the same kind as "hue" and is saved as LightKind::Hue below.
  auto second = test::run_runner(args, {add_line(1, "Philips Hue", hue.address_text()), R"({"await":1})",
                                        add_line(2, "nanoleaf", nanoleaf.address_text()), R"({"await":2})",
                                        add_line(3, "govee", "127.0.0.134"), R"({"await":3})",
                                        add_line(4, "elgato", elgato.address_text()), R"({"await":4})"});
  ASSERT_EQ(second.exit_code, 0) << second.stderr_text;
  // Must hold before id_of is used, as it reads the result of each answer without checking.
  for (int id : {1, 2, 3}) ASSERT_TRUE(second.answer(id) && second.answer(id)->at("ok").as_bool()) << id << second.stderr_text;
  EXPECT_EQ(error(second, 4), "That light is already added.");
  auto id_of = [&](int n) { return std::string(second.answer(n)->at("result").at("id").as_string()); };
  // The keys are read back in this process, under "light:" plus the id the runner returned. Govee
  // pairs without a key, so nothing is stored for it.
  EXPECT_EQ(secrets::get("light:" + id_of(1)), hue.user());
  EXPECT_EQ(secrets::get("light:" + id_of(2)), nanoleaf.token());
  EXPECT_EQ(secrets::get("light:" + id_of(3)), std::nullopt);

  // Entries stand in the order they were added: the Elgato from the first run, then the second
  // run's three. Refused attempts, including the repeated Elgato, leave no entry.
  EXPECT_EQ(test::read_text(dir / "data" / "devices" / "lights.json"),
            saved_text({{elgato_id, LightKind::Elgato, "Desk Key", elgato.address_text(), false},
                        {id_of(1), LightKind::Hue, "Hue Bridge", hue.address_text(), true},
                        {id_of(2), LightKind::Nanoleaf, "Shapes 4A2B", nanoleaf.address_text(), true},
                        {id_of(3), LightKind::Govee, "Govee light", "127.0.0.134", true}}));
  // The keyring is not part of the temporary folder, so its entries have to be removed by hand.
  for (int n : {1, 2, 3}) secrets::remove("light:" + id_of(n));
}

}  // namespace
}  // namespace tessoray
