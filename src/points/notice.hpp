// The pages' word that the wallets changed: chat can move hundreds of balances a second, and a
// page that read the list again for each would do nothing else, so changes are gathered and told
// as one "points://wallets" event at most once per gap on the app's clock.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "util/clock.hpp"
#include "util/runtime.hpp"

namespace tessoray::points {

inline constexpr const char* kWalletsEvent = "points://wallets";

class WalletsNotice {
 public:
  using Tell = std::function<void()>;
  WalletsNotice(util::Runtime* runtime, util::Clock* clock) : runtime_(runtime), clock_(clock) {}
  // How the word reaches the pages; set once when the app's state is made. Without it changes
  // are told to no one.
  void set_tell(Tell fn);
  // A change was made: the first of a gap starts the wait, the rest ride on it. `owner` keeps
  // the book alive until the word is told.
  void note(std::shared_ptr<void> owner);
  // A word is waiting to be told.
  bool pending() const { return pending_.load(); }
  static constexpr std::chrono::milliseconds kGap{250};

 private:
  util::Runtime* runtime_;
  util::Clock* clock_;
  std::atomic<bool> pending_{false};
  std::mutex tell_mu_;
  Tell tell_;
};

}  // namespace tessoray::points
