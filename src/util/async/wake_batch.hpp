// Wake-ups gathered on one thread and given once: a thread that hands many results to the
// same waiting threads in a row (the HTTP engine ending several transfers in one turn) wakes
// each of them once, after the last result, instead of once per result.
#pragma once
#include <functional>
#include <memory>
#include <vector>

namespace tessoray::util {

class WakeBatch {
 public:
  // Opens a batch on this thread; batches nest, and the outermost one gives the wake-ups when
  // it closes.
  WakeBatch();
  ~WakeBatch();
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;

  // Keeps `wake` for the batch open on this thread, once per `key` (the one given first
  // stands), with `keep` held until it has run; false when no batch is open, and the caller
  // then wakes at once.
  static bool defer(const void* key, std::shared_ptr<const void> keep, std::function<void()> wake);
  // Whether a batch is open on this thread.
  static bool active();

 private:
  struct Pending {
    const void* key;
    std::shared_ptr<const void> keep;
    std::function<void()> wake;
  };
  bool outer_;
  std::vector<Pending> pending_;
};

}  // namespace tessoray::util
