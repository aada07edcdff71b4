#include "shell/headless/runner.hpp"

#include <boost/json.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "app/deeplink.hpp"
#include "app/window_events.hpp"
#include "core/lib.hpp"
#include "core/setup.hpp"
#include "shell/config.hpp"
#include "shell/headless/headless_shell.hpp"
#include "shell/permissions.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tessoray::runner {
namespace json = boost::json;

namespace {
std::vector<RunnerHook>& hooks() {
  static std::vector<RunnerHook> v;
  return v;
}
}  // namespace

bool register_runner_hook(RunnerHook hook) {
  hooks().push_back(std::move(hook));
  return true;
}

std::string parse_options(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (a == "--app-data") o.app_data = next();
    else if (a == "--virtual-clock") o.virtual_clock = true;
    else if (a == "--opener") {
      o.opener = next();
      if (o.opener != "record" && o.opener != "follow") return "--opener takes record or follow";
    } else if (a == "--window") o.window = next();
    else if (a == "--drain-ms") o.drain_timeout_ms = std::atoi(next().c_str());
    else return "unknown option " + a;
  }
  if (o.app_data.empty()) return "--app-data DIR is required";
  return {};
}

int run(const Options& opts, std::istream& in, std::ostream& out) {
  std::mutex out_mu;
  auto write_line = [&](const json::value& v) {
    std::lock_guard l(out_mu);
    out << util::write_json(v) << '\n';
    out.flush();
  };

  shell::HeadlessShell sh(opts.app_data);
  // The app's clock lives as long as the process, as the desktop program's does: a speech
  // session's thread is detached, and one told to stop at exit (or when the app goes) may still
  // be leaving its back-off wait on the clock, or taking the deadline of a failure it had queued,
  // after this function has returned. So the clock is never destroyed; it is held from a static
  // so that it stays reachable (a leak checker counts an object nothing points to as lost, and
  // the runner's exit with it as a failure). One runner runs in a process.
  static util::Clock* const process_clock = opts.virtual_clock ? static_cast<util::Clock*>(new util::VirtualClock)
                                                               : static_cast<util::Clock*>(new util::SystemClock);
  util::Clock& clock = *process_clock;
  util::Runtime runtime;
  App app(sh, runtime, clock, opts.app_data);

  // A restart replaces the runner with the program named, with the same arguments and the
  // same input and output, as the desktop program does.
  sh.set_restart_hook([&](const std::filesystem::path& program) {
    if (opts.argv.empty()) return;
    std::lock_guard l(out_mu);
    out.flush();
    std::vector<char*> argv;
    for (auto& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    util::log("runner", std::string("could not restart: ") + std::strerror(errno));
  });

  std::atomic<bool> exited{false};
  std::atomic<int> exit_code{0};
  sh.set_on_exit([&](int code) {
    exit_code = code;
    exited = true;
  });
  // What has been written so far, for the lines that wait for an answer or an event. Shared
  // with the sink, which a plugin thread may still call while the runner ends.
  struct Seen {
    std::mutex mu;
    std::set<std::string> answered;              // answer ids, as JSON text
    std::map<std::string, std::size_t> emitted;  // event name -> times
  };
  auto seen = std::make_shared<Seen>();
  sh.set_event_sink([&, seen](const shell::EmitTarget& t, std::string_view event, const json::value& payload) {
    {
      std::lock_guard l(seen->mu);
      ++seen->emitted[std::string(event)];
    }
    json::object o;
    o["event"] = event;
    o["target"] = t.label ? json::value(*t.label) : json::value("all");
    o["payload"] = payload;
    write_line(o);
  });

  // The configured windows exist before setup, as in the real program: the splash shown,
  // the main window hidden until the boot shows it. Their events go to the one handler.
  for (const auto& w : shell::build_shell_config().windows) (void)sh.create_window(w.spec);
  sh.set_destroy_hook([&app](const std::string& label) {
    lib::WindowEvent e;
    e.kind = lib::WindowEvent::Kind::Destroyed;
    e.label = label;
    lib::on_window_event(app, e);
  });

  if (auto r = lib::setup(app); !r) {
    util::log_line("Failed to setup app: " + r.error().text());
    runtime.stop();
    return 1;
  }
  auto second_start = [&](std::vector<std::string> args) {
    sh.post_to_main([&app, args = std::move(args)] { lib::on_second_start(app, args); });
  };
  for (auto& h : hooks()) h(app, opts, second_start);

  // stdin is read on its own thread; the main thread runs posted work and the input lines
  // in order, as the event loop would.
  std::mutex in_mu;
  std::condition_variable in_cv;
  std::deque<std::string> lines;
  bool eof = false;
  std::thread reader([&] {
    std::string line;
    while (std::getline(in, line)) {
      std::lock_guard l(in_mu);
      lines.push_back(line);
      in_cv.notify_all();
    }
    std::lock_guard l(in_mu);
    eof = true;
    in_cv.notify_all();
  });

  std::atomic<int> pending{0};
  auto handle = [&](const std::string& line) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) return;
    auto parsed = util::parse(line);
    if (!parsed || !parsed->is_object()) {
      write_line(json::object{{"ok", false}, {"error", "the runner could not read that line as a JSON object"}});
      return;
    }
    auto& o = parsed->get_object();
    if (auto* a = o.if_contains("advance_ms")) {
      if (auto* vc = dynamic_cast<util::VirtualClock*>(&clock); vc && a->is_number())
        vc->advance(std::chrono::milliseconds(a->to_number<std::int64_t>()));
      return;
    }
    // {"await":<id>} and {"await_event":"name","count":n} hold the next lines until that
    // answer, or the n-th such event, has been written (or "timeout_ms", 30 s by default).
    if (o.contains("await") || o.contains("await_event")) {
      std::int64_t limit = 30000;
      if (auto* t = o.if_contains("timeout_ms"); t && t->is_number()) limit = t->to_number<std::int64_t>();
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
      auto done = [&] {
        std::lock_guard l(seen->mu);
        if (auto* id = o.if_contains("await")) return seen->answered.contains(util::write_json(*id));
        std::size_t want = 1;
        if (auto* c = o.if_contains("count"); c && c->is_number()) want = c->to_number<std::size_t>();
        auto name = o.at("await_event").is_string() ? std::string(o.at("await_event").get_string()) : std::string();
        auto it = seen->emitted.find(name);
        return it != seen->emitted.end() && it->second >= want;
      };
      while (!done() && std::chrono::steady_clock::now() < until) sh.wait_and_drain(10);
      return;
    }
    if (auto* w = o.if_contains("wait_ms")) {
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(w->to_number<std::int64_t>());
      while (std::chrono::steady_clock::now() < until) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        sh.wait_and_drain(static_cast<int>(std::max<long>(1, std::min<long>(left.count(), 20))));
      }
      return;
    }
    if (auto* s = o.if_contains("second_start")) {
      std::vector<std::string> args;
      if (s->is_array())
        for (auto& e : s->get_array())
          if (e.is_string()) args.emplace_back(e.get_string());
      lib::on_second_start(app, args);
      return;
    }
    json::value id = o.contains("id") ? o.at("id") : json::value(nullptr);
    CommandCall call;
    if (auto* c = o.if_contains("cmd"); c && c->is_string()) call.name = std::string(c->get_string());
    call.window = opts.window;
    if (auto* w = o.if_contains("window")) call.window = w->is_string() ? std::string(w->get_string()) : "";
    if (auto* b = o.if_contains("bytes"); b && b->is_string()) {
      auto raw = util::base64_decode(std::string(b->get_string()));
      call.payload = raw ? *raw : std::string();
    } else if (auto* a = o.if_contains("args")) {
      call.payload = *a;
    }
    if (auto* h = o.if_contains("headers"); h && h->is_object())
      for (auto& kv : h->get_object())
        if (kv.value().is_string()) call.headers.emplace_back(kv.key(), kv.value().get_string());
    ++pending;
    call.responder = Responder([&, id, seen](CommandReply reply) {
      json::object r;
      r["id"] = id;
      switch (reply.kind) {
        case CommandReply::Kind::Json: {
          r["ok"] = true;
          auto v = util::parse(reply.data);
          r["result"] = v ? *v : json::value(nullptr);
          break;
        }
        case CommandReply::Kind::Bytes:
          r["ok"] = true;
          r["bytes"] = util::base64_encode(reply.data);
          break;
        case CommandReply::Kind::Failure: {
          r["ok"] = false;
          auto v = util::parse(reply.data);
          r["error"] = v ? *v : json::value(reply.data);
          break;
        }
      }
      write_line(r);
      {
        std::lock_guard l(seen->mu);
        seen->answered.insert(util::write_json(id));
      }
      --pending;
    });
    std::string name = call.name;
    Responder keep = call.responder;
    // The same test of a plugin window's calls as the shell with windows makes.
    if (auto refusal = shell::plugin_window_refusal(name, call.window, std::get_if<json::value>(&call.payload)))
      return keep.fail(AppError::message(*refusal));
    if (!lib::invoke_handler(app, std::move(call))) keep.fail(AppError::message(lib::not_found_text(name)));
  };

  for (;;) {
    std::string line;
    bool have = false, done = false;
    {
      std::unique_lock l(in_mu);
      in_cv.wait_for(l, std::chrono::milliseconds(5), [&] { return !lines.empty() || eof; });
      if (!lines.empty()) {
        line = std::move(lines.front());
        lines.pop_front();
        have = true;
      } else if (eof) {
        done = true;
      }
    }
    sh.drain_main();
    if (have) handle(line);
    if (done || exited) break;
  }

  // The answers still due, up to the drain limit; main-thread work keeps running meanwhile.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(opts.drain_timeout_ms);
  while (pending > 0 && std::chrono::steady_clock::now() < until) sh.wait_and_drain(10);
  sh.drain_main();
  reader.join();
  // The exit steps may need the main thread, which this one is (a stop closes plugin
  // windows there): they run beside it.
  std::atomic<bool> steps_done{false};
  std::thread steps([&] {
    lib::run_exit_steps(app);
    steps_done = true;
  });
  while (!steps_done) sh.wait_and_drain(10);
  steps.join();
  runtime.stop();
  return exit_code;
}

}  // namespace tessoray::runner
