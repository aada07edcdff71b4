#include "util/async/wake_batch.hpp"

#include <algorithm>

namespace tessoray::util {

namespace {
thread_local WakeBatch* open_batch = nullptr;
}

WakeBatch::WakeBatch() : outer_(open_batch == nullptr) {
  if (outer_) open_batch = this;
}

WakeBatch::~WakeBatch() {
  if (!outer_) return;
  // A wake-up may hand on work that opens a batch of its own: this one is closed first.
  open_batch = nullptr;
  auto pending = std::move(pending_);
  for (auto& p : pending) p.wake();
}

bool WakeBatch::active() { return open_batch != nullptr; }

bool WakeBatch::defer(const void* key, std::shared_ptr<const void> keep, std::function<void()> wake) {
  WakeBatch* b = open_batch;
  if (!b) return false;
  bool known = std::any_of(b->pending_.begin(), b->pending_.end(), [&](const Pending& p) { return p.key == key; });
  if (!known) b->pending_.push_back(Pending{key, std::move(keep), std::move(wake)});
  return true;
}

}  // namespace tessoray::util
