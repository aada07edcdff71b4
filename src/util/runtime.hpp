// The asynchronous runtime: one io_context run by a worker pool, a one-thread lane for the
// connections whose answers callers wait on, and a separate blocking pool for file work inside
// commands.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

namespace tessoray::util {

class Runtime {
 public:
  explicit Runtime(unsigned workers = 0, unsigned blocking = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  boost::asio::io_context::executor_type executor() { return io_.get_executor(); }
  // The lane: one thread that waits for its own sockets and runs what they wake. A connection
  // read and written there hands each answer to the request that waits for it on the thread
  // that read it: on the workers, every socket event woke one worker to read it and another to
  // take over the waiting for the next, and each request went from worker to worker.
  boost::asio::io_context& lane() { return lane_; }
  boost::asio::io_context::executor_type lane_executor() { return lane_.get_executor(); }
  boost::asio::thread_pool& blocking_pool() { return blocking_; }
  // Stops the workers and joins them; idempotent.
  void stop();
  unsigned workers() const { return static_cast<unsigned>(threads_.size()); }
  unsigned blocking_threads() const { return blocking_threads_; }
  // How many handlers the workers and the lane have finished so far. It stands still while the runtime has
  // nothing to do, which is how a test knows that what it set off has run (see tests/support).
  std::uint64_t handled() const { return handled_.load(std::memory_order_acquire); }

  // Runs `f` on the blocking pool and resumes the caller with its result.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
    using R = std::invoke_result_t<F>;
    // Built before the co_await: GCC 12 relocates a lambda temporary inside a co_await
    // expression bit for bit and destroys it twice (captured strings and shared_ptrs break).
    auto op = boost::asio::co_spawn(
        blocking_.get_executor(),
        [f = std::move(f)]() mutable -> boost::asio::awaitable<R> { co_return f(); },
        boost::asio::use_awaitable);
    co_return co_await std::move(op);
  }

 private:
  // An io_context that can be shut down before it is destroyed: the two contexts' pending
  // work holds objects of the other (a lane socket in a worker's task, a worker's timer in a
  // lane task), so both drop their work before either goes.
  struct Context : boost::asio::io_context {
    using boost::asio::io_context::io_context;
    using boost::asio::execution_context::shutdown;
  };
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  void run_counted(boost::asio::io_context& io);
  Context io_;
  Context lane_{1};
  std::unique_ptr<Guard> work_;
  std::unique_ptr<Guard> lane_work_;
  boost::asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
  std::thread lane_thread_;
  unsigned blocking_threads_;
  std::atomic<std::uint64_t> handled_{0};
};

}  // namespace tessoray::util
