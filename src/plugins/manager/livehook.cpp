#include "plugins/manager/livehook.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include <mutex>

#include "util/async/oneshot.hpp"
#include "plugins/api/chat_values.hpp"
#include "plugins/api/chats.hpp"
#include "plugins/manager/manager.hpp"

namespace tessoray::plugins {
namespace asio = boost::asio;
namespace json = boost::json;

namespace {

using Verdicts = std::vector<MiddlewareVerdict>;
using Lines = std::shared_ptr<std::vector<live::ChatMessage>>;
using Wake = util::OneShot<bool>;

bool listens_for_chat(PluginShared& sh) {
  std::lock_guard l(sh.subs_mu);
  for (auto it = sh.subscriptions.lower_bound("chat"); it != sh.subscriptions.end() && it->starts_with("chat"); ++it)
    if (*it == "chat" || it->starts_with("chat.")) return true;
  return false;
}

// The batch after one plugin's decisions; none when it kept every line as it was.
Lines apply_verdicts(const std::vector<live::ChatMessage>& messages, const Verdicts& verdicts) {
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

// One batch's way through the middleware plugins: in id order, each plugin asked once about
// the whole batch as the plugins before it left it. A plugin's answer is taken on that
// plugin's own thread, which hands the batch straight to the next plugin's queue; the app's
// loop is woken only when the batch is through, or when a plugin's time is up. The pass's
// waiting loop owns its wake-up channel; the plugins reach it only under `mu`, through
// `wake`, which the loop clears before the channel goes. A plugin may hold its request for
// as long as it likes: what it holds keeps this record alive, never the loop's channel.
struct Pass {
  // Recursive: a send that a full or closed queue refuses drops the request at once, and
  // its reply reports that back on the same thread, inside the pump that sent it.
  std::recursive_mutex mu;
  const std::vector<manager::PluginManager::RunTarget> targets;
  // Each plugin's mark of holding a middleware request it has not answered.
  const std::vector<std::shared_ptr<std::atomic<bool>>> pending;
  const bool backlog;
  util::Clock& clock;
  const std::shared_ptr<std::atomic<std::size_t>> waiting;

  // The batch in its current form, shared read-only with the plugin asked; a new one is
  // made only when a plugin changed something.
  Lines batch;
  std::size_t at = 0;                 // the plugin the batch is at
  bool asked = false;                 // waiting for that plugin's answer
  util::Clock::TimePoint deadline{};  // of the plugin asked
  bool closed = false;                // the loop has stopped waiting
  Wake* wake = nullptr;

  Pass(std::vector<manager::PluginManager::RunTarget> t, std::vector<std::shared_ptr<std::atomic<bool>>> p, bool b,
       util::Clock& c, std::shared_ptr<std::atomic<std::size_t>> w, Lines lines)
      : targets(std::move(t)),
        pending(std::move(p)),
        backlog(b),
        clock(c),
        waiting(std::move(w)),
        batch(std::move(lines)) {}

  bool finished() const { return at >= targets.size(); }
  void settle() {
    asked = false;
    --*waiting;
    ++at;
  }
  // The plugin asked won't answer this batch: it goes on without it.
  void late() {
    console::console_append(*targets[at].shared, 2, "middleware", kMiddlewareLate);
    settle();
  }

  // Hands the batch to the next plugin that can take it, then wakes the loop if the batch is
  // through. Under `mu`.
  void pump(const std::shared_ptr<Pass>& self) {
    while (!closed && !asked && at < targets.size()) {
      // Once a plugin has dropped every line, the ones after it are not asked.
      if (batch->empty()) {
        at = targets.size();
        break;
      }
      const std::size_t j = at;
      // Still holding a request of an earlier batch: passed over at once.
      if (pending[j]->exchange(true)) {
        console::console_append(*targets[j].shared, 2, "middleware", kMiddlewareLate);
        ++at;
        continue;
      }
      auto sent = manager::PluginManager::send_to_run(targets[j], ask(self, j));
      if (sent == PluginQueue::Sent::Queued) {
        asked = true;
        ++*waiting;
        // One deadline per plugin from the moment it is sent the batch; a late answer finds
        // the plugin passed over and is discarded.
        deadline = clock.now() + kMiddlewareBudget;
        break;
      }
      // A closed queue is a plugin that has ended: on without a word. A full queue dropped
      // the request: the plugin is late for this batch.
      if (sent == PluginQueue::Sent::Full) console::console_append(*targets[j].shared, 2, "middleware", kMiddlewareLate);
      ++at;
    }
    if (wake && finished()) wake->send(true);
  }

  msg::Task ask(const std::shared_ptr<Pass>& self, std::size_t j);

  void answer(const std::shared_ptr<Pass>& self, std::size_t j, Verdicts v) {
    std::lock_guard l(mu);
    if (closed || !asked || at != j) return;  // late: passed over already
    if (v.size() != batch->size()) {
      late();
    } else {
      if (auto next = apply_verdicts(*batch, v)) batch = std::move(next);
      settle();
    }
    pump(self);
  }
  void dropped(const std::shared_ptr<Pass>& self, std::size_t j) {
    std::lock_guard l(mu);
    if (closed || !asked || at != j) return;
    late();
    pump(self);
  }
  // The plugin asked is passed over if its time is up; when the loop should look again.
  util::Clock::TimePoint expire(const std::shared_ptr<Pass>& self) {
    if (asked && deadline <= clock.now()) late();
    pump(self);
    return next_look();
  }
  util::Clock::TimePoint next_look() const { return asked ? deadline : clock.now() + kMiddlewareBudget; }
};

// The request as the plugin holds it: answered once, or, when the last copy of it goes
// without an answer (a plugin that ended, a message its full queue dropped), reported as
// never to be answered. Either way the plugin's mark goes with it.
struct Reply {
  std::shared_ptr<Pass> pass;
  std::size_t plugin = 0;
  bool answered = false;
  ~Reply() {
    if (answered) return;
    pass->pending[plugin]->store(false);
    pass->dropped(pass, plugin);
  }
};

msg::Task Pass::ask(const std::shared_ptr<Pass>& self, std::size_t j) {
  auto reply = std::make_shared<Reply>();
  reply->pass = self;
  reply->plugin = j;
  return chat::middleware_pass(batch, backlog, [reply](Verdicts v) {
    // The mark goes first: the batch may be through once the answer is in.
    reply->answered = true;
    reply->pass->pending[reply->plugin]->store(false);
    reply->pass->answer(reply->pass, reply->plugin, std::move(v));
  });
}

}  // namespace

asio::awaitable<std::vector<live::ChatMessage>> PluginLiveHook::middleware(std::string,
                                                                           std::vector<live::ChatMessage> messages,
                                                                           bool backlog) {
  std::vector<manager::PluginManager::RunTarget> targets;
  if (auto m = manager_.lock()) targets = m->loaded_runs([](PluginShared& sh) { return sh.middleware.load() != 0; });
  if (targets.empty() || messages.empty()) co_return messages;
  auto ex = co_await asio::this_coro::executor;

  std::vector<std::shared_ptr<std::atomic<bool>>> pending;
  for (auto& t : targets) pending.push_back(pending_flag(t.shared));
  auto pass = std::make_shared<Pass>(std::move(targets), std::move(pending), backlog, clock_, waiting_,
                                     std::make_shared<std::vector<live::ChatMessage>>(std::move(messages)));

  // However the wait ends (the loop itself may go), the plugins find the pass closed at once;
  // a plugin stays marked only while it still holds the request it was sent.
  struct Close {
    std::shared_ptr<Pass> pass;
    ~Close() {
      std::lock_guard l(pass->mu);
      pass->closed = true;
      pass->wake = nullptr;
      if (pass->asked) --*pass->waiting;
      pass->asked = false;
    }
  } close{pass};

  util::Clock::TimePoint next;
  {
    std::lock_guard l(pass->mu);
    pass->pump(pass);
    next = pass->next_look();
  }
  for (;;) {
    auto wake = std::make_shared<Wake>(ex);
    {
      std::lock_guard l(pass->mu);
      if (pass->finished()) break;
      pass->wake = wake.get();
    }
    wake->expire_after(clock_, next - clock_.now(), ex);
    auto outcome = co_await wake->wait();
    std::lock_guard l(pass->mu);
    pass->wake = nullptr;
    if (outcome.first == Wake::End::Expired) next = pass->expire(pass);
  }

  // A plugin that answered late may still be reading the lines: copy them out then. One that
  // answered in time let go of them before it answered, so they move on.
  std::lock_guard l(pass->mu);
  if (pass->batch.use_count() == 1) co_return std::move(*pass->batch);
  co_return std::vector<live::ChatMessage>(*pass->batch);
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
      // Every stream's state is copied to read the titles: once for the batch, not once a plugin.
      chat::StreamTitles titles;
      if (const auto& platform = m->platform())
        titles = std::make_shared<const std::map<std::string, std::string>>(chat::stream_titles(platform->live_streams()));
      manager::PluginManager::send_to_runs(
          targets, [&](std::size_t) { return PluginMessage(chat::deliver_lines(lines, b.backlog, titles)); });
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
