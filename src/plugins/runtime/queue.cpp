#include "plugins/runtime/queue.hpp"

#include <algorithm>
#include <boost/json.hpp>

#include "util/async/wake_batch.hpp"

namespace tessoray::plugins {

// The receivers of one relay in the order they were found asleep, and how many of them have
// been woken. Whoever wakes takes the next one not yet woken; the list is complete before
// any of them is woken, and one that wakes early by itself waits for it under `mu`.
struct PluginQueue::Relay {
  std::mutex mu;
  std::vector<std::shared_ptr<PluginQueue>> sleepers;
  std::size_t woken = 0;
};

const std::shared_ptr<const boost::json::value>& SharedJson::null() {
  static const auto v = std::make_shared<const boost::json::value>();
  return v;
}

namespace {

// What a JSON value holds in memory: its nodes, their tables and their texts.
std::size_t footprint(const boost::json::value& v) {
  std::size_t n = sizeof(boost::json::value);
  if (auto* s = v.if_string()) return n + s->capacity();
  if (auto* a = v.if_array()) {
    n += a->capacity() * sizeof(boost::json::value);
    for (const auto& e : *a) n += footprint(e) - sizeof(boost::json::value);
    return n;
  }
  if (auto* o = v.if_object()) {
    n += o->capacity() * (sizeof(boost::json::key_value_pair) + sizeof(std::size_t));
    for (const auto& kv : *o) n += kv.key().size() + 1 + footprint(kv.value()) - sizeof(boost::json::value);
    return n;
  }
  return n;
}

std::size_t weight(const PluginMessage& m) {
  auto* e = std::get_if<msg::Event>(&m);
  return e ? e->payload.bytes() : 0;
}

// How many messages `m` stands for in the queue's bound.
std::size_t held_by(const PluginMessage& m) {
  auto* e = std::get_if<msg::Events>(&m);
  return e ? e->count : 1;
}

}  // namespace

SharedJson SharedJson::counted(boost::json::value v) {
  SharedJson out(std::move(v));
  out.bytes_ = footprint(*out);
  return out;
}

PluginQueue::Sent PluginQueue::push_locked(PluginMessage& m, std::size_t* dropped) {
  if (closed_) return Sent::Closed;
  std::size_t room = capacity_ - std::min(held_, capacity_);
  if (auto* batch = std::get_if<msg::Events>(&m)) {
    // The events that find room are taken, the later ones dropped, as one by one.
    std::size_t take = std::min(batch->count, room);
    if (dropped) *dropped = batch->count - take;
    if (take == 0) return Sent::Full;
    batch->count = take;
    q_.push_back(std::move(m));
    held_ += take;
    return Sent::Queued;
  }
  if (dropped) *dropped = 1;
  // Stop, and the answers to waiting requests, are always taken: a dropped answer would
  // leave its waiting entry counting against the plugin's limits for the rest of the run
  // (the limits on waiting requests bound how many such answers there can be).
  if (!std::holds_alternative<msg::Stop>(m) && !std::holds_alternative<msg::Callback>(m) && room == 0)
    return Sent::Full;
  // Counted payloads are bound by their memory too: a thousand large ones are far more than
  // the receiver's own limit.
  std::size_t w = weight(m);
  if (w > kQueueBytes - std::min(bytes_, kQueueBytes)) return Sent::Full;
  if (dropped) *dropped = 0;
  q_.push_back(std::move(m));
  bytes_ += w;
  ++held_;
  return Sent::Queued;
}

PluginQueue::Sent PluginQueue::send(PluginMessage m) {
  Sent r;
  {
    std::lock_guard l(mu_);
    r = push_locked(m);
  }
  if (r != Sent::Queued) return r;
  // Only the plugin thread waits on it.
  if (util::WakeBatch::active())
    if (auto self = weak_from_this().lock())
      if (util::WakeBatch::defer(this, self, [q = self.get()] { q->cv_.notify_one(); })) return r;
  cv_.notify_one();
  return r;
}

std::vector<PluginQueue::Sent> PluginQueue::send_each(const std::vector<std::shared_ptr<PluginQueue>>& queues,
                                                      const std::function<PluginMessage(std::size_t)>& make) {
  return send_each_counted(queues, make, nullptr);
}

std::vector<std::size_t> PluginQueue::send_events(const std::vector<std::shared_ptr<PluginQueue>>& queues,
                                                  const std::string& name, std::vector<boost::json::value> payloads) {
  std::vector<std::size_t> dropped(queues.size(), 0);
  if (payloads.empty() || queues.empty()) return dropped;
  if (payloads.size() == 1) {
    const SharedJson shared(std::move(payloads.front()));
    auto sent = send_each(queues, [&](std::size_t) { return PluginMessage(msg::Event{name, shared}); });
    for (std::size_t i = 0; i < queues.size(); ++i) dropped[i] = sent[i] == Sent::Full ? 1 : 0;
    return dropped;
  }
  const std::size_t n = payloads.size();
  auto shared = std::make_shared<const std::vector<boost::json::value>>(std::move(payloads));
  send_each_counted(queues, [&](std::size_t) { return PluginMessage(msg::Events{name, shared, n}); }, &dropped);
  return dropped;
}

std::vector<PluginQueue::Sent> PluginQueue::send_each_counted(const std::vector<std::shared_ptr<PluginQueue>>& queues,
                                                              const std::function<PluginMessage(std::size_t)>& make,
                                                              std::vector<std::size_t>* dropped) {
  std::vector<Sent> out(queues.size(), Sent::Closed);
  auto relay = std::make_shared<Relay>();
  {
    std::lock_guard fill(relay->mu);
    relay->sleepers.reserve(queues.size());
    for (std::size_t i = 0; i < queues.size(); ++i) {
      auto& q = *queues[i];
      auto m = make(i);
      std::lock_guard l(q.mu_);
      std::size_t lost = 0;
      out[i] = q.push_locked(m, &lost);
      if (dropped && out[i] != Sent::Closed) (*dropped)[i] = lost;
      // A receiver awake now sees its message before it waits again; one that still owes a
      // relay its help is woken by that relay.
      if (out[i] != Sent::Queued || !q.waiting_ || q.duty_) continue;
      q.duty_ = relay;
      relay->sleepers.push_back(queues[i]);
    }
  }
  wake_next(relay, 2);
  return out;
}

void PluginQueue::wake_next(const std::shared_ptr<Relay>& relay, std::size_t most) {
  if (!relay) return;
  for (std::size_t n = 0; n < most; ++n) {
    std::shared_ptr<PluginQueue> q;
    {
      std::lock_guard l(relay->mu);
      if (relay->woken == relay->sleepers.size()) return;
      q = relay->sleepers[relay->woken++];
    }
    q->cv_.notify_one();
  }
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
  auto duty = std::exchange(duty_, nullptr);
  Recv r = Recv::TimedOut;
  if (!q_.empty()) {
    out = std::move(q_.front());
    q_.pop_front();
    bytes_ -= std::min(bytes_, weight(out));
    held_ -= std::min(held_, held_by(out));
    r = Recv::Message;
  } else if (disconnected_) {
    r = Recv::Disconnected;
  }
  l.unlock();
  wake_next(duty, static_cast<std::size_t>(-1));
  return r;
}

void PluginQueue::close() {
  std::deque<PluginMessage> drop;
  std::shared_ptr<Relay> duty;
  {
    std::lock_guard l(mu_);
    closed_ = true;
    drop.swap(q_);
    bytes_ = 0;
    held_ = 0;
    duty = std::exchange(duty_, nullptr);
  }
  // A receiver that ends still helps the relay it was part of.
  wake_next(duty, static_cast<std::size_t>(-1));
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

std::size_t PluginQueue::bytes() {
  std::lock_guard l(mu_);
  return bytes_;
}

}  // namespace tessoray::plugins
