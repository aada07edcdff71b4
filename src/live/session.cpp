/*
 * Follows one stream from its watch page to its end. run() reads the page, stores the first state,
 * and then runs two loops side by side: metadata_loop polls for title, likes, viewers and the live
 * phase, and chat_loop polls for chat. They meet in the stream's registry entry, which they change
 * through update(), under the registry's lock and while the entry still has this session's owner
 * number. A cancelled or replaced session therefore stops at its next check and can't write over
 * its successor's state.
 */
#include "live/session.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>

#include "live/chat_reader.hpp"
#include "live/input.hpp"
#include "live/item_rules.hpp"
#include "live/parse.hpp"
#include "util/text.hpp"

namespace tessoray::live::session {
namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

// Gives nothing when the entry is gone or has another owner; callers take both as the order to
// stop.
std::optional<LivePhase> entry_phase(LiveStreams& reg, const std::string& video_id, std::uint64_t owner) {
  std::lock_guard l(reg.mu);
  auto* e = find_stream(reg.entries, video_id);
  if (!e || e->owner != owner) return std::nullopt;
  return e->state.phase;
}

// A missing count leaves the last figure and adds no history point. Counts of 120 and then 90
// leave viewers at 90, the peak at 120 and two points. The history isn't trimmed here; update()
// does that.
void record_viewers(LiveState& s, std::optional<std::uint64_t> count, std::uint64_t now_ms) {
  if (!count) return;
  s.viewers = *count;
  s.peakViewers = std::max(s.peakViewers, *count);
  s.history.emplace_back(now_ms, *count);
}

// Takes a spread in [0, bound) from the clock's position within its second, to keep streams from
// polling in step. At 123,456,789 ns with a bound of 400 it gives 389. A virtual clock counts in
// whole milliseconds, and both bounds used here, 400 and 250, divide a million nanoseconds evenly,
// so the spread is 0 there and waits are repeatable.
std::uint64_t jitter_ms(const util::Clock& clock, std::uint64_t bound) {
  if (bound == 0) return 0;
  std::int64_t ns_in_second;
  if (clock.is_virtual()) {
    auto ms = clock.wall_ms();
    if (ms < 0) return 0;
    ns_in_second = (ms % 1000) * 1'000'000;
  } else {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (ns < 0) return 0;
    ns_in_second = ns % 1'000'000'000;
  }
  return static_cast<std::uint64_t>(ns_in_second) % bound;
}

// Turns a page's continuation into the one for the "all chat" view by changing one byte inside its
// base64 form. Gives nothing when the text or its bytes don't have the expected shape, and the
// caller then uses the original.
std::optional<std::string> all_chat(std::string_view continuation) {
  std::string t;
  t.reserve(continuation.size());
  for (std::size_t i = 0; i < continuation.size();) {
    if (continuation.substr(i).starts_with("%3D")) {
      t.push_back('=');
      i += 3;
    } else {
      t.push_back(continuation[i++]);
    }
  }
  // Only an upper-case %3D was undone, so a remaining percent sign means another escape. That text
  // is refused, as is one in the standard alphabet, since the result is always written in the URL
  // form.
  if (t.find('%') != std::string::npos) return std::nullopt;
  if (t.find_first_of("+/") != std::string::npos) return std::nullopt;
  std::string std_alpha = t;
  for (auto& c : std_alpha) c = c == '-' ? '+' : c == '_' ? '/' : c;
  auto bytes = util::base64_decode(std_alpha);
  if (!bytes) return std::nullopt;
  static const std::string marker("\x82\x01\x0C\x08", 4);
  auto p = bytes->find(marker);
  // The length check comes before the read, as the marker may be the last thing in the bytes.
  if (p == std::string::npos || p + 4 >= bytes->size() || (*bytes)[p + 4] != '\x04') return std::nullopt;
  (*bytes)[p + 4] = '\x01';
  std::string enc = util::base64_encode(*bytes);
  std::string out;
  for (char c : enc) {
    if (c == '+') out.push_back('-');
    else if (c == '/') out.push_back('_');
    else if (c == '=') out += "%3D";
    else out.push_back(c);
  }
  return out;
}

ChatAnswer read_chat_answer(const json::value& lcc, const std::string& video_id, std::uint64_t arrival) {
  return parse::rules::read_chat_answer<ChatAnswer>(parse::rules::BoostView(&lcc), video_id, arrival);
}

namespace {

// What both loops need for one session. They take it by value, so each coroutine holds its own
// shares of the registry and sink across its waits.
struct Ctx {
  std::shared_ptr<LiveStreams> reg;
  std::shared_ptr<LiveSink> sink;
  std::string id;
  std::uint64_t owner;
  SessionTask task;
  util::Clock& clock;
  // A clock before the epoch counts as 0 and doesn't wrap to a huge unsigned time.
  std::uint64_t now() const { return static_cast<std::uint64_t>(std::max<std::int64_t>(clock.wall_ms(), 0)); }
  bool cancelled() const { return task.cancelled->load(); }
};

std::optional<LivePhase> phase(const Ctx& c) {
  if (c.cancelled()) return std::nullopt;
  return entry_phase(*c.reg, c.id, c.owner);
}

// How an update reaches the pages and plugins. Every poll moves the request counter, and
// each chat poll's wait carries its own random spread: published each time, a busy chat's
// polls would send the whole state (with its viewer history) to every window and plugin
// about once a second per stream with nothing a reader could see changed. A `Quiet` update
// is stored as always but published only when more than those two figures changed; the
// next published state (the metadata poll's, every few seconds) carries them.
enum class Publish { Always, Quiet };

// `before` is a copy, so the two figures can be levelled and the whole states compared. Requests
// going from 10 to 11 gives true; a changed chat note as well gives false. A field added to
// LiveState joins the comparison by itself.
bool only_poll_figures_moved(LiveState before, const LiveState& after) {
  before.diag.requests = after.diag.requests;
  before.diag.chatIntervalMs = after.diag.chatIntervalMs;
  return before == after;
}

// One entry update: applies `fn` under the registry lock while the entry is still this
// session's, then publishes a copy with no lock held. False when the entry is gone.
template <class F>
bool update(const Ctx& c, F&& fn, Publish how = Publish::Always) {
  LiveState copy;
  {
    std::lock_guard l(c.reg->mu);
    auto* e = find_stream(c.reg->entries, c.id);
    if (!e || e->owner != c.owner || c.cancelled()) return false;
    std::optional<LiveState> before;
    if (how == Publish::Quiet) before = e->state;
    fn(e->state);
    // Set before the comparison below, so the counter is stored even when nothing is published.
    e->state.diag.requests = c.reg->client.requests();
    auto& h = e->state.history;
    // Drops the oldest points: 241 entries lose the first one.
    if (h.size() > kHistoryLimit) h.erase(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(h.size() - kHistoryLimit));
    // True though nothing was published: the entry is still ours, and false would end the loop.
    if (before && only_poll_figures_moved(std::move(*before), e->state)) return true;
    copy = e->state;
  }
  publish_state(*c.reg, *c.sink, copy);
  return true;
}

// Seconds to wait after `count` failures in a row. Status 429 or 403 gives 30, 60, 90 and then
// 120; other errors give 2, 4, 8, 16 and then 30. The shift is capped at 5, so a long run of
// failures can't overflow it.
std::uint64_t backoff_s(const YoutubeError& e, std::uint32_t count) {
  if (e.kind == YoutubeError::Kind::Status && (e.status == 429 || e.status == 403))
    return 30ull * std::min<std::uint32_t>(count, 4);
  return std::min<std::uint64_t>(1ull << std::min<std::uint32_t>(count, 5), 30);
}

// These statuses are taken as the continuation being refused, so the callers drop or replace it;
// repeating it would fail again.
bool refused_continuation(const YoutubeError& e) {
  return e.kind == YoutubeError::Kind::Status && (e.status == 400 || e.status == 404);
}

// Reads the watch page with up to three attempts; network failures and server errors are
// retried after 1.5 s times the attempt number.
asio::awaitable<std::expected<innertube::WatchInfo, std::string>> read_watch(const Ctx& c, int attempts) {
  std::string last;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    auto page = co_await innertube::fetch_watch_page(c.reg->client, c.id);
    if (page) {
      // A page that arrived but can't be used ends the read at once; the retries are for failed
      // requests.
      auto info = innertube::scrape_watch_page(*page, c.id);
      if (!info) co_return std::unexpected(info.error());
      // Kept in the client shared through the registry, for the requests that follow.
      if (info->keys) innertube::store_keys(c.reg->client, info->keys->first, info->keys->second);
      co_return std::move(*info);
    }
    if (auto* s = std::get_if<std::string>(&page.error())) co_return std::unexpected(*s);
    const auto& e = std::get<YoutubeError>(page.error());
    last = innertube::error_text(e);
    bool retry = e.kind == YoutubeError::Kind::Network || (e.kind == YoutubeError::Kind::Status && e.status >= 500);
    if (!retry) co_return std::unexpected(last);
    // A single attempt, as chat_loop asks for, gives its error with no wait.
    if (attempts == 1) break;
    co_await c.clock.sleep_for(std::chrono::milliseconds(1500 * attempt));
    // The wait may have outlived the session. The error returned then goes nowhere, since update()
    // refuses a cancelled session.
    if (c.cancelled()) break;
  }
  co_return std::unexpected(last);
  // GCC 12 false positive: Asio's frame operator delete gives the block back to the aligned_alloc() it came from.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
}
#pragma GCC diagnostic pop

// Polls until the phase is Idle, Ended or Error or the session loses its entry. Failures are noted
// in the diagnostics and retried with growing waits, leaving the phase alone.
asio::awaitable<void> metadata_loop(Ctx c) {
  std::optional<std::string> cont;
  std::uint32_t errors = 0, not_live = 0;
  for (;;) {
    auto ph = phase(c);
    if (!ph || *ph == LivePhase::Idle || *ph == LivePhase::Ended || *ph == LivePhase::Error) co_return;
    json::object body;
    // Without a continuation, on the first poll or after a refusal, the request starts over from
    // the video id.
    if (cont) body["continuation"] = *cont;
    else body["videoId"] = c.id;
    auto r = co_await innertube::post(c.reg->client, "updated_metadata", std::move(body));
    if (!r) {
      ++errors;
      if (refused_continuation(r.error())) cont.reset();
      // The test is for exactly three, so one run of failures drops the stored keys at most once.
      if (r.error().kind == YoutubeError::Kind::Message && errors == 3) innertube::forget_keys(c.reg->client);
      auto text = innertube::error_text(r.error());
      if (!update(c, [&](LiveState& s) { s.diag.lastError = text; })) co_return;
      co_await c.clock.sleep_for(std::chrono::seconds(backoff_s(r.error(), errors)));
      continue;
    }
    errors = 0;
    // Empty means the answer didn't say, which must not count as "not live" below.
    std::optional<bool> said_live;
    std::optional<std::uint64_t> viewers, likes;
    std::optional<std::string> title;
    if (auto* actions = parse::member(&*r, "actions"); actions && actions->is_array()) {
      for (const auto& a : actions->get_array()) {
        if (auto* vr = parse::at(&a, "/updateViewershipAction/viewCount/videoViewCountRenderer")) {
          if (auto* il = parse::member(vr, "isLive"); il && il->is_bool()) said_live = il->get_bool();
          if (auto v = parse::view_count(vr)) viewers = v;
        }
        if (auto* t = parse::at(&a, "/updateTitleAction/title")) {
          auto s = parse::clean_text(parse::text_of(t), 200);
          if (!s.empty()) title = s;
        }
        if (auto* tb = parse::member(&a, "updateToggleButtonTextAction")) {
          auto* bid = parse::member(tb, "buttonId");
          if (bid && bid->is_string()) {
            std::string_view b = bid->get_string();
            // "DISLIKE" contains "LIKE", so it has to be ruled out separately.
            if (b.find("LIKE") != std::string_view::npos && b.find("DISLIKE") == std::string_view::npos)
              if (auto n = parse::count_text(parse::text_of(parse::member(tb, "defaultText")))) likes = n;
          }
        }
      }
    }
    // Read after the actions, so a like count found here replaces the button's.
    if (auto* muts = parse::at(&*r, "/frameworkUpdates/entityBatchUpdate/mutations"); muts && muts->is_array()) {
      for (const auto& m : muts->get_array()) {
        auto* lce = parse::at(&m, "/payload/likeCountEntity");
        if (!lce) continue;
        if (auto n = parse::number_value(parse::member(lce, "likeCountIfIndifferentNumber"))) likes = n;
        else if (auto n2 = parse::count_text(parse::text_of(parse::at(lce, "/expandedLikeCountIfIndifferent/content"))))
          likes = n2;
      }
    }
    std::uint64_t wait = 5000;
    // Cleared first, so an answer without a continuation doesn't leave the used one in place.
    cont.reset();
    if (auto* tcd = parse::at(&*r, "/continuation/timedContinuationData")) {
      if (auto* cc = parse::member(tcd, "continuation"); cc && cc->is_string()) cont = std::string(cc->get_string());
      wait = parse::number_value(parse::member(tcd, "timeoutMs")).value_or(5000);
    }
    // Keeps the server's figure within 3 to 30 seconds: 1000 becomes 3000 and 60000 becomes 30000.
    wait = std::clamp<std::uint64_t>(wait, 3000, 30000);
    const auto now = c.now();
    bool ok = update(c, [&](LiveState& s) {
      s.diag.lastError.reset();
      s.diag.metadataIntervalMs = wait;
      if (title) s.title = title;
      if (likes) s.likes = likes;
      if (said_live && !*said_live && s.phase == LivePhase::Live) {
        // One "not live" answer may be a passing gap, so the stream ends on the second with no
        // "live" between them. An answer that says neither leaves the count as it is.
        if (++not_live >= 2) {
          s.phase = LivePhase::Ended;
          if (!s.chatNote || s.chatNote->empty()) s.chatNote = "The stream has ended.";
        }
      }
      if (said_live && *said_live) {
        not_live = 0;
        if (s.phase == LivePhase::Connecting || s.phase == LivePhase::Upcoming) {
          s.phase = LivePhase::Live;
          // A start time from the watch page is kept; otherwise the moment the stream was first
          // seen live stands in.
          if (!s.startedAt) s.startedAt = now;
        }
      }
      // Viewers count while the answer says live, or while people wait for an upcoming stream.
      // Other counts stay out of the history and the peak.
      if ((said_live && *said_live) || s.phase == LivePhase::Upcoming) record_viewers(s, viewers, now);
      s.updatedAt = now;
    });
    if (!ok) co_return;
    co_await c.clock.sleep_for(std::chrono::milliseconds(wait + jitter_ms(c.clock, 400)));
  }
}

// Polls chat, starting with the "all chat" form where it can be made and keeping the page's own
// continuation as a fallback. Ends when chat ends or isn't available, or when the session loses
// its entry.
asio::awaitable<void> chat_loop(Ctx c, std::optional<std::string> start) {
  if (!start) co_return;
  std::string current;
  std::optional<std::string> fallback;
  std::string view;
  if (auto conv = all_chat(*start)) {
    current = *conv;
    fallback = *start;
    view = "all chat";
  } else {
    current = *start;
    view = "top chat";
  }
  bool backlog = true;
  std::uint32_t empty = 0, errors = 0, bad = 0;
  // The wait before its spread that the pages were last told of: a new one is worth a state.
  std::optional<std::uint64_t> shown_plan;
  RecentIds seen(kRecentChatIds);
  // One read kept from poll to poll: each answer's records are written over the last ones,
  // whose strings keep their memory.
  chat_reader::Read read;
  // Clears the fallback so it is used once; a further refusal takes the other path. Call it only
  // while `fallback` has a value.
  auto to_fallback = [&] {
    current = *fallback;
    fallback.reset();
    view = "top chat";
  };
  for (;;) {
    auto ph = phase(c);
    if (!ph || *ph == LivePhase::Idle || *ph == LivePhase::Error) co_return;
    // A stream that ended before the first good answer still gets that one read, so its backlog
    // isn't lost.
    if (*ph == LivePhase::Ended && !backlog) {
      update(c, [](LiveState& s) { s.chat = ChatAvailability::Off; });
      co_return;
    }
    json::object body;
    body["continuation"] = current;
    auto raw = co_await innertube::post_text(c.reg->client, "live_chat/get_live_chat", std::move(body));
    const auto arrival = c.now();
    std::expected<chat_reader::Read*, YoutubeError> r;
    if (!raw) {
      r = std::unexpected(std::move(raw.error()));
    } else {
      chat_reader::read(*raw, c.id, arrival, read);
      r = &read;
      if (read.outcome == chat_reader::Outcome::Unreadable) r = std::unexpected(YoutubeError::message(kUnreadable));
    }
    if (!r) {
      if (refused_continuation(r.error())) {
        if (fallback) {
          to_fallback();
          continue;
        }
        // With no fallback left, the second refusal reads the watch page for a new continuation.
        // If that fails, the ordinary error path below waits, and the next refusal tries the page
        // again.
        if (++bad >= 2) {
          auto info = co_await read_watch(c, 1);
          if (info && info->continuation) {
            current = all_chat(*info->continuation).value_or(*info->continuation);
            bad = 0;
            continue;
          }
        }
      }
      ++errors;
      auto text = innertube::error_text(r.error());
      // "Limited" tells the pages that chat is faltering but still being tried; the next good
      // answer sets it to "on".
      if (!update(c, [&](LiveState& s) {
            s.chat = ChatAvailability::Limited;
            s.chatNote = text;
            s.diag.lastError = text;
          }))
        co_return;
      co_await c.clock.sleep_for(std::chrono::seconds(backoff_s(r.error(), errors)));
      continue;
    }
    if (read.outcome == chat_reader::Outcome::NoChat) {
      if (fallback) {
        to_fallback();
        continue;
      }
      update(c, [](LiveState& s) {
        s.chat = ChatAvailability::Unavailable;
        s.chatNote = "YouTube didn't send chat for this stream. It may be members-only or turned off.";
      });
      co_return;
    }
    errors = 0;
    bad = 0;
    auto& answer = read.answer;
    ChatBatch& batch = answer.batch;
    const auto& next = answer.next;
    const auto& timeout = answer.timeout_ms;
    const bool timed = answer.timed;
    const bool ended = !next;
    // insert() is false for an id already seen, so messages repeated between answers are dropped.
    // This comes before the count of empty answers, so an answer of repeats alone counts as empty.
    std::erase_if(batch.messages, [&](const ChatMessage& m) { return !seen.insert(m.id); });
    // Keeps the last 250: of 300 messages, the first 50 go.
    if (batch.messages.size() > 250)
      batch.messages.erase(batch.messages.begin(), batch.messages.end() - 250);
    if (batch.messages.empty()) ++empty;
    else empty = 0;
    std::uint64_t wait = 0, planned = 0;
    if (!ended) {
      // A timed answer's wait is held to 1 to 5 seconds, others get 2, and empty answers in a row
      // add half a second each, up to 3. A timeout of 8000 after two empty answers gives 5000 +
      // 1000 = 6000.
      planned = (timed && timeout ? std::clamp<std::uint64_t>(*timeout, 1000, 5000) : 2000) +
                500ull * std::min<std::uint32_t>(empty, 6);
      wait = planned + jitter_ms(c.clock, 250);
    }
    batch.backlog = backlog;
    // The middleware may suspend, so the session can end meanwhile; update() checks again before
    // anything is stored.
    batch.messages = co_await run_chat_middleware(*c.reg, c.id, std::move(batch.messages), backlog);
    if (!update(c, [&](LiveState& s) {
          if (ended) {
            s.chat = ChatAvailability::Off;
            s.chatNote = "Chat has ended.";
          } else {
            s.chat = ChatAvailability::On;
            // A poll that was in flight when the metadata loop ended the stream must not
            // wipe the sentence that says so.
            if (s.phase != LivePhase::Ended) s.chatNote.reset();
          }
          s.diag.chatIntervalMs = wait;
          // Compares the plan and not the wait, whose spread differs from poll to poll. The first
          // poll has no shown plan and an ended chat plans 0, which no running poll does, so both
          // are published.
          s.diag.chatView = view;
        }, planned == shown_plan ? Publish::Quiet : Publish::Always))
      co_return;
    shown_plan = planned;
    // Removals must reach the pages even when no message came with them.
    if (!batch.messages.empty() || !batch.removedIds.empty() || !batch.removedAuthors.empty()) {
      if (!push_chat(*c.reg, *c.sink, c.id, c.owner, batch)) co_return;
    }
    // Cleared only after a good answer, so failed first polls leave the next one marked as
    // backlog.
    backlog = false;
    if (ended) co_return;
    current = *next;
    co_await c.clock.sleep_for(std::chrono::milliseconds(wait));
  }
  // GCC 12 false positive: Asio's frame operator delete gives the block back to the aligned_alloc() it came from.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
}
#pragma GCC diagnostic pop

}  // namespace

