// The end of the process while a plugin's HTTPS answer is still streaming in, as the desktop
// program ends (see exit_test.cpp): the exit steps run, the runtime stops, then std::exit runs
// the exit handlers and destroys the statics. The TLS library is started by the child's first
// request, after its statics, as in the desktop program, so its exit handler tears it down
// before the runtime's static destructor runs: the thread that drives HTTP requests must be
// gone by then. The TLS server runs in a process of its own, so that nothing starts the TLS
// library in this program before a child does; each case runs in a forked child.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>

#include "core/setup.hpp"
#include "core/state.hpp"
#include "http_server.hpp"
#include "plugin_network.hpp"
#include "plugins/manager/manager.hpp"
#include "shell/headless/headless_shell.hpp"
#include "test_support.hpp"

namespace tessoray::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A TLS server in a child process: an answer, and one that streams small pieces for ever.
struct ServerProcess {
  pid_t pid = -1;
  std::uint16_t port = 0;
  std::string cert;

  ServerProcess() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      fakes::HttpServer s{{.tls = true, .names = {"api.example.test"}}};
      s.route("GET", "/ready", [](const fakes::Request&) { return fakes::Response::text("ready"); });
      s.route("GET", "/endless", [](const fakes::Request&) {
        fakes::Response r;
        // Small pieces: the answer stays under the plugins' answer limit long after the end.
        r.stream = [] { return std::optional<std::string>(std::string(256, 'e')); };
        r.piece_delay = 1ms;
        return r;
      });
      std::string head = std::to_string(s.port()) + "\n" + s.cert_pem();
      (void)!::write(fds[1], head.data(), head.size());
      ::close(fds[1]);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    auto nl = text.find('\n');
    if (nl == std::string::npos) return;
    port = static_cast<std::uint16_t>(std::stoi(text.substr(0, nl)));
    cert = text.substr(nl + 1);
  }
  ~ServerProcess() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

bool says(plugins::manager::PluginManager& m, const std::string& id, const std::string& text) {
  auto sh = m.find_running_shared(id);
  if (!sh) return false;
  for (auto& r : sh->console_snapshot())
    if (r.message == text) return true;
  return false;
}

// The desktop program's life in this process: setup, the plugin's answer streaming, its end.
[[noreturn]] void run_and_end_like_the_program(const fs::path& data, const fs::path& ca, std::uint16_t port) {
  ::alarm(60);  // a hang is killed: the test sees a signal, not an exit
  TestNetwork net;
  net.ca_file = ca.string();
  net.resolve = {"api.example.test:" + std::to_string(port) + ":127.0.0.1"};
  net.public_address = "127.0.0.1";
  set_plugin_network(std::move(net));
  static util::SystemClock clock;
  static util::Runtime runtime;
  static shell::HeadlessShell sh(data);
  static App app(sh, runtime, clock, data);
  if (!lib::setup(app)) std::_Exit(3);
  auto& plugins = *app_state_lookup(app)->plugins;
  if (!plugins.wait_loaded("streamer", 20s)) std::_Exit(4);
  // The condition is the plugin's console line; the clock is the real one here.
  auto until = std::chrono::steady_clock::now() + 20s;
  while (!says(plugins, "streamer", "streaming")) {
    if (std::chrono::steady_clock::now() > until) std::_Exit(5);
    plugins.wait_loaded("streamer", 10ms);
  }
  lib::run_exit_steps(app);
  runtime.stop();
  std::exit(0);
}

TEST(PluginsAtExit, TheProgramEndsCleanlyWhileAnHttpsAnswerStreamsIn) {
  ServerProcess server;
  ASSERT_GT(server.port, 0) << "the TLS server did not start";
  TempDir dir;
  write_text(dir.path() / "test-ca.pem", server.cert);
  std::string base = "https://api.example.test:" + std::to_string(server.port);
  // The first answer opens the connection; the endless one then streams on it during the end.
  install_enabled_plugins(dir.path() / "data", {{"streamer", {"network"},
                                                 "http.request({url = '" + base + "/ready'}, function()\n"
                                                 "  http.request({url = '" + base + "/endless'}, function() end)\n"
                                                 "  log.info('streaming')\n"
                                                 "end)\n"}});
  constexpr int kRuns = 100;
  for (int i = 0; i < kRuns && !HasFailure(); ++i)
    EXPECT_EXIT(run_and_end_like_the_program(dir.path() / "data", dir.path() / "test-ca.pem", server.port),
                ::testing::ExitedWithCode(0), "")
        << "run " << i << " of " << kRuns;
}

}  // namespace
}  // namespace tessoray::test
