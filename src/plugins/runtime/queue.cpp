#include "plugins/runtime/queue.hpp"

namespace tessoray::plugins {

// The receivers of one relay in the order they were found asleep: the sender wakes the
// first two, and receiver i wakes 2i+2 and 2i+3. The list is complete before any of them is
// woken; one that wakes early by itself waits for it under `mu`.
struct PluginQueue::Relay {
  std::mutex mu;
  std::vector<std::shared_ptr<PluginQueue>> sleepers;
};

PluginQueue::Sent PluginQueue::push_locked(PluginMessage& m) {
  if (closed_) return Sent::Closed;
  // Stop, and the answers to waiting requests, are always taken: a dropped answer would
  // leave its waiting entry counting against the plugin's limits for the rest of the run
  // (the limits on waiting requests bound how many such answers there can be).
  if (!std::holds_alternative<msg::Stop>(m) && !std::holds_alternative<msg::Callback>(m) && q_.size() >= capacity_)
    return Sent::Full;
  q_.push_back(std::move(m));
  return Sent::Queued;
}

PluginQueue::Sent PluginQueue::send(PluginMessage m) {
  Sent r;
  {
    std::lock_guard l(mu_);
    r = push_locked(m);
  }
  if (r == Sent::Queued) cv_.notify_one();  // only the plugin thread waits on it
  return r;
}

std::vector<PluginQueue::Sent> PluginQueue::send_each(const std::vector<std::shared_ptr<PluginQueue>>& queues,
                                                      const std::function<PluginMessage(std::size_t)>& make) {
  std::vector<Sent> out(queues.size(), Sent::Closed);
  auto relay = std::make_shared<Relay>();
  {
    std::lock_guard fill(relay->mu);
    for (std::size_t i = 0; i < queues.size(); ++i) {
      auto& q = *queues[i];
      auto m = make(i);
      std::lock_guard l(q.mu_);
      out[i] = q.push_locked(m);
      // A receiver awake now sees its message before it waits again; one that still owes a
      // relay its wake-ups is woken by that relay.
      if (out[i] != Sent::Queued || !q.waiting_ || q.duty_.relay) continue;
      q.duty_ = {relay, relay->sleepers.size()};
      relay->sleepers.push_back(queues[i]);
    }
  }
  wake_next({relay, static_cast<std::size_t>(-1)});
  return out;
}

void PluginQueue::wake_next(const Duty& duty) {
  if (!duty.relay) return;
  std::vector<std::shared_ptr<PluginQueue>> next;
  {
    std::lock_guard l(duty.relay->mu);
    auto& s = duty.relay->sleepers;
    // The sender is the node before the first: it wakes 0 and 1.
    std::size_t first = duty.index == static_cast<std::size_t>(-1) ? 0 : 2 * duty.index + 2;
    for (std::size_t c = first; c < first + 2 && c < s.size(); ++c) next.push_back(s[c]);
  }
  for (auto& q : next) q->cv_.notify_one();
}

PluginQueue::Recv PluginQueue::recv(PluginMessage& out, util::Clock::Duration timeout) {
  std::unique_lock l(mu_);
  auto wake = [&] { return !q_.empty() || disconnected_; };
  if (!wake() && timeout > util::Clock::Duration::zero()) {
    waiting_ = true;
    wait_target_ = clock_.now() + timeout;
    idle_cv_.notify_all();
    clock_.wait_until(wait_target_, l, cv_, wake);
    waiting_ = false;
  }
  Duty duty = std::exchange(duty_, {});
  Recv r = Recv::TimedOut;
  if (!q_.empty()) {
    out = std::move(q_.front());
    q_.pop_front();
    r = Recv::Message;
  } else if (disconnected_) {
    r = Recv::Disconnected;
  }
  l.unlock();
  wake_next(duty);
  return r;
}

void PluginQueue::close() {
  std::deque<PluginMessage> drop;
  Duty duty;
  {
    std::lock_guard l(mu_);
    closed_ = true;
    drop.swap(q_);
    duty = std::exchange(duty_, {});
  }
  // A receiver that ends still passes the wake-ups it owes.
  wake_next(duty);
}

void PluginQueue::disconnect() {
  {
    std::lock_guard l(mu_);
    disconnected_ = true;
  }
  cv_.notify_all();
}

bool PluginQueue::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock l(mu_);
  auto until = std::chrono::steady_clock::now() + timeout;
  auto idle = [&] { return closed_ || (waiting_ && q_.empty() && wait_target_ > clock_.now()); };
  while (!idle()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    if (!idle_cv_.wait_for(l, std::chrono::milliseconds(20), idle)) cv_.notify_all();  // let the receiver look again
  }
  return true;
}

std::size_t PluginQueue::size() {
  std::lock_guard l(mu_);
  return q_.size();
}

}  // namespace tessoray::plugins
