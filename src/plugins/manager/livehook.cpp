#include "plugins/manager/livehook.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include "plugins/api/chat_values.hpp"
#include "plugins/api/chats.hpp"
#include "plugins/manager/manager.hpp"

namespace tessoray::plugins {
namespace asio = boost::asio;
namespace json = boost::json;

namespace {

using Verdicts = std::vector<MiddlewareVerdict>;

// What reaches the pass from elsewhere: a plugin's verdicts on one piece of the batch, a piece
// it will never answer (its queue dropped the request, or it ended holding it), or the end of
// a plugin's time.
struct Note {
  enum class Kind { Answer, Dropped, Deadline } kind = Kind::Answer;
  std::size_t stage = 0, piece = 0;
  Verdicts verdicts;
};
using Notes = asio::experimental::concurrent_channel<void(boost::system::error_code, Note)>;

// The waiting pass's channel as the plugins' side and the deadlines reach it. The channel
// belongs to the app's loop and must go before that loop does, while a plugin may hold its
// request for as long as it likes (a late answer, a queue that is never read): so nothing
// but the pass owns the channel, and the others use it only under this lock, which the pass
// takes to let go of it. The channel holds a place for every note the pass can be sent.
struct ReplyPort {
  std::mutex mu;
  Notes* notes = nullptr;
  void send(Note n) {
    std::lock_guard l(mu);
    if (notes) (void)notes->try_send(boost::system::error_code{}, std::move(n));
  }
};

// The pass's hold on the port: the wait is over (or the pass itself is going) once it ends.
struct Unplug {
  std::shared_ptr<ReplyPort> port;
  ~Unplug() {
    std::lock_guard l(port->mu);
    port->notes = nullptr;
  }
};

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

// One piece as the plugin holds it: answered once, or, when the last copy of the request
// goes without an answer (a plugin that ended, a message its full queue dropped), a note
// that it never will be.
struct PieceReply {
  std::shared_ptr<ReplyPort> port;
  std::shared_ptr<Hold> hold;
  std::size_t stage = 0, piece = 0;
  bool answered = false;
  ~PieceReply() {
    if (answered) return;
    hold->release();
    port->send(Note{Note::Kind::Dropped, stage, piece, {}});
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

// How many pieces a batch is cut into: with several middleware plugins the pieces go
// through them as a pipeline (the second plugin works on the first piece while the first
// works on the second), so that a batch takes about one plugin's time plus a piece per
// further plugin instead of every plugin's time in turn. Small batches stay whole.
std::size_t piece_count(std::size_t lines, std::size_t plugins) {
  if (plugins < 2) return 1;
  return std::clamp<std::size_t>(lines / kMiddlewarePieceLines, 1, kMiddlewarePieces);
}

}  // namespace

asio::awaitable<std::vector<live::ChatMessage>> PluginLiveHook::middleware(std::string,
                                                                           std::vector<live::ChatMessage> messages,
                                                                           bool backlog) {
  std::vector<manager::PluginManager::RunTarget> targets;
  if (auto m = manager_.lock()) targets = m->loaded_runs([](PluginShared& sh) { return sh.middleware.load() != 0; });
  if (targets.empty() || messages.empty()) co_return messages;
  auto ex = co_await asio::this_coro::executor;
  using Lines = std::shared_ptr<std::vector<live::ChatMessage>>;

  // The pieces in their current form, each shared read-only with the plugin asked; a new one
  // is made only when a plugin changed something. Every piece passes the plugins in id
  // order, and each plugin gets the pieces in the batch's order.
  const std::size_t n_stages = targets.size();
  const std::size_t n_pieces = piece_count(messages.size(), n_stages);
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

  enum class State { Unasked, Asked, Passed };  // Passed: late, ended or marked by an earlier batch
  struct Stage {
    State state = State::Unasked;
    std::shared_ptr<Hold> hold;
    std::size_t fed = 0;      // pieces that have reached it, in order
    bool released = false;
    void let_go() {
      if (hold && !released) hold->release();
      released = true;
    }
    ~Stage() { let_go(); }
  };
  std::vector<Stage> stages(n_stages);
  std::vector<std::size_t> at(n_pieces, 0);  // the plugin each piece is at
  std::vector<bool> asked(n_pieces, false);  // waiting for that plugin's answer
  std::size_t open = 0;                      // answers waited for
  struct Waiting {
    std::atomic<std::size_t>& count;
    std::size_t& open;
    ~Waiting() { count -= open; }
  } waiting_guard{waiting_, open};

  Notes notes(ex, n_stages * n_pieces + n_stages + 1);
  auto port = std::make_shared<ReplyPort>();
  port->notes = &notes;
  Unplug unplug{port};  // goes before the channel does

  auto settle = [&](std::size_t k) {
    asked[k] = false;
    --open;
    --waiting_;
    ++at[k];
  };
  // A plugin that won't answer this batch: logged once, and the pieces it holds go on without it.
  auto pass_over = [&](std::size_t j) {
    stages[j].state = State::Passed;
    stages[j].let_go();
    for (std::size_t k = 0; k < n_pieces; ++k)
      if (asked[k] && at[k] == j) settle(k);
  };
  auto late = [&](std::size_t j) {
    console::console_append(*targets[j].shared, 2, "middleware", kMiddlewareLate);
    pass_over(j);
  };
  // Moves every piece that can move to the plugin it is at next, in the batch's order.
  auto pump = [&] {
    for (bool moved = true; moved;) {
      moved = false;
      for (std::size_t k = 0; k < n_pieces; ++k) {
        while (!asked[k] && at[k] < n_stages && stages[at[k]].fed == k) {
          const std::size_t j = at[k];
          auto& st = stages[j];
          moved = true;
          // Once a plugin has dropped every line of a piece, the ones after it are not asked.
          if (st.state == State::Unasked && !pieces[k]->empty()) {
            auto pending = pending_flag(targets[j].shared);
            if (pending->exchange(true)) {
              console::console_append(*targets[j].shared, 2, "middleware", kMiddlewareLate);
              st.state = State::Passed;
            } else {
              st.state = State::Asked;
              st.hold = std::make_shared<Hold>();
              st.hold->pending = std::move(pending);
              // One deadline per plugin from the moment its first piece is sent; a late
              // answer finds the plugin passed over and is discarded.
              asio::co_spawn(
                  ex,
                  [&clock = clock_, port, j]() -> asio::awaitable<void> {
                    co_await clock.sleep_for(kMiddlewareBudget);
                    port->send(Note{Note::Kind::Deadline, j, 0, {}});
                  },
                  asio::detached);
            }
          }
          ++st.fed;
          if (st.state != State::Asked || pieces[k]->empty()) {
            if (st.fed == n_pieces) st.let_go();
            ++at[k];
            continue;
          }
          auto reply = std::make_shared<PieceReply>();
          reply->port = port;
          reply->hold = st.hold;
          reply->stage = j;
          reply->piece = k;
          ++st.hold->count;
          auto request = chat::middleware_pass(pieces[k], backlog, [reply](Verdicts v) {
            // The mark goes first: the batch may be through once the answer is in.
            reply->answered = true;
            reply->hold->release();
            reply->port->send(Note{Note::Kind::Answer, reply->stage, reply->piece, std::move(v)});
          });
          reply.reset();
          if (st.fed == n_pieces) st.let_go();  // the pass won't ask it again
          auto sent = manager::PluginManager::send_to_run(targets[j], std::move(request));
          if (sent == PluginQueue::Sent::Queued) {
            asked[k] = true;
            ++open;
            ++waiting_;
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
  };
  auto finished = [&] {
    for (std::size_t k = 0; k < n_pieces; ++k)
      if (at[k] < n_stages) return false;
    return true;
  };

  pump();
  while (!finished()) {
    boost::system::error_code ec;
    Note note = co_await notes.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    const std::size_t j = note.stage;
    if (j >= n_stages || stages[j].state != State::Asked) continue;
    switch (note.kind) {
      case Note::Kind::Answer: {
        const std::size_t k = note.piece;
        if (k >= n_pieces || !asked[k] || at[k] != j) break;
        if (note.verdicts.size() != pieces[k]->size()) {
          late(j);
          break;
        }
        if (auto next = apply_verdicts(*pieces[k], note.verdicts)) pieces[k] = std::move(next);
        settle(k);
        break;
      }
      case Note::Kind::Dropped:
        if (note.piece < n_pieces && asked[note.piece] && at[note.piece] == j) late(j);
        break;
      case Note::Kind::Deadline: {
        bool holds = false;
        for (std::size_t k = 0; k < n_pieces; ++k) holds = holds || (asked[k] && at[k] == j);
        if (holds) late(j);
        break;
      }
    }
    pump();
  }

  // A plugin that answered late may still be reading the lines: copy them out then.
  std::vector<live::ChatMessage> out;
  if (n_pieces == 1 && pieces[0].use_count() == 1) co_return std::move(*pieces[0]);
  std::size_t total = 0;
  for (auto& p : pieces) total += p->size();
  out.reserve(total);
  for (auto& p : pieces) {
    if (p.use_count() == 1) {
      out.insert(out.end(), std::make_move_iterator(p->begin()), std::make_move_iterator(p->end()));
    } else {
      out.insert(out.end(), p->begin(), p->end());
    }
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
