// Requests to OBS over the identified connection, and the two changes the program asks of
// OBS itself: the program scene and an input's mute.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <set>

#include "core/lib.hpp"
#include "obs/fields.hpp"
#include "obs/link.hpp"
#include "obs/protocol.hpp"
#include "sys/traffic.hpp"

namespace tessoray::obs {
namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using asio::awaitable;
using asio::use_awaitable;

// ---- answers -------------------------------------------------------------------------

// The answers whose waiters are parked on one runtime. At the runtime's shutdown their
// waiters (and with them the coroutines' frames) are destroyed there, as the runtime's own
// pending work is; otherwise a request in flight at the end would keep itself alive.
class ParkedAnswers : public asio::execution_context::service {
 public:
  using key_type = ParkedAnswers;
  static inline asio::execution_context::id id;
  explicit ParkedAnswers(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  // Lock order: this list's lock, then an answer's. Parking and the shutdown both take them
  // so; a give() and an answer's end take the list's alone, after letting the answer's go.
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mu_); }
  // Under lock().
  void add(Answer* a) { parked_.insert(a); }
  void remove(Answer* a) {
    std::lock_guard l(mu_);
    parked_.erase(a);
  }

 private:
  void shutdown() override {
    std::vector<Answer::Waiter> dropped;
    {
      std::lock_guard l(mu_);
      for (auto* a : parked_) {
        std::lock_guard al(a->mu_);
        a->parked_on_ = nullptr;
        if (a->waiter_) dropped.push_back(std::move(a->waiter_));
      }
      parked_.clear();
    }
    // Outside the locks: a frame that goes may release its answer.
    dropped.clear();
  }
  std::mutex mu_;
  std::set<Answer*> parked_;
};

Answer::~Answer() {
  ParkedAnswers* on = nullptr;
  {
    std::lock_guard l(mu_);
    on = parked_on_;
  }
  // A shutdown between the two finds it still listed and clears the list; removing it again
  // is harmless, and the list outlives the shutdown.
  if (on) on->remove(this);
}

bool Answer::give(RoundTripResult r) {
  Waiter w;
  asio::any_io_executor ex;
  ParkedAnswers* on = nullptr;
  {
    std::lock_guard l(mu_);
    if (given_) return false;
    given_ = true;
    if (!waiter_) {
      value_ = std::move(r);
      return true;
    }
    w.swap(waiter_);  // (no move assignment: Boost 1.81's copies through itself)
    ex = std::move(waiter_ex_);
    on = std::exchange(parked_on_, nullptr);
  }
  if (on) on->remove(this);
  // Runs the waiter here when this thread runs its runtime, else queues it there.
  asio::dispatch(ex, [w = std::move(w), r = std::move(r)]() mutable { std::move(w)(std::move(r)); });
  return true;
}

void Answer::park(Waiter w, asio::any_io_executor ex) {
  auto& parked = asio::use_service<ParkedAnswers>(asio::query(ex, asio::execution::context));
  // The list's lock first, as the shutdown takes them (see ParkedAnswers).
  auto pl = parked.lock();
  std::unique_lock l(mu_);
  if (given_) {
    // Given between the look in wait() and here: the value goes through the runtime, since
    // the waiter can't be resumed from inside its own suspension.
    auto v = std::move(*value_);
    value_.reset();
    l.unlock();
    pl.unlock();
    asio::post(ex, [w = std::move(w), v = std::move(v)]() mutable { std::move(w)(std::move(v)); });
    return;
  }
  waiter_.swap(w);
  waiter_ex_ = std::move(ex);
  parked_on_ = &parked;
  // Listed under the answer's lock, so a give() never misses it.
  parked.add(this);
}

awaitable<RoundTripResult> Answer::wait() {
  {
    std::lock_guard l(mu_);
    if (value_) {
      auto v = std::move(*value_);
      value_.reset();
      co_return v;
    }
  }
  auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(RoundTripResult)>(
      [this](auto waiter) {
        asio::any_io_executor ex = asio::get_associated_executor(waiter);
        park(Waiter(std::move(waiter)), std::move(ex));
      },
      use_awaitable);
  co_return co_await std::move(op);
}

// ---- the request path of one identified connection -------------------------------------

std::string lost_text(const std::string& why) { return "Lost the connection to OBS (" + why + ")."; }

Link::Link(asio::any_io_executor ex, util::Clock& clock, std::shared_ptr<util::WebSocketClient> ws,
           std::shared_ptr<stats::TrafficCounters> traffic)
    : ex_(ex),
      clock_(clock),
      ws_(std::move(ws)),
      traffic_(std::move(traffic)),
      ended_(std::make_shared<util::OneShot<std::optional<std::string>>>(ex)) {}

