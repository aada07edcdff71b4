// The end of the process with plugins running, as the desktop program ends: its shell,
// runtime, clock and App are function-local statics made before the setup step (and so
// before anything the setup step makes static), the exit steps run and the runtime stops,
// then std::exit destroys the statics. The case runs in a forked child (a death test), and
// this program holds no other test, so nothing has made those statics before the child does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>

#include "core/setup.hpp"
#include "core/state.hpp"
#include "plugins/manager/manager.hpp"
#include "shell/headless/headless_shell.hpp"
#include "test_support.hpp"

namespace tessoray::test {
namespace {
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kPlugins = 20;

// Plugins that listen to chat, each with an unload handler that leaves a mark in its storage
// file, enabled with their permissions granted.
void write_plugins(const fs::path& data) {
  std::vector<TestPlugin> plugins;
  for (int i = 0; i < kPlugins; ++i)
    plugins.push_back({"listener-" + std::to_string(i), {"chat.read", "storage"},
                       "local lines = 0\n"
                       "chats.on('chat', function(m) lines = lines + 1 end)\n"
                       "plugin.on_unload(function() storage.set('unloaded', true) end)\n"});
  install_enabled_plugins(data, plugins);
}

// The desktop program's life in this process: setup, the plugins loaded, then its end.
[[noreturn]] void run_and_end_like_the_program(const fs::path& data) {
  // A guard against a hang: the process is killed, and the test sees a signal, not an exit.
  ::alarm(60);
  static util::SystemClock clock;
  static util::Runtime runtime;
  static shell::HeadlessShell sh(data);
  static App app(sh, runtime, clock, data);
  if (!lib::setup(app)) std::_Exit(3);
  auto& plugins = *app_state_lookup(app)->plugins;
  if (plugins.plugin_ids().size() != kPlugins) std::_Exit(4);
  for (auto& id : plugins.plugin_ids())
    if (!plugins.wait_loaded(id, 20s)) std::_Exit(5);
  lib::run_exit_steps(app);
  runtime.stop();
  std::exit(0);
}

TEST(PluginsAtExit, TheProgramEndsWithItsPluginsStoppedAndTheirUnloadHandlersRun) {
  TempDir dir;
  write_plugins(dir.path());
  EXPECT_EXIT(run_and_end_like_the_program(dir.path()), ::testing::ExitedWithCode(0), "");
  for (int i = 0; i < kPlugins; ++i) {
    std::string id = "listener-" + std::to_string(i);
    auto text = read_text(dir.path() / "plugin-data" / (id + ".json"));
    auto v = json::parse(text.empty() ? "{}" : text);
    EXPECT_EQ(v.as_object().if_contains("unloaded") ? *v.as_object().if_contains("unloaded") : json::value(nullptr),
              json::value(true))
        << id << ": " << text;
  }
}

}  // namespace
}  // namespace tessoray::test
