// Running the device manager's tasks from a test: on the app's runtime, with the virtual
// clock moved only while the task waits on it, in steps that keep every wait exact.
#pragma once
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <future>
#include <map>

#include "core/state.hpp"
#include "devices/devices.hpp"
#include "test_support.hpp"
#include "util/clock.hpp"

namespace tessoray::test {

inline devices::Devices& devices_of(TestApp& t) {
  auto* d = devices::devices_state_lookup(t.app());
  EXPECT_NE(d, nullptr);
  return *d;
}

template <class T>
std::future<T> spawn(TestApp& t, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(t.app().runtime.executor(), std::move(task), boost::asio::use_future);
}

// Light tests give the light share a virtual clock of its own: the app's clock also carries
// the boot's and the updater's waits, which would make every sleep look like the light task's.
// Waits for the task, moving the clock 10 ms at a time whenever a sleep is under way. A Govee
// status query that is expected to be answered (`govee_answers`) is never timed out by the
// clock: its 1.5 s wait is left alone until the reply has ended it. (A task with other waits
// of 1.5 s or more, like discovery's, passes false.)
// `settle`, when given, waits (in real time) until the fakes have taken in what was sent, so
// that what they record carries the time it was sent at.
using Settle = std::function<void()>;

template <class T>
T drive(TestApp& t, util::VirtualClock& c, std::future<T>& f, bool govee_answers = true, const Settle& settle = {}) {
  auto ready = [&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  for (int guard = 0; guard < 200000 && !ready(); ++guard) {
    if (!t.wait_for([&] { return ready() || c.sleepers() > 0; }, std::chrono::seconds(20))) break;
    if (ready()) break;
    auto status_wait = c.now() + std::chrono::milliseconds(1500);
    if (govee_answers && c.has_sleeper_until(status_wait)) {
      t.wait_for([&] { return ready() || !c.has_sleeper_until(status_wait); }, std::chrono::seconds(20));
      continue;
    }
    if (settle) settle();
    c.advance(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ready()) << "the task did not finish";
  return f.get();
}

template <class T>
T run_task(TestApp& t, util::VirtualClock& c, boost::asio::awaitable<T> task, bool govee_answers = true,
           const Settle& settle = {}) {
  auto f = spawn(t, std::move(task));
  return drive(t, c, f, govee_answers, settle);
}

// A command answered while the clock is driven the same way.
inline Reply call_driven(TestApp& t, util::VirtualClock& c, const std::string& name, boost::json::value args,
                         bool govee_answers = true, const Settle& settle = {}) {
  auto pending = t.start(name, std::move(args));
  auto ready = [&] { return pending->has_value(); };
  // The answer is written under the app's lock on the runtime's thread: look at it under that lock
  // too (a wait of no time), never bare.
  auto answered = [&] { return t.wait_for(ready, std::chrono::milliseconds(0)); };
  for (int guard = 0; guard < 200000 && !answered(); ++guard) {
    if (!t.wait_for([&] { return ready() || c.sleepers() > 0; }, std::chrono::seconds(20))) break;
    if (answered()) break;
    auto status_wait = c.now() + std::chrono::milliseconds(1500);
    if (govee_answers && c.has_sleeper_until(status_wait)) {
      t.wait_for([&] { return ready() || !c.has_sleeper_until(status_wait); }, std::chrono::seconds(20));
      continue;
    }
    if (settle) settle();
    c.advance(std::chrono::milliseconds(10));
  }
  bool got = answered();
  EXPECT_TRUE(got) << name << " did not answer";
  return got ? **pending : Reply{};
}

}  // namespace tessoray::test
