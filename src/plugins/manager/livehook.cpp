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

// A plugin's mark of holding a request of this batch: set while the pass may still ask it
// and while it holds a piece it has not answered, cleared by whichever lets go last. Later
// batches pass a marked plugin over at once.
struct Hold {
  std::shared_ptr<std::atomic<bool>> pending;
  std::atomic<int> count{1};  // the pass's own, and one per piece the plugin holds
  void release() {
    if (count.fetch_sub(1) == 1) pending->store(false);
  }
};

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

// How many pieces a batch is cut into: with several middleware plugins the pieces go
// through them as a pipeline (the second plugin works on the first piece while the first
// works on the second), so that a batch takes about one plugin's time plus a piece per
// further plugin instead of every plugin's time in turn. Small batches stay whole.
std::size_t piece_count(std::size_t lines, std::size_t plugins) {
  if (plugins < 2) return 1;
  return std::clamp<std::size_t>(lines / kMiddlewarePieceLines, 1, kMiddlewarePieces);
}

// One batch's way through the middleware plugins. A plugin's answer to a piece is taken on
// that plugin's own thread, which hands the piece straight to the next plugin; the app's
// loop is woken only when the batch is through, or when a plugin's time is up. The pass's
// waiting loop owns its wake-up channel; the plugins reach it only under `mu`, through
// `wake`, which the loop clears before the channel goes. A plugin may hold its piece for as
// long as it likes: what it holds keeps this record alive, never the loop's channel.
struct Pass {
  // Recursive: a send that a full or closed queue refuses drops the request at once, and
  // its reply reports that back on the same thread, inside the pump that sent it.
  std::recursive_mutex mu;
  const std::vector<manager::PluginManager::RunTarget> targets;
  const std::vector<std::shared_ptr<std::atomic<bool>>> pending;
  const bool backlog;
  util::Clock& clock;
  const std::shared_ptr<std::atomic<std::size_t>> waiting;

  enum class State { Unasked, Asked, Passed };  // Passed: late, ended or marked by an earlier batch
  struct Stage {
    State state = State::Unasked;
    std::shared_ptr<Hold> hold;
    std::size_t fed = 0;  // pieces that have reached it, in order
    bool released = false;
    util::Clock::TimePoint deadline{};
    void let_go() {
      if (hold && !released) hold->release();
      released = true;
    }
  };
  std::vector<Lines> pieces;
  std::vector<Stage> stages;
  std::vector<std::size_t> at;  // the plugin each piece is at
  std::vector<bool> asked;      // waiting for that plugin's answer
  std::size_t open = 0;         // answers waited for
  bool closed = false;          // the loop has stopped waiting
  Wake* wake = nullptr;

  Pass(std::vector<manager::PluginManager::RunTarget> t, std::vector<std::shared_ptr<std::atomic<bool>>> p, bool b,
       util::Clock& c, std::shared_ptr<std::atomic<std::size_t>> w, std::vector<Lines> lines)
      : targets(std::move(t)),
        pending(std::move(p)),
        backlog(b),
        clock(c),
        waiting(std::move(w)),
        pieces(std::move(lines)),
        stages(targets.size()),
        at(pieces.size(), 0),
        asked(pieces.size(), false) {}
  ~Pass() {
    for (auto& s : stages) s.let_go();
  }

  bool finished() const {
    return std::all_of(at.begin(), at.end(), [&](std::size_t j) { return j >= stages.size(); });
  }
  void settle(std::size_t k) {
    asked[k] = false;
    --open;
    --*waiting;
    ++at[k];
  }
  // A plugin that won't answer this batch: the pieces it holds go on without it.
  void pass_over(std::size_t j) {
    stages[j].state = State::Passed;
    stages[j].let_go();
    for (std::size_t k = 0; k < pieces.size(); ++k)
      if (asked[k] && at[k] == j) settle(k);
  }
  void late(std::size_t j) {
    console::console_append(*targets[j].shared, 2, "middleware", kMiddlewareLate);
    pass_over(j);
  }

  // Moves every piece that can move to the plugin it is at next, in the batch's order, then
  // wakes the loop if the batch is through. Under `mu`.
  void pump(const std::shared_ptr<Pass>& self) {
    for (bool moved = true; moved && !closed;) {
      moved = false;
      for (std::size_t k = 0; k < pieces.size(); ++k) {
        while (!closed && !asked[k] && at[k] < stages.size() && stages[at[k]].fed == k) {
          const std::size_t j = at[k];
          auto& st = stages[j];
          moved = true;
          // Once a plugin has dropped every line of a piece, the ones after it are not asked.
          if (st.state == State::Unasked && !pieces[k]->empty()) {
            if (pending[j]->exchange(true)) {
              console::console_append(*targets[j].shared, 2, "middleware", kMiddlewareLate);
              st.state = State::Passed;
            } else {
              st.state = State::Asked;
              st.hold = std::make_shared<Hold>();
              st.hold->pending = pending[j];
              // One deadline per plugin from the moment its first piece is sent.
              st.deadline = clock.now() + kMiddlewareBudget;
            }
          }
          ++st.fed;
          if (st.state != State::Asked || pieces[k]->empty()) {
            if (st.fed == pieces.size()) st.let_go();
            ++at[k];
            continue;
          }
          auto request = ask(self, j, k);
          if (st.fed == pieces.size()) st.let_go();  // the pass won't ask it again
          auto sent = manager::PluginManager::send_to_run(targets[j], std::move(request));
          if (sent == PluginQueue::Sent::Queued) {
            asked[k] = true;
            ++open;
            ++*waiting;
            break;
          }
          // A closed queue is a plugin that has ended: on without a word. A full queue
          // dropped the request: the plugin is late for this batch.
          if (sent == PluginQueue::Sent::Full) late(j);
          else pass_over(j);
          ++at[k];
        }
      }
    }
    if (wake && finished()) wake->send(true);
  }