std::shared_ptr<Answer> Link::submit(const std::string& id, std::string frame, util::Clock::Duration limit,
                                     std::string target) {
  auto answer = std::make_shared<Answer>();
  {
    std::lock_guard l(mu_);
    if (closed_) return nullptr;
    if (!target.empty()) {
      auto [line, free] = lines_.try_emplace(target);
      if (!free) {
        line->second.push_back(Queued{id, std::move(frame), limit, answer});
        return answer;
      }
    }
  }
  go(id, std::move(frame), limit, answer, std::move(target));
  return answer;
}

void Link::go(const std::string& id, std::string frame, util::Clock::Duration limit, std::shared_ptr<Answer> answer,
              std::string target) {
  auto at = clock_.now() + limit;
  bool arm_now = false;
  {
    std::unique_lock l(mu_);
    if (closed_) {
      l.unlock();
      answer->give(std::unexpected(std::string("OBS disconnected.")));
      return;
    }
    auto due = due_.emplace(at, id);
    waiting_[id] = Waiting{std::move(answer), due, std::move(target)};
    if (!armed_ || at < *armed_) {
      armed_ = at;
      arm_now = true;
    }
  }
  if (arm_now) arm(at);
  send(std::move(frame));
}

void Link::next_of(const std::string& target) {
  if (target.empty()) return;
  std::optional<Queued> next;
  {
    std::lock_guard l(mu_);
    auto line = lines_.find(target);
    if (line == lines_.end()) return;
    if (line->second.empty()) {
      lines_.erase(line);
      return;
    }
    next = std::move(line->second.front());
    line->second.pop_front();
  }
  go(next->id, std::move(next->frame), next->limit, std::move(next->answer), target);
}

void Link::send(std::string frame) {
  if (traffic_) traffic_->obsSentBytes += frame.size();
  {
    std::lock_guard l(mu_);
    outbox_.push_back(std::move(frame));
    if (writing_) return;
    writing_ = true;
  }
  asio::co_spawn(ex_, drain(shared_from_this()), asio::detached);
}

awaitable<void> Link::drain(std::shared_ptr<Link> link) {
  for (;;) {
    std::string frame;
    {
      std::lock_guard l(link->mu_);
      if (link->outbox_.empty()) {
        link->writing_ = false;
        co_return;
      }
      frame = std::move(link->outbox_.front());
      link->outbox_.pop_front();
    }
    util::WsMessage m{true, std::move(frame)};
    auto w = co_await link->ws()->write(std::move(m));
    if (!w) {
      link->end(lost_text(w.error()));
      std::lock_guard l(link->mu_);
      link->outbox_.clear();
      link->writing_ = false;
      co_return;
    }
  }
}

void Link::count_received(std::size_t bytes) {
  if (traffic_) traffic_->obsReceivedBytes += bytes;
}

std::shared_ptr<Answer> Link::take(const std::string& id) {
  std::shared_ptr<Answer> answer;
  std::string target;
  {
    std::lock_guard l(mu_);
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return nullptr;
    answer = std::move(it->second.answer);
    target = std::move(it->second.target);
    due_.erase(it->second.due);
    waiting_.erase(it);
  }
  next_of(target);
  return answer;
}

std::size_t Link::waiting() {
  std::lock_guard l(mu_);
  auto n = waiting_.size();
  for (auto& [target, line] : lines_) n += line.size();
  return n;
}

void Link::close_all() {
  std::unordered_map<std::string, Waiting> gone;
  std::unordered_map<std::string, std::deque<Queued>> unsent;
  {
    std::lock_guard l(mu_);
    closed_ = true;
    gone.swap(waiting_);
    unsent.swap(lines_);
    due_.clear();
  }
  for (auto& [id, w] : gone) w.answer->give(std::unexpected(std::string("OBS disconnected.")));
  for (auto& [target, line] : unsent)
    for (auto& q : line) q.answer->give(std::unexpected(std::string("OBS disconnected.")));
}

void Link::arm(util::Clock::TimePoint at) {
  asio::co_spawn(ex_, sleep_then_expire(weak_from_this(), clock_, at), asio::detached);
}

awaitable<void> Link::sleep_then_expire(std::weak_ptr<Link> link, util::Clock& clock, util::Clock::TimePoint at) {
  co_await clock.sleep_until(at);
  if (auto l = link.lock()) l->expire(at);
}

