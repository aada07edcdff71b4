// Runs fixture plugins on the headless host with the fake platform and a virtual clock.
#pragma once
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>

#include "fake_platform.hpp"
#include "plugins/runtime/host.hpp"
#include "test_support.hpp"

namespace tessoray::test {

inline std::filesystem::path fixture_dir() { return std::filesystem::path(TESSORAY_SOURCE_DIR) / "tests/plugins/fixtures"; }

class PluginHarness {
 public:
  PluginHarness()
      : platform(std::make_shared<plugins::FakePlatform>(dir / "plugin-data")) {}

  // Writes a plugin folder: plugin.json from `manifest` (id, name and version filled in
  // when absent) and the given files.
  std::filesystem::path write_plugin(const std::string& id, const std::map<std::string, std::string>& files,
                                     boost::json::object manifest = {}) {
    auto folder = dir / "plugins" / id;
    std::filesystem::create_directories(folder);
    if (!manifest.contains("id")) manifest["id"] = id;
    if (!manifest.contains("name")) manifest["name"] = "Test " + id;
    if (!manifest.contains("version")) manifest["version"] = "1.0.0";
    write_text(folder / "plugin.json", boost::json::serialize(manifest));
    for (auto& [name, text] : files) {
      std::filesystem::create_directories((folder / name).parent_path());
      write_text(folder / name, text);
    }
    return folder;
  }

  // Copies a fixture plugin folder from tests/plugins/fixtures.
  std::filesystem::path use_fixture(const std::string& id) {
    auto folder = dir / "plugins" / id;
    std::filesystem::create_directories(folder.parent_path());
    std::filesystem::copy(fixture_dir() / id, folder, std::filesystem::copy_options::recursive);
    return folder;
  }

  plugins::PluginRun& start(const std::filesystem::path& folder, plugins::PluginRun::Options o = {}) {
    auto r = plugins::PluginRun::start(folder, platform, clock, std::move(o));
    if (!r) ADD_FAILURE() << r.error();
    run = std::move(*r);
    return *run;
  }
  plugins::PluginRun& start_main(const std::string& main_lua, boost::json::object manifest = {},
                                 plugins::PluginRun::Options o = {}) {
    return start(write_plugin("test-plugin", {{"main.lua", main_lua}}, std::move(manifest)), std::move(o));
  }

  // The app calls the plugin made ("plugin://call" payloads), oldest first.
  std::vector<boost::json::object> app_calls() {
    std::vector<boost::json::object> out;
    for (auto& e : platform->emitted())
      if (e.event == "plugin://call") out.push_back(e.payload.as_object());
    return out;
  }
  // The newest app call, with a test failure when there is none.
  boost::json::object last_app_call() {
    auto c = app_calls();
    if (c.empty()) {
      ADD_FAILURE() << "no app call";
      return {};
    }
    return c.back();
  }

  std::vector<plugins::ConsoleRecord> console() { return run->shared().console_snapshot(); }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (auto& r : console()) out.push_back(r.message);
    return out;
  }
  bool has_line(const std::string& text) {
    for (auto& m : messages())
      if (m == text) return true;
    return false;
  }
  bool has_line_starting(const std::string& text) {
    for (auto& m : messages())
      if (m.starts_with(text)) return true;
    return false;
  }
  // Waits until a console line satisfies `pred`.
  bool wait_line(const std::function<bool(const plugins::ConsoleRecord&)>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return platform->wait_emitted(
        [&](auto&) {
          for (auto& r : run->shared().console_snapshot())
            if (pred(r)) return true;
          return false;
        },
        timeout);
  }
  bool wait_message(const std::string& text) {
    return wait_line([&](auto& r) { return r.message == text; });
  }
  bool wait_prefix(const std::string& text) {
    return wait_line([&](auto& r) { return r.message.starts_with(text); });
  }
  // Waits until the run's thread has ended (its last act is the overlay reset).
  bool wait_ended(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return platform->wait_emitted(
        [&](auto& e) {
          for (auto& x : e)
            if (x.event == "plugin://overlay") return true;
          return false;
        },
        timeout);
  }
  bool wait_loaded() {
    return wait_line([](auto& r) { return r.message.starts_with("loaded in "); }) ||
           (ADD_FAILURE() << "not loaded", false);
  }
  // Advances the virtual clock in steps, letting the plugin thread finish what each step
  // made due before the next (for plugins that are not stuck in a call).
  void advance(std::chrono::milliseconds total, std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
    run->queue().wait_idle(std::chrono::seconds(5));
    for (auto done = std::chrono::milliseconds(0); done < total; done += step) {
      clock.advance(std::min(step, total - done));
      run->queue().wait_idle(std::chrono::seconds(5));
    }
  }
  // Runs one line of console input and waits for its answer.
  std::pair<std::string, bool> repl(const std::string& code) {
    auto box = std::make_shared<std::pair<std::mutex, std::optional<std::pair<std::string, bool>>>>();
    run->send(plugins::msg::Repl{code, [box, p = platform](std::string t, bool ok) {
                                   {
                                     std::lock_guard l(box->first);
                                     box->second = {std::move(t), ok};
                                   }
                                   p->emit("test://repl", nullptr);
                                 }});
    platform->wait_emitted([&](auto&) {
      std::lock_guard l(box->first);
      return box->second.has_value();
    });
    std::lock_guard l(box->first);
    if (!box->second) {
      ADD_FAILURE() << "no answer to " << code;
      return {"", false};
    }
    return *box->second;
  }
  std::string eval(const std::string& code) {
    auto [text, ok] = repl(code);
    EXPECT_TRUE(ok) << code << " -> " << text;
    return text;
  }

  TempDir dir;
  util::VirtualClock clock;
  std::shared_ptr<plugins::FakePlatform> platform;
  std::unique_ptr<plugins::PluginRun> run;
};

}  // namespace tessoray::test
