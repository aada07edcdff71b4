// The overlay host page in headless Chromium, loaded from the core's overlay server as OBS loads
// it: its animation frame rate while idle, then, in the same run, with 400 pieces of confetti
// and a plugin canvas sent a new frame 22 times a second (each of 200 drawings).
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <thread>

#include "bench_core.hpp"
#include "browser.hpp"

namespace json = boost::json;
using namespace tessoray;

namespace {

// One token ties the run together: the layout is published under it, the host page carries it in
// its query and the effects are addressed to it, so all three uses must stay the same.
const char* kToken = "benchbenchbenchbenchbenchbench01";

// The page's animation frames a second, counted over `ms` in the page.
const std::string kFrameRate = R"JS(
return await new Promise((done) => {
  let n = 0;
  const t0 = performance.now();
  const frame = () => {
    n++;
    const t = performance.now() - t0;
    if (t < MS) requestAnimationFrame(frame); else done(n * 1000 / t);
  };
  requestAnimationFrame(frame);
});
)JS";

// Only the first "MS" is replaced, so the script must hold that mark exactly once; 3000 turns the
// test into "t < 3000". The script divides by the time that really passed, not by ms, so a late
// last frame doesn't skew the rate: 181 frames in 3016 ms give about 60.
std::string frame_rate_script(int ms) {
  auto s = kFrameRate;
  s.replace(s.find("MS"), 2, std::to_string(ms));
  return s;
}

// The frame number shifts every rectangle, so consecutive frames differ. With n = 10, rectangle
// 100 lands at x = 750 % 620 = 130 and y = 310. The moduli keep each 16-pixel square inside the
// 640 by 360 canvas: the furthest edges are 635 and 355.
json::object canvas_frame(int n) {
  json::array ops{json::array{"clear", "#00000000"}};
  for (int i = 0; i < 200; ++i)
    ops.push_back(json::array{"rect", (i * 7 + n * 5) % 620, (i * 3 + n) % 340, 16, 16, i % 2 ? "#ff0000" : "#34d399"});
  return {{"kind", "canvas"}, {"plugin", "bench"}, {"id", "board"}, {"width", 640}, {"height", 360},
          {"x", 0.5}, {"y", 0.5}, {"ops", std::move(ops)}};
}

void BM_ConfettiAndCanvasFrameRate(benchmark::State& state) {
  bench::BenchCore core("overlay-confetti-bench");
  auto server = core.call("overlay_server", json::object{});
  if (server.kind != CommandReply::Kind::Json) {
    state.SkipWithError("the overlay server did not start");
    return;
  }
  auto base = std::string(json::parse(server.data).at("base").as_string());
  json::object doc{{"canvas", json::object{{"width", 1280}, {"height", 720}}},
                   {"layers", json::array{json::object{{"id", "title"}, {"type", "text"}, {"text", "Bench"}, {"x", 20},
                                                       {"y", 20}, {"style", json::object{{"fontSize", 28}}}}}}};
  core.call("overlay_publish",
            json::object{{"token", kToken},
                         {"payload", json::object{{"v", 1}, {"name", "Bench"}, {"doc", doc}, {"values", json::object{}},
                                                  {"images", json::object{}}, {"since", 1}}}});
  test::Browser chromium;
  if (!chromium.ready()) {
    state.SkipWithError(("no headless Chromium: " + chromium.why()).c_str());
    return;
  }
  auto opened = chromium.open("host", base + "/overlay-host/?t=" + kToken, 1280, 720);
  // Until the host element exists the optional chaining yields undefined, which just keeps the
  // wait going.
  if (opened.at("ok") != true ||
      !chromium.wait_true("host", "document.querySelector('.ov-host')?.dataset.status === 'open'")) {
    state.SkipWithError("the host page did not open: is web/dist built into the core?");
    return;
  }
  for (auto _ : state) {
    // The idle rate has to be taken before any effect is sent, as it is the baseline for the busy
    // one.
    auto idle = chromium.eval("host", frame_rate_script(3000));
    // Confetti for the whole measurement, and canvas frames at 22 a second beside it.
    core.call("overlay_fx", json::object{{"tokens", json::array{kToken}},
                                         {"payload", json::object{{"kind", "confetti"}, {"seconds", 15}, {"count", 400}}}});
    // The feeder reads this flag and counts into frames by reference, so it must be joined before
    // either goes out of scope.
    std::atomic<bool> feeding = true;
    std::atomic<int> frames = 0;
    std::thread feeder([&] {
      auto next = std::chrono::steady_clock::now();
      for (int n = 0; feeding; ++n) {
        core.call("overlay_fx", json::object{{"tokens", json::array{kToken}}, {"payload", canvas_frame(n)}});
        ++frames;
        // The deadline moves on from the last deadline, not from now, so a slow send shortens the
        // next sleep and the average stays near one frame per 45454 microseconds.
        next += std::chrono::microseconds(1'000'000 / 22);
        std::this_thread::sleep_until(next);
      }
    });
    // Counting starts once both effects are on the page, or the busy rate would include unloaded
    // time. A failure is only remembered here, because leaving before the join would destroy a
    // running thread and end the program.
    bool shown = chromium.wait_true("host", "!!document.querySelector('.ov-fx-confetti') && !!document.querySelector('.ov-fx-canvas')");
    auto busy = chromium.eval("host", frame_rate_script(3000));
    auto pieces = chromium.eval("host", "return document.querySelectorAll('.ov-fx-confetti i').length");
    feeding = false;
    feeder.join();
    if (!shown || !idle.is_number() || !busy.is_number()) {
      state.SkipWithError("the effects did not show or the page did not count its frames");
      break;
    }
    state.counters["fps_idle"] = idle.to_number<double>();
    state.counters["fps_busy"] = busy.to_number<double>();
    // 1 means the effects cost no frames; 45 busy against 60 idle gives 0.75.
    state.counters["busy_to_idle"] = busy.to_number<double>() / idle.to_number<double>();
    state.counters["confetti_drawn"] = pieces.is_number() ? pieces.to_number<double>() : 0;
    state.counters["canvas_frames_sent"] = frames.load();
  }
  core.stop();
}
BENCHMARK(BM_ConfettiAndCanvasFrameRate)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
