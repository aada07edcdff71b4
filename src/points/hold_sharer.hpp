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
#include <vector>

namespace tessoray::points {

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
    while (!job.done) {
      if (busy_) {
        cv_.wait(l);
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
      for (Job* j : jobs) j->done = true;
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

 private:
  struct Job {
    const std::function<void()>* work;
    bool done = false;
    std::exception_ptr error;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Job*> waiting_;
  bool busy_ = false;
  std::atomic<std::size_t> holds_{0};
};

}  // namespace tessoray::points
