// Plugins inside the whole core for the on-stream powers' tests: enabled plugins written into
// a fresh application-data folder, their console input run and answered, their lines read.
#pragma once
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <string>
#include <vector>

#include "core/state.hpp"
#include "plugins/manager/manager.hpp"
#include "test_support.hpp"

namespace tessoray::test {

struct PoweredPlugin {
  std::string id;
  std::vector<std::string> permissions;
  std::string main;
};

class PoweredApp {
 public:
  explicit PoweredApp(const std::vector<PoweredPlugin>& specs) {
    namespace json = boost::json;
    json::object saved;
    for (auto& p : specs) {
      auto folder = dir.path() / "plugins" / p.id;
      std::filesystem::create_directories(folder);
      json::array perms;
      for (auto& x : p.permissions) perms.emplace_back(x);
      write_text(folder / "plugin.json", json::serialize(json::object{
                                             {"id", p.id}, {"name", "Plugin " + p.id}, {"version", "1.0.0"},
                                             {"permissions", perms}}));
      write_text(folder / "main.lua", p.main);
      saved[p.id] = json::object{{"enabled", true}, {"granted", perms}};
    }
    write_text(dir.path() / "plugins-state.json", json::serialize(json::object{{"plugins", saved}}));
    app = std::make_unique<TestApp>(dir.path());
    for (auto& p : specs) EXPECT_TRUE(manager().wait_loaded(p.id, std::chrono::seconds(10))) << p.id;
  }
  ~PoweredApp() {
    // Plugin threads end before the app they report to.
    for (auto& id : manager().plugin_ids()) manager().stop_plugin(id);
  }
  plugins::manager::PluginManager& manager() { return *app->app().state->plugins; }
  plugins::Platform& platform() { return *manager().platform(); }

  // Runs console input in the plugin and waits (real time) for its answer: {text, ok}.
  std::pair<std::string, bool> repl(const std::string& id, const std::string& code) {
    auto runs = manager().loaded_runs([&](plugins::PluginShared& s) { return s.id == id; });
    if (runs.size() != 1) {
      ADD_FAILURE() << id << " isn't running";
      return {"", false};
    }
    auto box = std::make_shared<std::pair<std::mutex, std::optional<std::pair<std::string, bool>>>>();
    plugins::manager::PluginManager::send_to_run(runs[0], plugins::msg::Repl{code, [box](std::string t, bool ok) {
                                                                               std::lock_guard l(box->first);
                                                                               box->second = {std::move(t), ok};
                                                                             }});
    app->wait_for([&] {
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
  // The answer of code that must run; and the message of code that must fail.
  std::string eval(const std::string& id, const std::string& code) {
    auto [text, ok] = repl(id, code);
    EXPECT_TRUE(ok) << code << " -> " << text;
    return text;
  }
  // The message a call raises: `call` is a function and its arguments, "f, 1, 2".
  std::string raised(const std::string& id, const std::string& call) {
    return eval(id, "select(2, pcall(" + call + "))");
  }
  std::vector<std::string> lines(const std::string& id, const std::string& prefix = "") {
    std::vector<std::string> out;
    auto sh = manager().find_running_shared(id);
    if (!sh) return out;
    for (auto& r : sh->console_snapshot())
      if ((r.source == "plugin" || r.source == "log") && r.message.starts_with(prefix)) out.push_back(r.message);
    return out;
  }
  // Waits (real time) until the plugin has written the line.
  bool wait_line(const std::string& id, const std::string& text) {
    return app->wait_for([&] {
      for (auto& l : lines(id))
        if (l == text) return true;
      return false;
    });
  }

  TempDir dir;
  std::unique_ptr<TestApp> app;
};

}  // namespace tessoray::test