void Link::expire(util::Clock::TimePoint woke_for) {
  std::vector<std::shared_ptr<Answer>> late;
  std::vector<std::string> freed;
  std::optional<util::Clock::TimePoint> next;
  {
    std::lock_guard l(mu_);
    auto now = clock_.now();
    while (!due_.empty() && due_.begin()->first <= now) {
      auto it = waiting_.find(due_.begin()->second);
      late.push_back(std::move(it->second.answer));
      if (!it->second.target.empty()) freed.push_back(std::move(it->second.target));
      waiting_.erase(it);
      due_.erase(due_.begin());
    }
    // Only the sleep that ends the earliest one arms the next; a later one that was
    // overtaken by an earlier time limit leaves that to it.
    if (armed_ == woke_for) {
      armed_.reset();
      if (!due_.empty() && !closed_) next = armed_ = due_.begin()->first;
    }
  }
  if (next) arm(*next);
  for (auto& t : freed) next_of(t);
  for (auto& a : late) a->give(std::unexpected(std::string("OBS didn't answer in time.")));
}

awaitable<RoundTripResult> round_trip(std::shared_ptr<ObsClient> c, std::string_view type,
                                      util::Clock::Duration deadline) {
  std::optional<json::value> none;
  co_return co_await round_trip(std::move(c), type, std::move(none), deadline);
}

SentRequest send_request(ObsClient& c, std::string_view type, std::optional<json::value> data,
                         util::Clock::Duration deadline) {
  SentRequest sent;
  {
    auto g = c.lock_state();
    sent.audio_version = g.versions.audio;
    sent.current_version = g.versions.current;
  }
  auto link = c.link();
  if (!link) {
    sent.failure = "OBS isn't connected.";
    return sent;
  }
  {
    auto in_order = link->order();
    std::string id = c.next_request_id();
    sent.answer = link->submit(id, protocol::request_frame(id, type, data), deadline, protocol::change_target(type, data));
  }
  if (!sent.answer) sent.failure = "OBS isn't connected.";
  return sent;
}

awaitable<RoundTripResult> answer_of(SentRequest sent) {
  if (!sent.answer) co_return std::unexpected(std::move(sent.failure));
  // Only the answer is kept while waiting: the link holds it until it is given.
  co_return co_await sent.answer->wait();
}

awaitable<RoundTripResult> round_trip(std::shared_ptr<ObsClient> c, std::string_view type,
                                      std::optional<json::value> data, util::Clock::Duration deadline) {
  co_return co_await answer_of(send_request(*c, type, std::move(data), deadline));
}

// ---- scene and mute ----------------------------------------------------------------

namespace {
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto l = [](char ch) { return (ch >= 'A' && ch <= 'Z') ? char(ch - 'A' + 'a') : ch; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}
}  // namespace

SentRequest send_program_scene(ObsClient& c, const std::string& name) {
  auto wanted = trim(name);
  std::optional<std::string> found;
  {
    auto g = c.lock_state();
    for (const auto& s : g.state.scenes)
      if (ascii_iequal(trim(s), wanted)) {
        found = s;
        break;
      }
  }
  if (!found) return SentRequest{nullptr, 0, 0, "OBS has no scene named \"" + name + "\".", {}};
  json::object d;
  d["sceneName"] = *found;
  auto sent = send_request(c, "SetCurrentProgramScene", json::value(std::move(d)), 6s);
  sent.target = *found;
  if (sent.answer) {
    auto g = c.lock_state();
    auto& [n, burst] = g.versions.switchesInFlight;
    burst = burst || ++n > 1;
  }
  return sent;
}

awaitable<void> read_back_scene(std::shared_ptr<ObsClient> c) {
  auto sent = send_request(*c, "GetCurrentProgramScene", std::nullopt, 6s);
  auto before = sent.current_version;
  auto r = co_await answer_of(std::move(sent));
  if (!r) co_return;
  auto scene = fields::text_member(fields::obj(*r), "currentProgramSceneName");
  bool changed = false;
  {
    auto g = c->lock_state();
    // An event meanwhile is newer, and is checked itself while the burst's checks last.
    if (!scene || g.versions.current != before || g.versions.exiting) co_return;
    changed = g.state.currentScene != scene;
    g.state.currentScene = scene;
    ++g.versions.current;
  }
  if (changed) publish_state(*c);
}

