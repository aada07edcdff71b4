// The request path of one identified connection and the handle of the running connection
// task, shared by the OBS link's own files.
#pragma once
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "obs/mod.hpp"
#include "util/async/oneshot.hpp"
#include "util/websocket.hpp"

namespace tessoray::obs {

using Slot = util::OneShot<RoundTripResult>;

struct Queued {
  std::string id;
  std::string frame;
  std::shared_ptr<Slot> slot;
};

struct Link {
  explicit Link(boost::asio::any_io_executor ex) : wake(ex, 1) {}
  std::mutex mu;
  bool closed = false;
  std::deque<Queued> queue;
  // Waiting answers by request id; a request that gives up waiting takes its entry out.
  std::map<std::string, std::shared_ptr<Slot>> pending;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;

  bool push(Queued q) {
    std::lock_guard l(mu);
    if (closed) return false;
    queue.push_back(std::move(q));
    (void)wake.try_send(boost::system::error_code{});
    return true;
  }
  void forget(const std::string& id) {
    std::lock_guard l(mu);
    pending.erase(id);
    std::erase_if(queue, [&](const Queued& q) { return q.id == id; });
  }
  std::shared_ptr<Slot> take_pending(const std::string& id) {
    std::lock_guard l(mu);
    auto it = pending.find(id);
    if (it == pending.end()) return nullptr;
    auto s = it->second;
    pending.erase(it);
    return s;
  }
  // Ends the link: every waiting request learns that OBS went away.
  void close_all() {
    std::map<std::string, std::shared_ptr<Slot>> p;
    std::deque<Queued> q;
    {
      std::lock_guard l(mu);
      closed = true;
      p.swap(pending);
      q.swap(queue);
      (void)wake.try_send(boost::system::error_code{});
    }
    for (auto& [id, s] : p) s->send(std::unexpected(std::string("OBS disconnected.")));
    for (auto& e : q) e.slot->send(std::unexpected(std::string("OBS disconnected.")));
  }
};

struct SessionTask {
  std::mutex mu;
  bool stopped = false;
  std::shared_ptr<util::WebSocketClient> ws;
  void abort() {
    std::shared_ptr<util::WebSocketClient> w;
    {
      std::lock_guard l(mu);
      stopped = true;
      w = ws;
    }
    if (w) w->abort();
  }
  bool set_ws(std::shared_ptr<util::WebSocketClient> w) {
    std::lock_guard l(mu);
    ws = std::move(w);
    return !stopped;
  }
};

}  // namespace tessoray::obs
