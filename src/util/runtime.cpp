#include "util/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <algorithm>
#include <cstdio>
#include <exception>

#include "util/http.hpp"
#include "util/log.hpp"

namespace tessoray::util {

Runtime::Runtime(unsigned workers, unsigned blocking)
    : work_(std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
          io_.get_executor())),
      blocking_(blocking),
      blocking_threads_(blocking) {
  if (workers == 0) workers = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
  for (unsigned i = 0; i < workers; ++i)
    threads_.emplace_back([this] {
      for (;;) {
        try {
          // One handler at a time, so that each finished one is counted.
          while (io_.run_one() != 0) handled_.fetch_add(1, std::memory_order_release);
          return;
        } catch (const std::exception& e) {
          // A task that throws must not take the runtime down with it.
          log("runtime", std::string("a task failed: ") + e.what());
        }
      }
    });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  abandon_requests(static_cast<const void*>(static_cast<boost::asio::execution_context*>(&io_)));
  blocking_.stop();
  blocking_.join();
}

}  // namespace tessoray::util