awaitable<void> read_back_mute(std::shared_ptr<ObsClient> c, std::string input) {
  json::object d;
  d["inputName"] = input;
  auto sent = send_request(*c, "GetInputMute", json::value(std::move(d)), 6s);
  auto before = sent.audio_version;
  auto r = co_await answer_of(std::move(sent));
  if (!r) co_return;
  bool muted = fields::flag(fields::obj(*r), "inputMuted"), changed = false;
  {
    auto g = c->lock_state();
    if (g.versions.audio != before || g.versions.exiting) co_return;
    for (auto& a : g.state.audio)
      if (a.name == input) {
        changed = a.muted != muted;
        a.muted = muted;
      }
    ++g.versions.audio;
  }
  if (changed) publish_state(*c);
}

awaitable<RoundTripResult> finish_program_scene(std::shared_ptr<ObsClient> c, SentRequest sent) {
  auto before = sent.current_version;
  std::string scene = sent.target;
  bool counted = sent.answer != nullptr;
  auto r = co_await answer_of(std::move(sent));
  bool last_of_burst = false;
  if (counted) {
    auto g = c->lock_state();
    auto& [n, burst] = g.versions.switchesInFlight;
    last_of_burst = n > 0 && --n == 0 && (burst || g.versions.current != before);
    if (n == 0) burst = false;
    if (last_of_burst) g.versions.sceneChecksUntil = c->app().clock.now() + kBurstChecks;
  }
  // OBS's events are the truth: OBS may answer requests out of order, so an answer is kept
  // only while no event (or other answer) has told us anything newer since it was asked.
  bool changed = false;
  if (r) {
    auto g = c->lock_state();
    if (g.versions.current == before) {
      changed = g.state.currentScene != scene;
      g.state.currentScene = scene;
      ++g.versions.current;
    }
  }
  // OBS's own event usually told us first; the pages and plugins hear a change once.
  if (changed) publish_state(*c);
  // After the answer is taken, OBS's value is read back: its request goes out now, and the
  // caller has its answer without waiting for OBS's second one, which puts the state right
  // (unless an event came meanwhile) when it comes.
  if (last_of_burst) asio::co_spawn(c->app().runtime.lane_executor(), read_back_scene(c), asio::detached);
  if (!r) co_return r;
  co_return json::value(nullptr);
}

awaitable<RoundTripResult> set_program_scene(std::shared_ptr<ObsClient> c, std::string name) {
  co_return co_await finish_program_scene(c, send_program_scene(*c, name));
}

SentRequest send_input_mute(ObsClient& c, const std::string& input, bool muted) {
  bool known;
  {
    auto g = c.lock_state();
    known = std::any_of(g.state.audio.begin(), g.state.audio.end(), [&](auto& a) { return a.name == input; });
  }
  if (!known) return SentRequest{nullptr, 0, 0, "OBS has no audio input named \"" + input + "\".", {}};
  json::object d;
  d["inputName"] = input;
  d["inputMuted"] = muted;
  auto sent = send_request(c, "SetInputMute", json::value(std::move(d)), 6s);
  if (sent.answer) {
    auto g = c.lock_state();
    auto& [n, burst] = g.versions.mutesInFlight[input];
    burst = burst || ++n > 1;
  }
  return sent;
}

awaitable<RoundTripResult> finish_input_mute(std::shared_ptr<ObsClient> c, SentRequest sent, std::string input,
                                             bool muted) {
  auto before = sent.audio_version;
  bool counted = sent.answer != nullptr;
  auto r = co_await answer_of(std::move(sent));
  bool last_of_burst = false;
  if (counted) {
    auto g = c->lock_state();
    auto it = g.versions.mutesInFlight.find(input);
    if (it != g.versions.mutesInFlight.end() && --it->second.first == 0) {
      last_of_burst = it->second.second || g.versions.audio != before;
      g.versions.mutesInFlight.erase(it);
      if (last_of_burst) g.versions.muteChecksUntil[input] = c->app().clock.now() + kBurstChecks;
    }
  }
  // As with the scene: a later mute event (ours or anyone's) wins over this answer.
  bool changed = false;
  if (r) {
    auto g = c->lock_state();
    if (g.versions.audio == before) {
      for (auto& a : g.state.audio)
        if (a.name == input) {
          changed = a.muted != muted;
          a.muted = muted;
          break;
        }
      ++g.versions.audio;
    }
  }
  if (changed) publish_state(*c);
  // Read back after the answer is taken, as with the scene.
  if (last_of_burst)
    asio::co_spawn(c->app().runtime.lane_executor(), read_back_mute(c, std::move(input)), asio::detached);
  if (!r) co_return r;
  co_return json::value(nullptr);
}

awaitable<RoundTripResult> set_input_mute(std::shared_ptr<ObsClient> c, std::string input, bool muted) {
  co_return co_await finish_input_mute(c, send_input_mute(*c, input, muted), input, muted);
}

}  // namespace tessoray::obs
