#include "util/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <algorithm>
#include <cstdio>
#include <exception>

#include "util/http.hpp"
#include "util/log.hpp"

namespace tessoray::util {

Runtime::Runtime(unsigned workers, unsigned blocking)
    : work_(std::make_unique<Guard>(io_.get_executor())),
      lane_work_(std::make_unique<Guard>(lane_.get_executor())),
      blocking_(blocking),
      blocking_threads_(blocking) {
  if (workers == 0) workers = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { run_counted(io_); });
  lane_thread_ = std::thread([this] { run_counted(lane_); });
}

void Runtime::run_counted(boost::asio::io_context& io) {
  for (;;) {
    try {
      // One handler at a time, so that each finished one is counted.
      while (io.run_one() != 0) handled_.fetch_add(1, std::memory_order_release);
      return;
    } catch (const std::exception& e) {
      // A task that throws must not take the runtime down with it.
      log("runtime", std::string("a task failed: ") + e.what());
    }
  }
}

Runtime::~Runtime() {
  stop();
  // The lane's work first: the workers' tasks hold its sockets, and a socket let go after
  // its context's shutdown is only closed.
  lane_.shutdown();
  io_.shutdown();
}

void Runtime::stop() {
  work_.reset();
  lane_work_.reset();
  io_.stop();
  lane_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  if (lane_thread_.joinable()) lane_thread_.join();
  abandon_requests(static_cast<const void*>(static_cast<boost::asio::execution_context*>(&io_)));
  abandon_requests(static_cast<const void*>(static_cast<boost::asio::execution_context*>(&lane_)));
  blocking_.stop();
  blocking_.join();
}

}  // namespace tessoray::util