  msg::Task ask(const std::shared_ptr<Pass>& self, std::size_t j, std::size_t k);

  void answer(const std::shared_ptr<Pass>& self, std::size_t j, std::size_t k, Verdicts v) {
    std::lock_guard l(mu);
    if (closed || stages[j].state != State::Asked || !asked[k] || at[k] != j) return;  // late or passed over
    if (v.size() != pieces[k]->size()) {
      late(j);
    } else {
      if (auto next = apply_verdicts(*pieces[k], v)) pieces[k] = std::move(next);
      settle(k);
    }
    pump(self);
  }
  void dropped(const std::shared_ptr<Pass>& self, std::size_t j, std::size_t k) {
    std::lock_guard l(mu);
    if (closed || stages[j].state != State::Asked || !asked[k] || at[k] != j) return;
    late(j);
    pump(self);
  }
  // The plugins whose time is up and which still hold a piece are passed over; the earliest
  // time left of the others.
  util::Clock::TimePoint expire(const std::shared_ptr<Pass>& self) {
    auto now = clock.now();
    auto next = now + kMiddlewareBudget;
    for (std::size_t j = 0; j < stages.size(); ++j) {
      bool holds = false;
      for (std::size_t k = 0; k < pieces.size(); ++k) holds = holds || (asked[k] && at[k] == j);
      if (!holds || stages[j].state != State::Asked) continue;
      if (stages[j].deadline <= now) late(j);
      else next = std::min(next, stages[j].deadline);
    }
    pump(self);
    return next;
  }
};

// One piece as the plugin holds it: answered once, or, when the last copy of the request
// goes without an answer (a plugin that ended, a message its full queue dropped), reported
// as never to be answered.
struct PieceReply {
  std::shared_ptr<Pass> pass;
  std::shared_ptr<Hold> hold;
  std::size_t stage = 0, piece = 0;
  bool answered = false;
  ~PieceReply() {
    if (answered) return;
    hold->release();
    pass->dropped(pass, stage, piece);
  }
};

msg::Task Pass::ask(const std::shared_ptr<Pass>& self, std::size_t j, std::size_t k) {
  auto reply = std::make_shared<PieceReply>();
  reply->pass = self;
  reply->hold = stages[j].hold;
  reply->stage = j;
  reply->piece = k;
  ++stages[j].hold->count;
  return chat::middleware_pass(pieces[k], backlog, [reply](Verdicts v) {
    // The mark goes first: the batch may be through once the answer is in.
    reply->answered = true;
    reply->hold->release();
    reply->pass->answer(reply->pass, reply->stage, reply->piece, std::move(v));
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

  // The pieces in their current form, each shared read-only with the plugin asked; a new one
  // is made only when a plugin changed something. Every piece passes the plugins in id
  // order, and each plugin gets the pieces in the batch's order.
  const std::size_t n_pieces = piece_count(messages.size(), targets.size());
  std::vector<Lines> pieces;
  if (n_pieces == 1) {
    pieces.push_back(std::make_shared<std::vector<live::ChatMessage>>(std::move(messages)));
  } else {
    for (std::size_t k = 0; k < n_pieces; ++k) {
      auto from = messages.begin() + static_cast<std::ptrdiff_t>(k * messages.size() / n_pieces);
      auto to = messages.begin() + static_cast<std::ptrdiff_t>((k + 1) * messages.size() / n_pieces);
      pieces.push_back(
          std::make_shared<std::vector<live::ChatMessage>>(std::make_move_iterator(from), std::make_move_iterator(to)));
    }
  }
  std::vector<std::shared_ptr<std::atomic<bool>>> pending;
  for (auto& t : targets) pending.push_back(pending_flag(t.shared));
  auto pass = std::make_shared<Pass>(std::move(targets), std::move(pending), backlog, clock_, waiting_,
                                     std::move(pieces));

  // However the wait ends (the loop itself may go), the plugins find the pass closed.
  struct Close {
    std::shared_ptr<Pass> pass;
    ~Close() {
      std::lock_guard l(pass->mu);
      pass->closed = true;
      pass->wake = nullptr;
      *pass->waiting -= pass->open;
      pass->open = 0;
      for (auto& s : pass->stages) s.let_go();  // only the pieces they still hold mark them now
    }
  } close{pass};

  util::Clock::TimePoint next;
  {
    std::lock_guard l(pass->mu);
    pass->pump(pass);
    next = pass->clock.now() + kMiddlewareBudget;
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

  // A plugin that answered late may still be reading the lines: copy them out then.
  std::lock_guard l(pass->mu);
  auto& done = pass->pieces;
  if (done.size() == 1 && done[0].use_count() == 1) co_return std::move(*done[0]);
  std::vector<live::ChatMessage> out;
  std::size_t total = 0;
  for (auto& p : done) total += p->size();
  out.reserve(total);
  for (auto& p : done) {
    if (p.use_count() == 1) out.insert(out.end(), std::make_move_iterator(p->begin()), std::make_move_iterator(p->end()));
    else out.insert(out.end(), p->begin(), p->end());
  }
  co_return out;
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
