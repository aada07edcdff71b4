// A bounded broadcast ring: a send never waits; each receiver keeps its own position and
// is told how many messages it lost when the ring wrapped over them. Receivers learn that
// something arrived through a waker they install, so no async library leaks in here.
#pragma once
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

namespace tessoray::util {

template <class T>
class Broadcast : public std::enable_shared_from_this<Broadcast<T>> {
 public:
  struct Lagged {
    std::uint64_t missed;
  };
  struct Empty {};
  using Received = std::variant<T, Lagged, Empty>;

  class Receiver {
   public:
    Receiver(std::shared_ptr<Broadcast> b, std::uint64_t next) : b_(std::move(b)), next_(next) {}
    ~Receiver() { b_->drop_receiver(this); }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    // The next message, a lag notice (the position then moves to the oldest held), or Empty.
    Received try_recv() { return b_->take(*this); }
    // Called (from the sender's thread, without the ring's lock) after each send.
    void set_waker(std::function<void()> w) {
      std::lock_guard l(b_->mu_);
      waker_ = std::move(w);
    }

   private:
    friend class Broadcast;
    std::shared_ptr<Broadcast> b_;
    std::uint64_t next_;
    std::function<void()> waker_;
  };

  static std::shared_ptr<Broadcast> create(std::size_t capacity) {
    return std::shared_ptr<Broadcast>(new Broadcast(capacity));
  }

  // A receiver that sees every message sent after this call and none before.
  std::unique_ptr<Receiver> subscribe() {
    std::lock_guard l(mu_);
    auto r = std::make_unique<Receiver>(this->shared_from_this(), seq_);
    receivers_.push_back(r.get());
    return r;
  }

  // Gives the number of receivers the message went to; with none it is dropped.
  std::size_t send(T msg) {
    std::vector<std::function<void()>> wakers;
    std::size_t n;
    {
      std::lock_guard l(mu_);
      n = receivers_.size();
      if (n == 0) return 0;
      ring_[seq_ % ring_.size()] = std::move(msg);
      ++seq_;
      for (auto* r : receivers_)
        if (r->waker_) wakers.push_back(r->waker_);
    }
    for (auto& w : wakers) w();
    return n;
  }

  std::size_t receiver_count() const {
    std::lock_guard l(mu_);
    return receivers_.size();
  }

 private:
  explicit Broadcast(std::size_t capacity) : ring_(capacity) {}

  Received take(Receiver& r) {
    std::lock_guard l(mu_);
    if (r.next_ >= seq_) return Empty{};
    std::uint64_t oldest = seq_ > ring_.size() ? seq_ - ring_.size() : 0;
    if (r.next_ < oldest) {
      auto missed = oldest - r.next_;
      r.next_ = oldest;
      return Lagged{missed};
    }
    return T(*ring_[r.next_++ % ring_.size()]);
  }

  void drop_receiver(Receiver* r) {
    std::lock_guard l(mu_);
    receivers_.erase(std::remove(receivers_.begin(), receivers_.end(), r), receivers_.end());
  }

  mutable std::mutex mu_;
  std::vector<std::optional<T>> ring_;
  std::uint64_t seq_ = 0;
  std::vector<Receiver*> receivers_;
};

}  // namespace tessoray::util
