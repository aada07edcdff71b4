// The Devices page in the real program with the real pages under its own Xvfb: a fake Elgato
// light and a fake Hue bridge added by address (the bridge's button pressed between two
// Adds), a light tested (the fake records the flash), and the fake Home Assistant connected
// with its version shown. The screenshot goes to the build folder.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>

#include "cloud_fake.hpp"
#include "gui_program.hpp"
#include "home_assistant/fake_home_assistant.hpp"
#include "lights/fake_lights.hpp"
#include "midi_jack.hpp"
#include "sys/secrets.hpp"
#include "test_support.hpp"

namespace tessoray::test {
namespace {
namespace json = boost::json;

class DevicesPageE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    TESSORAY_SKIP_WITHOUT_PAGES();
    use_stand_ins(dir.path(), cloud.origin());
  }
  fakes::CloudFake cloud;
  TempDir dir;
};

std::string q(const std::string& s) { return json::serialize(json::value(s)); }
// Sets a field's value the way React hears it.
std::string set_value(const std::string& selector, const std::string& value) {
  return "const e = document.querySelector(" + q(selector) + "); if (!e) return false;"
         " const proto = e.tagName === 'SELECT' ? HTMLSelectElement.prototype : HTMLInputElement.prototype;"
         " Object.getOwnPropertyDescriptor(proto, 'value').set.call(e, " + q(value) + ");"
         " e.dispatchEvent(new Event(e.tagName === 'SELECT' ? 'change' : 'input', {bubbles: true})); return true;";
}
std::string click_in(const std::string& scope, const std::string& text) {
  return "const b = [...document.querySelectorAll(" + q(scope + " button") + ")].find(b => b.textContent === " + q(text) +
         "); if (!b) return false; b.click(); return true;";
}
std::string text_of(const std::string& selector) {
  return "return document.querySelector(" + q(selector) + ")?.textContent ?? null";
}

TEST_F(DevicesPageE2e, AddTestAndConnect) {
  fakes::FakeElgato elgato("127.0.0.121");
  fakes::FakeHue hue("127.0.0.122");
  fakes::FakeHomeAssistant ha({.address = "127.0.0.123"});

  Program app({}, (dir / "program.log").string());
  ASSERT_NO_FATAL_FAILURE(sign_in(app, dir / "opened.txt"));
  ASSERT_EQ(app.eval("main", "document.querySelector('nav.sidebar a[href=\"/devices/\"]').click(); return true;"), true);
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('[data-card=add] select')"))
      << json::serialize(app.eval("main", "return document.body.innerText"));

  // The Elgato light by its address.
  ASSERT_EQ(app.eval("main", set_value("[data-card=add] select", "elgato")), true);
  ASSERT_EQ(app.eval("main", set_value("[data-card=add] input", elgato.address_text())), true);
  ASSERT_EQ(app.eval("main", click_in("[data-card=add]", "Add")), true);
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('[data-light^=\"elgato-\"]')"))
      << json::serialize(app.eval("main", "return document.body.innerText"));

  // The bridge refuses until its button is pressed; the page says so, then the second Add works.
  ASSERT_EQ(app.eval("main", set_value("[data-card=add] select", "hue")), true);
  ASSERT_EQ(app.eval("main", set_value("[data-card=add] input", hue.address_text())), true);
  ASSERT_EQ(app.eval("main", click_in("[data-card=add]", "Add")), true);
  ASSERT_TRUE(app.wait_true("main", "document.querySelector('[data-card=add] [role=alert]')?.textContent === " +
                                        q("Press the round button on your Hue Bridge, then press Add again within 30 seconds.")));
  hue.press_link_button();
  ASSERT_EQ(app.eval("main", click_in("[data-card=add]", "Add")), true);
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('[data-light^=\"hue-\"]')"));
  EXPECT_EQ(app.eval("main", text_of("[data-light^=\"hue-\"] td")), "Hue Bridge");

  // A test flash of the Elgato light: read, on, off, on, put back.
  auto before = elgato.requests().size();
  ASSERT_EQ(app.eval("main", click_in("[data-light^=\"elgato-\"]", "Test")), true);
  ASSERT_TRUE(app.wait_true("main", "document.querySelector('[data-card=lights] [role=status]')?.textContent?.startsWith('The light flashed.')"))
      << json::serialize(app.eval("main", "return document.body.innerText"));
  EXPECT_EQ(elgato.requests().size() - before, 5u);
  EXPECT_EQ(json::parse(elgato.writes().back().body).at("lights").at(0).at("on"), 0);

  // Home Assistant: address and token, Connect, the version shown.
  ASSERT_EQ(app.eval("main", set_value("[data-card=homeassistant] input", ha.url())), true);
  ASSERT_EQ(app.eval("main", set_value("[data-card=homeassistant] input[type=password]", ha.token())), true);
  ASSERT_EQ(app.eval("main", click_in("[data-card=homeassistant]", "Connect")), true);
  ASSERT_TRUE(app.wait_true("main", "document.querySelector('[data-ha-status]')?.textContent?.includes('Home Assistant 2024.6.1')"))
      << json::serialize(app.eval("main", "return document.body.innerText"));
  EXPECT_TRUE(app.snapshot("main", shot("devices")));
  EXPECT_EQ(app.close_and_wait(), 0);
}

// The MIDI card lists the ports of a controller on the test's JACK server, which the program
// reaches through the environment it inherits.
TEST_F(DevicesPageE2e, ShowsTheMidiPorts) {
  JackServer server;
  ASSERT_TRUE(server.ready()) << "jackd did not start";
  auto keys = VirtualPort::output("Pad Controller Keys");
  auto lights = VirtualPort::input("Pad Controller");

  Program app({}, (dir / "program.log").string());
  ASSERT_NO_FATAL_FAILURE(sign_in(app, dir / "opened.txt"));
  ASSERT_EQ(app.eval("main", "document.querySelector('nav.sidebar a[href=\"/devices/\"]').click(); return true;"), true);
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('[data-midi=inputs] li')"))
      << json::serialize(app.eval("main", "return document.body.innerText"));
  EXPECT_EQ(app.eval("main", "return [...document.querySelectorAll('[data-midi=inputs] li, [data-midi=outputs] li')]"
                             ".map(l => l.textContent).join(', ')"),
            "Pad Controller Keys:out, Pad Controller:in");
  EXPECT_EQ(app.eval("main", text_of("[data-midi-listening]")), "No plugin is listening.");
  EXPECT_EQ(app.eval("main", "document.querySelector('[data-card=midi]').scrollIntoView(); return true;"), true);
  EXPECT_TRUE(app.snapshot("main", shot("devices-midi")));
  EXPECT_EQ(app.close_and_wait(), 0);
}

}  // namespace
}  // namespace tessoray::test
