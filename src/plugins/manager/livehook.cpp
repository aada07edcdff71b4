#include "plugins/manager/livehook.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include "util/async/oneshot.hpp"
#include "plugins/api/chat_values.hpp"
#include "plugins/api/chats.hpp"
#include "plugins/manager/manager.hpp"

namespace tessoray::plugins {
namespace asio = boost::asio;
namespace json = boost::json;

namespace {

using Verdicts = std::vector<MiddlewareVerdict>;
using Shot = util::OneShot<Verdicts>;

// The waiting pass's channel as the plugin's side reaches it. The channel belongs to the
// app's loop and must go before that loop does, while a plugin may hold its request for as
// long as it likes (a late answer, a queue that is never read): so the plugin's side never
// owns the channel, and uses it only under this lock, which the pass takes to let go of it.
struct ReplyPort {
  std::mutex mu;
  Shot* shot = nullptr;
  void send(Verdicts v) {
    std::lock_guard l(mu);
    if (shot) shot->send(std::move(v));
  }
  void close() {
    std::lock_guard l(mu);
    if (shot) shot->close();
  }
};

// The pass's hold on the port: the wait is over (or the pass itself is going) once it ends.
struct Unplug {
  std::shared_ptr<ReplyPort> port;
  ~Unplug() {
    std::lock_guard l(port->mu);
    port->shot = nullptr;
  }
};

// Closes the reply channel when the last copy of the reply goes without answering: a
// plugin that ended, or a message its full queue dropped, counts as no answer at once.
struct CloseOnDrop {
  std::shared_ptr<ReplyPort> port;
  std::shared_ptr<std::atomic<bool>> pending;
  bool answered = false;
  ~CloseOnDrop() {
    // Unanswered: the plugin holds nothing of ours any more. (An answered request already
    // cleared the mark, which a later request may have set again.)
    if (pending && !answered) pending->store(false);
    if (port) port->close();
  }
};

bool listens_for_chat(PluginShared& sh) {
  std::lock_guard l(sh.subs_mu);
  for (auto it = sh.subscriptions.lower_bound("chat"); it != sh.subscriptions.end() && it->starts_with("chat"); ++it)
    if (*it == "chat" || it->starts_with("chat.")) return true;
  return false;
}

// The batch after one plugin's decisions; none when it kept every line as it was.
std::shared_ptr<std::vector<live::ChatMessage>> apply_verdicts(const std::vector<live::ChatMessage>& messages,
                                                               const Verdicts& verdicts) {
  bool same = std::all_of(verdicts.begin(), verdicts.end(),
                          [](const MiddlewareVerdict& v) { return v.kind == MiddlewareVerdict::Kind::Keep; });
  if (same) return nullptr;
  auto out = std::make_shared<std::vector<live::ChatMessage>>();
  out->reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto& v = verdicts[i];
    if (v.kind == MiddlewareVerdict::Kind::Drop) continue;
    out->push_back(messages[i]);
    if (v.kind == MiddlewareVerdict::Kind::Changed) out->back().parts = {live::ChatPart::of_text(v.text)};
  }
  return out;
}

}  // namespace

asio::awaitable<std::vector<live::ChatMessage>> PluginLiveHook::middleware(std::string,
                                                                           std::vector<live::ChatMessage> messages,
                                                                           bool backlog) {
  std::vector<manager::PluginManager::RunTarget> targets;
  if (auto m = manager_.lock()) targets = m->loaded_runs([](PluginShared& sh) { return sh.middleware.load() != 0; });
  if (targets.empty()) co_return messages;
  auto ex = co_await asio::this_coro::executor;
  // The batch in its current form, shared read-only with the plugin asked; a new one is
  // made only when a plugin changed something.
  auto current = std::make_shared<std::vector<live::ChatMessage>>(std::move(messages));
  for (auto& t : targets) {
    if (current->empty()) break;
    auto pending = pending_flag(t.shared);
    if (pending->exchange(true)) {
      console::console_append(*t.shared, 2, "middleware", kMiddlewareLate);
      continue;
    }
    auto shot = std::make_shared<Shot>(ex);
    auto port = std::make_shared<ReplyPort>();
    port->shot = shot.get();
    Unplug unplug{port};  // goes before the channel does
    auto guard = std::make_shared<CloseOnDrop>();
    guard->port = port;
    guard->pending = pending;
    auto request = chat::middleware_pass(current, backlog, [guard](Verdicts v) {
      guard->answered = true;
      guard->pending->store(false);
      guard->port->send(std::move(v));
    });
    guard.reset();
    // A closed queue is a plugin that has ended: on to the next one without a word. A full
    // queue dropped the request, which closed the channel: that is reported below.
    ++waiting_;
    if (manager::PluginManager::send_to_run(t, std::move(request)) == PluginQueue::Sent::Closed) {
      --waiting_;
      continue;
    }
    // One deadline per plugin from the moment of sending; a late answer finds the channel
    // already expired and is discarded.
    shot->expire_after(clock_, kMiddlewareBudget, ex);
    auto outcome = co_await shot->wait();
    --waiting_;
    if (outcome.first != Shot::End::Value || !outcome.second || outcome.second->size() != current->size()) {
      console::console_append(*t.shared, 2, "middleware", kMiddlewareLate);
      continue;
    }
    if (auto next = apply_verdicts(*current, *outcome.second)) current = std::move(next);
  }
  // A plugin that answered late may still be reading the lines: copy them out then.
  if (current.use_count() == 1) co_return std::move(*current);
  co_return std::vector<live::ChatMessage>(*current);
}

