#include "points/notice.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace tessoray::points {

void WalletsNotice::set_tell(Tell fn) {
  std::lock_guard l(tell_mu_);
  tell_ = std::move(fn);
}

void WalletsNotice::note(std::shared_ptr<void> owner) {
  {
    std::lock_guard l(tell_mu_);
    if (!tell_ || !runtime_ || !clock_) return;
  }
  if (pending_.exchange(true)) return;
  try {
    boost::asio::co_spawn(
        runtime_->executor(),
        [this, owner = std::move(owner)]() -> boost::asio::awaitable<void> {
          co_await clock_->sleep_for(kGap);
          // Cleared before the word goes, so a change made while the page reads starts a new
          // wait and is told too.
          pending_ = false;
          std::lock_guard l(tell_mu_);
          if (tell_) tell_();
        },
        boost::asio::detached);
  } catch (...) {
    // Leave the flag clear so that the next change tries again.
    pending_ = false;
  }
}

}  // namespace tessoray::points
