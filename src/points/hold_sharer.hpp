// Changes that several threads want to make under one exclusive lock, made under one hold of
// it: chat batches of eight streams arrive at once, and each taking the book's lock in turn
// passes the lock from thread to thread eight times. A thread hands its work in; when nobody
// is doing the work, it takes the lock once for everything handed in so far (its own and that
// of the threads that came meanwhile) and the others wait for theirs to be done; work handed
// in while a hold is under way is done by the next one.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace tessoray::points {

// A shared hold of `mu`, waited for awake for about as long as a shared exclusive hold lasts
// before sleeping: a chat batch's lookups wait for another's changes without a wake-up.
std::shared_lock<std::shared_mutex> shared_hold_awake(std::shared_mutex& mu);

class HoldSharer {
 public:
  // Runs `work` under a hold made by `take_hold` (which may be shared with other threads'
  // work), in the order handed in, and returns once it is done. The work must take none of the
  // locks a caller of `run` may hold. An exception of the work is thrown to its own caller.
  template <class TakeHold>
  void run(const std::function<void()>& work, TakeHold&& take_hold) {
    Job job{&work};
    std::unique_lock l(mu_);
    waiting_.push_back(&job);
    while (!job.done.load(std::memory_order_acquire)) {
      if (busy_) {
        // A hold of eight batches lasts a fraction of a millisecond: waiting for it awake saves
        // the sleep and the wake-up, which on a busy machine take longer than the work.
        l.unlock();
        for (int i = 0; i < kSpins && !job.done.load(std::memory_order_acquire); ++i) pause();
        l.lock();
        if (job.done.load(std::memory_order_acquire)) break;
        if (busy_) cv_.wait(l);
        continue;
      }
      busy_ = true;
      std::vector<Job*> jobs;
      jobs.swap(waiting_);
      l.unlock();
      {
        auto hold = take_hold();
        ++holds_;
        for (Job* j : jobs) {
          try {
            (*j->work)();
          } catch (...) {
            j->error = std::current_exception();
          }
        }
      }
      l.lock();
      for (Job* j : jobs) j->done.store(true, std::memory_order_release);
      busy_ = false;
      cv_.notify_all();
    }
    if (job.error) std::rethrow_exception(job.error);
  }
  // How many pieces of work wait to be done (the tests line threads up with it).
  std::size_t waiting() {
    std::lock_guard l(mu_);
    return waiting_.size();
  }
  // How many holds the work has taken.
  std::size_t holds() const { return holds_.load(); }
  // About 100 µs of waiting awake before sleeping.
  static constexpr int kSpins = 4000;
  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
  }

 private:
  struct Job {
    const std::function<void()>* work;
    std::atomic<bool> done{false};
    std::exception_ptr error;
  };

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Job*> waiting_;
  bool busy_ = false;
  std::atomic<std::size_t> holds_{0};
};

}  // namespace tessoray::points
