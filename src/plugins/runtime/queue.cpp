#include "plugins/runtime/queue.hpp"

namespace tessoray::plugins {

PluginQueue::Sent PluginQueue::send(PluginMessage m) {
  {
    std::lock_guard l(mu_);
    if (closed_) return Sent::Closed;
    // Stop, and the answers to waiting requests, are always taken: a dropped answer would
    // leave its waiting entry counting against the plugin's limits for the rest of the run
    // (the limits on waiting requests bound how many such answers there can be).
    if (!std::holds_alternative<msg::Stop>(m) && !std::holds_alternative<msg::Callback>(m) && q_.size() >= capacity_)
      return Sent::Full;
    q_.push_back(std::move(m));
  }
  cv_.notify_one();  // only the plugin thread waits on it
  return Sent::Queued;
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
  if (!q_.empty()) {
    out = std::move(q_.front());
    q_.pop_front();
    return Recv::Message;
  }
  return disconnected_ ? Recv::Disconnected : Recv::TimedOut;
}

void PluginQueue::close() {
  std::deque<PluginMessage> drop;
  {
    std::lock_guard l(mu_);
    closed_ = true;
    drop.swap(q_);
  }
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
