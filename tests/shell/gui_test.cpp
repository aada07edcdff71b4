// The program on real windows under its own Xvfb: the configured windows, the bridge's
// calls, refusals, events, raw-byte calls, a screenshot, the single-instance hand-over,
// the end of the process with the main window, the window-state file and local storage.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/appdata.hpp"
#include "gui_program.hpp"

namespace {
namespace json = boost::json;
namespace fs = std::filesystem;

using tessoray::test::Program;

TEST(ShellGui, WindowsBridgeEventsSecondStartAndEnd) {
  // A sound whose bytes cover the whole byte range, for the byte-answering command below.
  std::string all_bytes;
  for (int i = 0; i < 256; ++i) all_bytes.push_back(static_cast<char>(i));
  fs::create_directories(tessoray::resolve_app_data_dir() / "sounds");
  {
    std::ofstream f(tessoray::resolve_app_data_dir() / "sounds" / "bytes.wav", std::ios::binary);
    f << all_bytes;
  }
  Program app;
  auto windows = app.request({{"op", "windows"}});
  ASSERT_EQ(windows.at("ok"), true);
  std::map<std::string, json::object> by_label;
  for (auto& w : windows.at("value").as_array()) by_label[std::string(w.at("label").as_string())] = w.as_object();
  ASSERT_TRUE(by_label.contains("splash") && by_label.contains("main"));
  EXPECT_EQ(by_label["splash"]["visible"], true);
  EXPECT_EQ(by_label["splash"]["decorated"], false);
  EXPECT_EQ(by_label["splash"]["resizable"], false);
  EXPECT_EQ(by_label["splash"]["skipTaskbar"], true);
  EXPECT_EQ(by_label["main"]["decorated"], false);
  EXPECT_EQ(by_label["main"]["width"], 1360);

  // The splash closes on its own soon after the main page reports ready (the main page loads
  // after the splash's), so what needs the splash comes first.
  ASSERT_EQ(app.request({{"op", "wait_loaded"}, {"window", "splash"}}).at("ok"), true);
  EXPECT_EQ(app.eval("splash", "try { await window.tessoray.invoke('plugin:window|close'); } catch (e) { return e; }"),
            "Command plugin:window|close not allowed by ACL");
  fs::path shots = fs::path(TESSORAY_BINARY_DIR) / "screenshots";
  fs::create_directories(shots);
  auto shot = app.request({{"op", "snapshot"}, {"window", "splash"}, {"path", (shots / "splash.png").string()}});
  ASSERT_EQ(shot.at("ok"), true) << json::serialize(shot);
  EXPECT_GT(fs::file_size(shots / "splash.png"), 100u);
  ASSERT_EQ(app.request({{"op", "wait_loaded"}, {"window", "main"}}).at("ok"), true);
  // Events: a listener in main gets what the splash emits to it; after unlisten, nothing.
  app.eval("main", "window.__got = []; window.__un = await window.tessoray.listen('t-ev', e => window.__got.push(e.payload)); return 1");
  app.eval("splash", "await window.tessoray.invoke('plugin:event|emit_to', {target: 'main', event: 't-ev', payload: {n: 1}}); return 1");
  EXPECT_EQ(app.eval("main", "for (let i = 0; i < 100 && window.__got.length < 1; i++) await new Promise(r => setTimeout(r, 20));"
                             " return window.__got"),
            json::parse(R"([{"n":1}])"));
  // A "__proto__" key, at any depth and with any value, arrives as a key of its own: it never
  // becomes the object's prototype, nor is dropped for not being an object.
  app.eval("splash", R"(await window.tessoray.invoke('plugin:event|emit_to', {target: 'main', event: 't-ev',
      payload: JSON.parse('{"__proto__": {"polluted": true}, "text": "a\\"__proto__\\":{", "in": [{"__proto__": 5}], "s": ["__proto__"]}')}); return 1)");
  EXPECT_EQ(app.eval("main", "for (let i = 0; i < 100 && window.__got.length < 2; i++) await new Promise(r => setTimeout(r, 20));"
                             " const p = window.__got[1]; return p ? [Object.keys(p), p.polluted === undefined, p.__proto__,"
                             " p.text, Object.keys(p.in[0]), p.in[0].__proto__, p.s] : null"),
            json::parse(R"([["__proto__", "text", "in", "s"], true, {"polluted": true}, "a\"__proto__\":{", ["__proto__"], 5, ["__proto__"]])"));
  EXPECT_EQ(app.eval("main", "return window.tessoray.label"), "main");
  auto info = app.eval("main", "return await window.tessoray.invoke('app_info')");
  EXPECT_EQ(info.at("platform"), "linux");
  EXPECT_EQ(app.eval("main", "try { await window.tessoray.invoke('no_such_command'); } catch (e) { return e; }"),
            "Command no_such_command not found");
  EXPECT_EQ(app.eval("main", "try { await window.tessoray.invoke('plugin:opener|open_url', {url: 'http://example.com/'});"
                             " } catch (e) { return e; }"),
            "Not allowed to open url http://example.com/");
  // Raw bytes travel to the dispatcher over the ipc scheme and come back as its answer.
  EXPECT_EQ(app.eval("main", "try { await window.tessoray.invokeRaw('no_raw_command', new Uint8Array([1,2,3])); }"
                             " catch (e) { return e; }"),
            "Command no_raw_command not found");
  // A byte-answering command called through invoke resolves with an ArrayBuffer of its bytes.
  json::array expected;
  for (int i = 0; i < 256; ++i) expected.push_back(i);
  EXPECT_EQ(app.eval("main", "const b = await window.tessoray.invoke('sound_read', {file: 'bytes.wav'});"
                             " return [b instanceof ArrayBuffer, [...new Uint8Array(b)]]"),
            (json::array{true, expected}));

  // A second start hands its link to this process and ends.
  EXPECT_EQ(Program::run_once({"tessoray://auth/callback?code=abc"}), 0);
  auto second = app.notice("second-start");
  ASSERT_TRUE(second.is_object());
  ASSERT_EQ(second.at("args").as_array().size(), 2u);
  EXPECT_EQ(second.at("args").as_array()[1], "tessoray://auth/callback?code=abc");

  // Without the splash, closing the main window from its page ends the process.
  app.request({{"op", "close"}, {"window", "splash"}});
  // The close is deferred so the script's own answer leaves the page before the page goes.
  app.eval("main", "setTimeout(() => window.tessoray.invoke('plugin:window|close'), 50); return 1");
  EXPECT_EQ(app.wait_exit(), 0);
  auto state = json::parse(tessoray::read_file(tessoray::resolve_app_data_dir() / ".window-state.json").value());
  EXPECT_TRUE(state.as_object().contains("main"));
  EXPECT_FALSE(state.as_object().contains("splash"));
  EXPECT_EQ(state.at("main").as_object().size(), 10u);
}

TEST(ShellGui, LocalStorageSurvivesARestart) {
  {
    Program app;
    ASSERT_EQ(app.request({{"op", "wait_loaded"}, {"window", "main"}}).at("ok"), true);
    app.eval("main", "localStorage.setItem('kept', 'value-1'); return 1");
    app.request({{"op", "close"}, {"window", "splash"}});
    app.request({{"op", "close"}, {"window", "main"}});
    EXPECT_EQ(app.wait_exit(), 0);
  }
  Program again;
  ASSERT_EQ(again.request({{"op", "wait_loaded"}, {"window", "main"}}).at("ok"), true);
  EXPECT_EQ(again.eval("main", "return localStorage.getItem('kept')"), "value-1");
}

}  // namespace