std::shared_ptr<std::atomic<bool>> PluginLiveHook::pending_flag(const std::shared_ptr<PluginShared>& run) {
  std::lock_guard l(late_mu_);
  std::erase_if(late_, [](auto& kv) { return kv.second.first.expired(); });
  auto& slot = late_[run.get()];
  if (slot.first.lock() != run) slot = {run, std::make_shared<std::atomic<bool>>(false)};
  return slot.second;
}

void PluginLiveHook::chat(const live::ChatBatch& b) {
  if (books_) books_(b);
  auto m = manager_.lock();
  if (!m) return;
  if (!b.messages.empty()) {
    auto targets = m->loaded_runs(listens_for_chat);
    if (!targets.empty()) {
      auto lines = std::make_shared<const std::vector<live::ChatMessage>>(b.messages);
      manager::PluginManager::send_to_runs(
          targets, [&](std::size_t) { return PluginMessage(chat::deliver_lines(lines, b.backlog)); });
    }
  }
  if (!b.removedIds.empty() || !b.removedAuthors.empty()) {
    auto targets = m->loaded_runs([](PluginShared& sh) { return sh.subscribed("chat.removed"); });
    for (auto& t : targets)
      manager::PluginManager::send_to_run(t, chat::deliver_removed(b.videoId, b.removedIds, b.removedAuthors));
  }
}

void PluginLiveHook::state(const live::LiveState& s) {
  if (!s.videoId) return;
  const std::string& id = *s.videoId;
  auto m = manager_.lock();
  if (s.phase == live::LivePhase::Idle) {
    {
      std::lock_guard l(phases_mu_);
      phases_.erase(id);
    }
    if (m) m->broadcast_event("stream.removed", json::object{{"id", id}});
    return;
  }
  std::optional<live::LivePhase> previous;
  {
    std::lock_guard l(phases_mu_);
    auto [it, fresh] = phases_.try_emplace(id, s.phase);
    if (!fresh) previous = std::exchange(it->second, s.phase);
  }
  if (!m) return;
  json::value record = chat::stream_to_value(s);
  using P = live::LivePhase;
  if (!previous) {
    m->broadcast_event("stream.added", record);
    if (s.phase == P::Live) m->broadcast_event("stream.start", record);
    else if (s.phase == P::Ended) m->broadcast_event("stream.end", record);
  } else {
    if (s.phase == P::Live && *previous != P::Live) m->broadcast_event("stream.start", record);
    if (s.phase == P::Ended && *previous != P::Ended) m->broadcast_event("stream.end", record);
  }
  m->broadcast_event("stream.update", record);
}

}  // namespace tessoray::plugins

// ---- in the application ----------------------------------------------------------------

#include "core/lib.hpp"
#include "core/setup.hpp"
#include "core/state.hpp"
#include "obs/commands.hpp"
#include "points/chat.hpp"

namespace tessoray::plugins {
namespace {

// Connects the followed streams and the OBS link to the plugins once both sides exist.
// Both hold the manager weakly, so neither keeps it alive past the app state.
Status setup_plugin_events(App& app) {
  auto* state = app_state_lookup(app);
  if (!state || !state->plugins) return {};
  std::weak_ptr<manager::PluginManager> weak = state->plugins;
  if (state->live) {
    auto hook = std::make_shared<PluginLiveHook>(weak, app.clock);
    if (state->points && state->viewers)
      hook->set_books([points = state->points, viewers = state->viewers](const live::ChatBatch& b) {
        points::file_chat(*viewers, *points, b);
      });
    state->live->set_hook(std::move(hook));
  }
  if (state->obs)
    if (auto* sink = dynamic_cast<obs::AppObsSink*>(state->obs->sink())) {
      obs::PluginBridge bridge;
      bridge.broadcast = [weak](const std::string& event, const boost::json::value& payload) {
        if (auto m = weak.lock()) m->broadcast_event(event, payload);
      };
      bridge.has_receiver = [weak](const std::string& event) {
        auto m = weak.lock();
        return m && m->has_subscriber(event);
      };
      sink->set_bridge(std::move(bridge));
    }
  return {};
}

}  // namespace

TESSORAY_SETUP_STEP("plugin chat, stream and OBS events", lib::setup_order::kPluginEvents, setup_plugin_events);

}  // namespace tessoray::plugins