asio::awaitable<void> run(std::shared_ptr<LiveStreams> reg, std::shared_ptr<LiveSink> sink, std::string video_id,
                          std::uint64_t owner, SessionTask task) {
  Ctx c{reg, sink, video_id, owner, task, reg->client.clock()};
  auto info = co_await read_watch(c, 3);
  if (!info) {
    // With no page there is nothing to poll, so the session ends here with the reason in the
    // state.
    update(c, [&](LiveState& s) {
      s.phase = LivePhase::Error;
      s.chat = ChatAvailability::Off;
      s.error = info.error();
    });
    co_return;
  }
  using K = innertube::WatchInfo::Kind;
  const auto now = c.now();
  const auto& w = *info;
  bool ok = update(c, [&](LiveState& s) {
    s.title = w.title.empty() ? std::nullopt : std::optional<std::string>(w.title);
    s.channelId = w.channelId;
    s.channelName = w.channelName;
    s.thumbnail = w.thumbnail;
    s.startedAt = w.startedAt;
    s.scheduledAt = w.scheduledAt;
    s.likes = w.likes;
    s.totalViews = w.totalViews;
    s.subscribersText = w.subscribersText;
    s.updatedAt = now;
    switch (w.kind) {
      case K::Live: s.phase = LivePhase::Live; break;
      case K::Upcoming: s.phase = LivePhase::Upcoming; break;
      case K::Ended: s.phase = LivePhase::Ended; break;
      case K::NotLive:
        s.phase = LivePhase::Error;
        s.error = "That video isn't a live stream. Paste the link of a stream that is live now or scheduled.";
        break;
    }
    record_viewers(s, w.viewers, now);
    // The order of the cases matters: a video that isn't a stream is told apart before the ended
    // ones, and what is left is a live or upcoming stream without a chat continuation.
    if (w.continuation && !w.replay) {
      s.chat = ChatAvailability::Connecting;
      s.chatNote.reset();
    } else if (w.kind == K::NotLive) {
      s.chat = ChatAvailability::Off;
      s.chatNote.reset();
    } else if (w.replay || w.kind == K::Ended) {
      s.chat = ChatAvailability::Off;
      s.chatNote = "This stream has ended, so there is no live chat to read.";
    } else {
      s.chat = ChatAvailability::Unavailable;
      s.chatNote = "Chat is turned off for this stream.";
    }
  });
  if (!ok || w.kind == K::Ended || w.kind == K::NotLive) co_return;
  using namespace asio::experimental::awaitable_operators;
  // Waits for both loops. Chat may finish early while metadata goes on, but an exception in one
  // cancels the other.
  co_await (metadata_loop(c) && chat_loop(c, w.continuation));
}

}  // namespace tessoray::live::session
