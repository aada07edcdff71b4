/*
 * Answers the /api/v1/youtube/ routes from one shared in-memory state, and gives tests the
 * CloudFake methods that set up and read that state. A request passes the sign-in check, takes the
 * state's mutex, is recorded, and then meets the current mode, which may answer it on the spot.
 * Only in the Linked mode does it reach the chain of method and path checks, where the first match
 * answers. Those branches validate before they change anything, and add to the day's usage only
 * once the request is accepted.
 */
#include "cloud_youtube.hpp"

#include <chrono>
#include <ctime>

namespace tessoray::fakes {
namespace json = boost::json;

namespace {

// The body nests everything under "error", and "details" appears only when there are some: the
// rate limit answer carries {"retryAfterSec": 30} there, while a plain 404 has just its code and
// message.
Response fail(int status, const char* code, const std::string& message, json::object details = {}) {
  json::object e{{"code", code}, {"message", message}};
  if (!details.empty()) e["details"] = std::move(details);
  return Response::json(json::serialize(json::object{{"error", std::move(e)}}), status);
}

// The allowance resets at midnight Pacific time; the stand-in keeps to standard time (08:00 UTC).
std::string next_reset() {
  using namespace std::chrono;
  auto now = system_clock::now();
  // Midnight UTC of the current day plus 8 hours is today's reset. At 07:30 UTC that is still
  // ahead and is kept; at 08:00 exactly or later it has passed, so a day is added and the answer
  // is always in the future.
  auto day = floor<days>(now);
  auto reset = day + hours(8);
  if (reset <= now) reset += days(1);
  std::time_t t = system_clock::to_time_t(reset);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// A missing key, a value that isn't a string and a body that isn't an object all read as empty, so
// callers need only check for empty text.
std::string text_of(const json::value& body, const char* key) {
  if (!body.is_object()) return {};
  auto* v = body.as_object().if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Length in characters of UTF-8 text.
std::size_t chars(const std::string& s) {
  std::size_t n = 0;
  // Continuation bytes have the form 10xxxxxx and are skipped, so each code point counts once: "é"
  // is the bytes C3 A9 and adds 1. An emoji joined from several code points counts as several.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

void CloudYoutube::add_routes(HttpServer& server, std::shared_ptr<CloudYoutube> yt,
                              std::function<bool(const Request&)> authorized) {
  server.route("*", "/api/v1/youtube/*", [yt, authorized](const Request& r) {
    if (!authorized(r)) return fail(401, "unauthorized", "no");
    // Held until the handler returns, including while on_chat runs. That callback must therefore
    // not call a CloudFake method that locks the same mutex, since std::mutex can't be taken twice
    // by one thread.
    std::lock_guard l(yt->mu);
    boost::system::error_code ec;
    // An empty body is never parsed and stays null. Malformed JSON becomes null too, so it ends in
    // the ordinary validation errors.
    json::value body = r.body.empty() ? json::value(nullptr) : json::parse(r.body, ec);
    if (ec) body = nullptr;
    // Recorded before the mode and the checks below, so tests also see calls that were refused,
    // except those that failed the sign-in check.
    yt->calls.push_back({r.method, r.path, r.query, body});
    const std::string p = r.path.substr(std::string_view("/api/v1/youtube/").size());
    const bool quota = r.method == "GET" && p == "quota";

    switch (yt->mode) {
      case CloudFake::YoutubeMode::NotLinked:
        // Without a channel the quota still answers normally, with a state the caller can read. In
        // the next two modes it fails like any other call.
        if (quota)
          return Response::json(json::serialize(json::object{
              {"state", "not_linked"}, {"usedToday", 0}, {"budget", 0}, {"resetsAt", next_reset()}}));
        return fail(409, "not_linked", "Connect your YouTube channel first (Connections).");
      case CloudFake::YoutubeMode::RateLimited:
        return fail(429, "rate_limited", "YouTube asks to slow down. Try again in 30 s.", {{"retryAfterSec", 30}});
      case CloudFake::YoutubeMode::ServerError:
        return fail(503, "unavailable", "YouTube isn't answering right now. Try again in a moment.");
      case CloudFake::YoutubeMode::Linked: break;
    }

    // The pointers from live and find point into the broadcasts vector. They stay valid because
    // the mutex is held and no route adds or removes a broadcast.
    auto live = [&]() -> Broadcast* {
      for (auto& b : yt->broadcasts)
        if (b.status == "live") return &b;
      return nullptr;
    };
    auto find = [&](const std::string& id) -> Broadcast* {
      for (auto& b : yt->broadcasts)
        if (b.id == id) return &b;
      return nullptr;
    };
    // One counter serves messages, polls and bans, so numbers don't repeat across kinds: from 0, a
    // message gets yt-msg-1 and a poll after it poll-2.
    auto id = [&](const char* prefix) { return prefix + std::to_string(++yt->next); };
    // What each call costs of the day's allowance, as YouTube counts it: writes dear, reads cheap.
    auto spend = [&](int units) { yt->used_today += units; };

    // Reading the quota costs nothing itself. The budget is only reported: no route compares
    // used_today with it.
    if (quota)
      return Response::json(json::serialize(json::object{
          {"state", "ok"}, {"usedToday", yt->used_today}, {"budget", 10000}, {"resetsAt", next_reset()}}));

    if (r.method == "POST" && p == "chat") {
      auto text = text_of(body, "text");
      if (chars(text) < 1 || chars(text) > 200) return fail(400, "validation_error", "A chat message is 1 to 200 characters.");
      auto* b = live();
      if (!b) return fail(409, "not_live", "You're not live right now.");
      auto message = id("yt-msg-");
      spend(50);
      // Runs before the answer is returned, with the same message id the caller is about to
      // receive.
      if (yt->on_chat) yt->on_chat(b->id, message, text);
      return Response::json(json::serialize(json::object{{"id", message}}), 201);
    }
    // Needs something after "chat/". Sent messages aren't kept, so whatever id follows is
    // accepted.
    if (r.method == "DELETE" && p.starts_with("chat/") && p.size() > 5) {
      spend(50);
      return Response::json("{}");
    }
    if (r.method == "POST" && p == "polls") {
      auto question = text_of(body, "question");
      std::vector<std::string> options;
      // Entries that aren't strings are dropped before counting: ["A", 5, "B"] leaves two answers
      // and passes.
      if (auto* o = body.is_object() ? body.as_object().if_contains("options") : nullptr; o && o->is_array())
        for (auto& v : o->as_array())
          if (v.is_string()) options.emplace_back(v.as_string());
      if (question.empty() || options.size() < 2 || options.size() > 4)
        return fail(400, "validation_error", "A poll has a question and 2 to 4 answers.");
      // YouTube's own limits: a question of at most 100 characters, answers of 1 to 35.
      if (chars(question) > 100) return fail(400, "validation_error", "A poll's question is at most 100 characters.");
      for (auto& o : options)
        if (chars(o) < 1 || chars(o) > 35) return fail(400, "validation_error", "Each answer is 1 to 35 characters.");
      if (!live()) return fail(409, "not_live", "You're not live right now.");
      // Only one poll is held at a time; it stays until polls/end names its id, and until then a
      // second one gets a 409.
      if (yt->poll) return fail(409, "poll_running", "A poll is already running: end it first.");
      yt->poll = Poll{id("poll-"), question, options};
      spend(50);
      json::array list(options.begin(), options.end());
      return Response::json(json::serialize(json::object{{"id", yt->poll->id}, {"question", question}, {"options", list}}), 201);
    }
    if (r.method == "POST" && p == "polls/end") {
      if (!yt->poll || yt->poll->id != text_of(body, "id")) return fail(404, "not_found", "That poll isn't running.");
      json::array options;
      for (auto& o : yt->poll->options) options.push_back(json::object{{"text", o}, {"votes", 0}});
      // Built before the reset below, which destroys the poll it copies from. Votes aren't
      // simulated, so every answer closes with 0.
      json::object result{{"id", yt->poll->id}, {"question", yt->poll->question}, {"status", "closed"}, {"options", options}};
      yt->poll.reset();
      spend(50);
      return Response::json(json::serialize(result));
    }
    // A ban on a viewer who is already banned replaces the earlier one, as YouTube keeps one per viewer.
    if (r.method == "POST" && p == "bans") {
      auto channel = text_of(body, "channelId");
      if (channel.empty()) return fail(400, "validation_error", "Say whose channel to ban.");
      auto name = text_of(body, "name");
      if (chars(name) > 100) return fail(400, "validation_error", "A viewer's name is at most 100 characters.");
      json::object ban{{"id", id("ban-")}};
      // as_object can't fail here: a channel that isn't empty can only have come from an object
      // body. Without a numeric "seconds" the ban is permanent.
      auto* seconds = body.as_object().if_contains("seconds");
      if (seconds && seconds->is_number()) {
        ban["type"] = "temporary";
        ban["seconds"] = *seconds;
      } else {
        ban["type"] = "permanent";
      }
      // Removing the earlier ban and appending the new one moves the viewer to the end of the
      // list, so a repeated ban is listed as the newest and the old ban's id stops working.
      std::erase_if(yt->bans, [&](const Ban& b) { return b.channel == channel; });
      yt->bans.push_back({std::string(ban["id"].as_string()), channel, name, ban});
      spend(200);
      return Response::json(json::serialize(ban), 201);
    }
    // The channel's banned viewers, the newest ban first.
    if (r.method == "GET" && p == "bans") {
      if (!r.query.empty()) return fail(400, "validation_error", "The bans take no query.");
      json::array list;
      for (auto it = yt->bans.rbegin(); it != yt->bans.rend(); ++it) {
        // A copy, so the two fields added for the list don't end up in the stored answer.
        json::object o = it->answer;
        o["channelId"] = it->channel;
        o["name"] = it->name.empty() ? json::value(nullptr) : json::value(it->name);
        list.push_back(std::move(o));
      }
      spend(1);
      return Response::json(json::serialize(json::object{{"bans", std::move(list)}}));
    }
    if (r.method == "DELETE" && p.starts_with("bans/")) {
      // erase_if returns how many bans it removed, and 0 means the id is unknown. For
      // "bans/ban-3", substr(5) leaves "ban-3".
      if (!std::erase_if(yt->bans, [&](const Ban& b) { return b.id == p.substr(5); })) return fail(404, "not_found", "There's no such ban.");
      spend(50);
      return Response::json("{}");
    }
    if (r.method == "GET" && p == "broadcasts") {
      json::array list;
      for (auto& b : yt->broadcasts) {
        json::object o{{"id", b.id}, {"status", b.status}, {"title", b.title}, {"description", b.description}};
        if (!b.scheduled.empty()) o["scheduledStartTime"] = b.scheduled;
        list.push_back(std::move(o));
      }
      spend(1);
      return Response::json(json::serialize(json::object{{"broadcasts", list}}));
    }
    if (r.method == "PATCH" && p.starts_with("broadcasts/")) {
      auto* b = find(p.substr(11));
      if (!b) return fail(404, "not_found", "That stream isn't on your channel.");
      auto title = text_of(body, "title");
      // Only keys that are present change anything. The title is checked before either field is
      // written, so a refused request leaves both as they were; a description may be empty.
      if (body.is_object() && body.as_object().contains("title")) {
        if (chars(title) < 1 || chars(title) > 100) return fail(400, "validation_error", "A title is 1 to 100 characters.");
        b->title = title;
      }
      if (body.is_object() && body.as_object().contains("description")) b->description = text_of(body, "description");
      spend(50);
      return Response::json(json::serialize(json::object{{"id", b->id}, {"title", b->title}, {"description", b->description}}));
    }
    // The channel's videos, newest first: those a test put here, then the broadcasts that have begun.
    if (r.method == "GET" && p == "videos") {
      if (!r.query.empty()) return fail(400, "validation_error", "The videos take no query.");
      json::array list;
      // Videos are stored oldest first, hence the reverse walk. The broadcasts after them keep
      // their stored order.
      for (auto it = yt->videos.rbegin(); it != yt->videos.rend(); ++it)
        list.push_back(json::object{{"id", it->id}, {"title", it->title}, {"publishedAt", it->published_at}, {"views", it->views},
                                    {"thumbnail", "https://i.ytimg.example/vi/" + it->id + "/hq.jpg"}});
      for (auto& b : yt->broadcasts)
        if (b.status != "upcoming")
          list.push_back(json::object{{"id", b.id}, {"title", b.title}, {"publishedAt", nullptr}, {"views", 0}, {"thumbnail", nullptr}});
      spend(1);
      return Response::json(json::serialize(json::object{{"videos", std::move(list)}}));
    }
    if (r.method == "GET" && p == "health") {
      // The whole answer follows from whether a broadcast is live; without one the resolution,
      // frame rate and ingestion are left out.
      auto* b = live();
      json::object stream{{"id", "stream-1"}, {"title", "Tessoray stream key"}, {"status", b ? "active" : "inactive"},
                          {"issues", json::array{}}};
      if (b) {
        stream["health"] = "good";
        stream["resolution"] = "1080p";
        stream["frameRate"] = "60fps";
        stream["ingestion"] = "rtmp";
      } else {
        stream["health"] = "noData";
      }
      spend(1);
      return Response::json(json::serialize(json::object{{"streams", json::array{stream}}}));
    }
    if (r.method == "GET" && p == "stats") {
      std::string video;
      // The value runs up to the next '&': in "video=abc&x=1" that is at 9, and 9 - 0 - 6 gives 3
      // characters. With no '&' the count becomes huge and substr stops at the end of the query.
      if (auto at = r.query.find("video="); at != std::string::npos) video = r.query.substr(at + 6, r.query.find('&', at) - at - 6);
      auto* b = find(video);
      if (!b) return fail(404, "not_found", "That video isn't on your channel.");
      json::object s{{"id", b->id}, {"title", b->title}, {"views", 120}, {"likes", 7}, {"comments", 0}};
      if (b->status == "live") s["concurrentViewers"] = 42;
      if (!b->scheduled.empty()) s["scheduledStartTime"] = b->scheduled;
      spend(1);
      return Response::json(json::serialize(s));
    }
    // Also reached by a known path with the wrong method, such as POST quota.
    return fail(404, "not_found", "no such route");
  });
}

// Declares a guard that lasts to the end of the calling function, so it must come before any use
// of yt_'s fields.
#define LOCKED std::lock_guard l(yt_->mu)
void CloudFake::set_youtube_mode(YoutubeMode mode) { LOCKED; yt_->mode = mode; }
void CloudFake::set_youtube_live(const std::string& video_id, const std::string& title) {
  LOCKED;
  // The previous live broadcast is removed, not ended, so it also leaves the videos list. An empty
  // video_id therefore just stops being live, while upcoming broadcasts stay.
  std::erase_if(yt_->broadcasts, [](auto& b) { return b.status == "live"; });
  if (!video_id.empty()) yt_->broadcasts.insert(yt_->broadcasts.begin(), {video_id, "live", title, "", ""});
}
void CloudFake::add_youtube_upcoming(const std::string& video_id, const std::string& title, const std::string& scheduled) {
  LOCKED;
  yt_->broadcasts.push_back({video_id, "upcoming", title, "", scheduled});
}
// Add uploads from oldest to newest: GET videos reverses this order and doesn't sort by
// published_at.
void CloudFake::add_youtube_video(const std::string& video_id, const std::string& title, const std::string& published_at,
                                  std::int64_t views) {
  LOCKED;
  yt_->videos.push_back({video_id, title, published_at, views});
}
void CloudFake::on_youtube_chat(std::function<void(const std::string&, const std::string&, const std::string&)> f) {
  LOCKED;
  yt_->on_chat = std::move(f);
}
// The copy is made while the lock is still held, so the caller can go through it freely.
std::vector<CloudFake::YoutubeCall> CloudFake::youtube_calls() const { LOCKED; return yt_->calls; }
std::pair<std::string, std::string> CloudFake::youtube_broadcast(const std::string& video_id) const {
  LOCKED;
  for (auto& b : yt_->broadcasts)
    if (b.id == video_id) return {b.title, b.description};
  // An unknown id gives two empty strings.
  return {};
}
#undef LOCKED

}  // namespace tessoray::fakes
