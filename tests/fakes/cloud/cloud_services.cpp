/*
 * Plays the services an account can be linked to: YouTube, Spotify and Google sign-ins, a Discord
 * bot and Ko-fi tips. Linking takes two steps: an API route gives the app a URL, and opening that
 * page changes the shared state and redirects back to the app, which then sees the new state
 * through the API. The API routes check `authorized` first; the browser pages don't, since a
 * browser opens them without the app's credentials. The handlers share one `CloudServices` and
 * take `mu` before touching it.
 */
#include "cloud_services.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

namespace tessoray::fakes {
namespace json = boost::json;

namespace {
Response error(int status, const char* code, const std::string& message) {
  return Response::json(json::serialize(json::object{{"error", json::object{{"code", code}, {"message", message}}}}), status);
}

// One query value: `name=value` read plainly (the ids here need no decoding).
std::string query_value(std::string_view query, std::string_view name) {
  // Looks for the first pair with this very name: the "=" must come right after it, so "attempt"
  // doesn't match "attempts=1". A missing name and an empty value both give an empty text.
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=') return std::string(pair.substr(name.size() + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

// A missing, broken or non-object body reads as an empty object, so callers only have to deal with
// absent fields.
json::object body_of(const Request& r) {
  boost::system::error_code ec;
  auto v = json::parse(r.body, ec);
  return !ec && v.is_object() ? v.as_object() : json::object{};
}

// The permissions a body names: absent gives none; anything but a list of texts is refused.
std::optional<std::vector<std::string>> scopes_of(const json::object& body) {
  // Callers must tell two results apart: an empty list means no permissions were named, and
  // nullopt means the field was wrong. A list of more than 10, or one with an empty text, is wrong
  // too.
  std::vector<std::string> out;
  auto* v = body.if_contains("scopes");
  if (!v || v->is_null()) return out;
  if (!v->is_array() || v->as_array().size() > 10) return std::nullopt;
  for (auto& x : v->as_array()) {
    if (!x.is_string() || x.as_string().empty()) return std::nullopt;
    out.emplace_back(x.as_string());
  }
  return out;
}

// Adds only what isn't there yet and keeps the order, so asking twice for the same permission
// leaves the list as it was.
void add_scopes(std::vector<std::string>& to, const std::vector<std::string>& more) {
  for (auto& x : more)
    if (std::find(to.begin(), to.end(), x) == to.end()) to.push_back(x);
}

json::array texts(const std::vector<std::string>& v) {
  json::array a;
  for (auto& x : v) a.emplace_back(x);
  return a;
}

// The Google account's two channels: linking it asks which one the app is for.
struct Channel {
  const char* id; const char* title; const char* handle; int subscribers;
};
constexpr Channel kChannels[] = {
    {"UCstandinAdaPlays000001", "Ada Plays", "@adaplays", 1280},
    {"UCstandinAdaClips000002", "Ada Clips", "@adaclips", 85},
};
json::object channel_json(const Channel& c, const std::string& origin) {
  return json::object{{"id", c.id}, {"name", c.title}, {"handle", c.handle}, {"subscribers", c.subscribers},
                      {"avatar", origin + "/connect/avatar/" + c.id + ".svg"}};
}
// Null for an unknown id and also for the empty text, which stands for no channel chosen yet.
const Channel* find_channel(std::string_view id) {
  for (auto& c : kChannels)
    if (id == c.id) return &c;
  return nullptr;
}

// The accounts the stand-in's consent pages sign in as.
std::string default_account(const std::string& provider) {
  return provider == "spotify" ? "Ada on Spotify" : "ada@example.test";
}

bool known_provider(std::string_view p) { return p == "spotify" || p == "google"; }

// The page the browser opens, as the real service's consent page once the streamer agreed:
// a redirect to the app's link for that service.
Response back_to_app(const std::string& service) { return Response::redirect("tessoray://" + service + "/connected"); }

}  // namespace

// `token` answers the token requests for a provider, which need more than the state kept here.
void CloudServices::add_routes(HttpServer& server, std::shared_ptr<CloudServices> s,
                               std::function<bool(const Request&)> authorized,
                               std::function<Response(const std::string& provider)> token) {
  // Read once and copied into the handlers, so the server must know its address before the routes
  // are added.
  const std::string origin = server.origin();

  // ---- the browser's pages ----
  server.route("GET", "/connect/youtube", [s](const Request&) {
    std::lock_guard l(s->mu);
    // Links the account only. The channel is a separate choice made through the channels route,
    // and until then the state says linked with a null channel.
    s->youtube_account = true;
    return back_to_app("youtube");
  });
  server.route("GET", "/connect/discord", [s](const Request&) {
    std::lock_guard l(s->mu);
    s->discord_linked = true;
    return back_to_app("discord");
  });
  server.route("GET", "/connect/oauth", [s](const Request& r) {
    std::lock_guard l(s->mu);
    // The attempt id is what ties this page to the start request; without a known one nothing is
    // connected.
    auto it = s->attempts.find(query_value(r.query, "attempt"));
    if (it == s->attempts.end()) return Response::text("This link has run out. Start again in Tessoray.", 400);
    auto& a = it->second;
    // The connection is made here if there is none. An existing one keeps its account and gains
    // the new permissions beside the old.
    auto& c = s->connections[a.provider];
    if (c.account.empty()) c.account = default_account(a.provider);
    add_scopes(c.scopes, a.scopes);
    // The app learns of this by asking for the attempt. The attempt stays in the map, so opening
    // the link again ends in the same state.
    a.done = true;
    return back_to_app(a.provider);
  });
  server.route("GET", "/connect/avatar/*", [](const Request& r) {
    const bool clips = r.path.find("Clips") != std::string::npos;
    return Response::text(std::string("<svg xmlns='http://www.w3.org/2000/svg' width='88' height='88'><circle cx='44' cy='44' r='44' fill='") +
                              (clips ? "#F59E0B" : "#6366F1") + "'/><text x='44' y='56' font-size='36' text-anchor='middle' fill='white'>" +
                              (clips ? "C" : "A") + "</text></svg>",
                          200, "image/svg+xml");
  });

  // ---- YouTube: the channel linked through the Google account ----
  auto youtube_state = [s, origin]() {
    // Takes no lock of its own: callers must hold `s->mu`.
    const Channel* c = find_channel(s->youtube_channel);
    return json::object{{"linked", s->youtube_account}, {"channel", c ? json::value(channel_json(*c, origin)) : json::value(nullptr)}};
  };
  server.route("*", "/api/v1/integrations/youtube", [s, authorized, youtube_state](const Request& r) {
    if (!authorized(r)) return error(401, "unauthorized", "Sign in first.");
    std::lock_guard l(s->mu);
    if (r.method == "DELETE") {
      // The channel goes with the account, so linking again starts without one. GET and DELETE
      // both end in the state below.
      s->youtube_account = false;
      s->youtube_channel.clear();
    } else if (r.method != "GET") {
      return error(405, "method_not_allowed", "Not here.");
    }
    return Response::json(json::serialize(youtube_state()));
  });
  server.route("POST", "/api/v1/integrations/youtube/start", [authorized, origin](const Request& r) {
    if (!authorized(r)) return error(401, "unauthorized", "Sign in first.");
    return Response::json(json::serialize(json::object{{"url", origin + "/connect/youtube"}}));
  });
  server.route("*", "/api/v1/integrations/youtube/channels", [s, authorized, origin, youtube_state](const Request& r) {
    if (!authorized(r)) return error(401, "unauthorized", "Sign in first.");
    std::lock_guard l(s->mu);
    // Comes before the method check, so without a linked account POST and GET alike get 409.
    if (!s->youtube_account) return error(409, "not_linked", "Link your Google account first.");
    if (r.method == "GET") {
      json::array list;
      for (auto& c : kChannels) list.push_back(channel_json(c, origin));
      return Response::json(json::serialize(json::object{
          {"channels", std::move(list)}, {"channelId", s->youtube_channel.empty() ? json::value(nullptr) : json::value(s->youtube_channel)}}));
    }
    if (r.method != "POST") return error(405, "method_not_allowed", "Not here.");
    // The choice comes in the query, not in the body, and it must be one of the account's
    // channels; the stored value is left alone when it is refused.
    const std::string id = query_value(r.query, "channelId");
    if (id.empty()) return error(400, "validation_error", "Say which channel.");
    if (!find_channel(id)) return error(404, "not_found", "That channel isn't on your Google account.");
    s->youtube_channel = id;
    return Response::json(json::serialize(youtube_state()));
  });

  // ---- connected services ----
  server.route("GET", "/api/v1/oauth/connections", [s, authorized](const Request& r) {
    if (!authorized(r)) return error(401, "unauthorized", "Sign in first.");
    std::lock_guard l(s->mu);
    json::array list;
    for (const auto& [provider, c] : s->connections)
      list.push_back(json::object{{"provider", provider}, {"account", c.account}, {"scopes", texts(c.scopes)}});
    return Response::json(json::serialize(json::object{{"connections", std::move(list)}}));
  });
  server.route("GET", "/api/v1/oauth/attempts/*", [s, authorized](const Request& r) {
    if (!authorized(r)) return error(401, "unauthorized", "Sign in first.");
    std::lock_guard l(s->mu);
    const std::string id = r.path.substr(std::string_view("/api/v1/oauth/attempts/").size());
    auto it = s->attempts.find(id);
    if (it == s->attempts.end()) return error(404, "not_found", "That sign-in isn't known.");
    // Pending until the consent page for this attempt has been opened; the account is given only
    // after that.
    json::object o{{"id", id}, {"provider", it->second.provider}, {"status", it->second.done ? "connected" : "pending"}};
    if (it->second.done) o["account"] = s->connections[it->second.provider].account;
    return Response::json(json::serialize(o));
  });
  server.route("*", "/api/v1/oauth/*", [s, authorized, origin, token](const Request& r) {
    if (!authorized(r)) return error(401, "unauthorized", "Sign in first.");
    // "spotify/start" splits into provider "spotify" and `what` "start"; plain "spotify" leaves
    // `what` empty, which means the connection itself. A path such as "connections" would be read
    // as a provider here and refused, so it has a route of its own.
    std::string_view rest = std::string_view(r.path).substr(std::string_view("/api/v1/oauth/").size());
    const auto slash = rest.find('/');
    const std::string provider(rest.substr(0, slash));
    const std::string_view what = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // Handed over before the provider check and before `s->mu` is taken, so the callback decides
    // about unknown providers itself and runs without this lock.
    if (what == "token" && r.method == "GET") return token(provider);
    if (!known_provider(provider)) return error(404, "not_found", "There's no service called " + provider + ".");
    std::lock_guard l(s->mu);
    if (what == "start" && r.method == "POST") {
      // No permissions is fine here, unlike in the POST further down; only a malformed list is
      // refused.
      auto scopes = scopes_of(body_of(r));
      if (!scopes) return error(400, "validation_error", "The permissions are a list of names.");
      // `next` is shared with the Discord message ids, so attempt numbers are unique but may skip.
      const std::string id = "attempt-" + std::to_string(++s->next);
      // Only remembers what was asked. The connection is made or widened when the consent page is
      // opened with this id.
      s->attempts[id] = {provider, *scopes, false};
      return Response::json(json::serialize(json::object{{"attemptId", id}, {"url", origin + "/connect/oauth?attempt=" + id}}), 201);
    }
    if (!what.empty()) return error(404, "not_found", "No such route.");
    auto it = s->connections.find(provider);
    if (r.method == "DELETE") {
      // Removing a connection that doesn't exist gives the same answer, so DELETE can be repeated.
      if (it != s->connections.end()) s->connections.erase(it);
      return Response::json(json::serialize(json::object{{"provider", provider}, {"connected", false}}));
    }
    if (r.method == "GET") {
      if (it == s->connections.end())
        return Response::json(json::serialize(json::object{{"provider", provider}, {"connected", false}, {"account", nullptr}, {"scopes", json::array{}}}));
      return Response::json(json::serialize(json::object{{"provider", provider}, {"connected", true}, {"account", it->second.account}, {"scopes", texts(it->second.scopes)}}));
    }
    if (r.method != "POST") return error(405, "method_not_allowed", "Not here.");
    // Making sure of a plugin's permissions on the connection the streamer made.
    auto scopes = scopes_of(body_of(r));
    if (!scopes || scopes->empty()) return error(400, "validation_error", "Say which permissions.");
    // Permissions can be added this way only to a connection that exists; the consent page is what
    // makes one.
    if (it == s->connections.end()) return error(409, "not_linked", "Not connected.");
    add_scopes(it->second.scopes, *scopes);
    return Response::json(json::serialize(json::object{{"provider", provider}, {"account", it->second.account}, {"scopes", texts(it->second.scopes)}}));
  });

  // ---- the Discord bot ----
  constexpr std::pair<const char*, const char*> kDiscordChannels[] = {{"c1", "general"}, {"c2", "clips"}};
  // Reading the channels needs the bot in a server first. The list is copied into the handler,
  // because the local array ends with `add_routes`.
  server.route("GET", "/api/v1/discord", [s, authorized, kDiscordChannels](const Request& r) {
    if (!authorized(r)) return error(401, "unauthorized", "Sign in first.");
    std::lock_guard l(s->mu);
    if (!s->discord_linked) return error(409, "not_linked", "The bot isn't in a server of yours yet.");
    json::array list;
    for (auto [id, name] : kDiscordChannels) list.push_back(json::object{{"id", id}, {"name", name}});
    return Response::json(json::serialize(json::object{{"guild", json::object{{"id", "g1"}, {"name", "Stream crew"}}}, {"channels", std::move(list)}}));
  });
  server.route("POST", "/api/v1/discord/start", [authorized, origin](const Request& r) {
    if (!authorized(r)) return error(401, "unauthorized", "Sign in first.");
    return Response::json(json::serialize(json::object{{"url", origin + "/connect/discord"}}));
  });
  server.route("POST", "/api/v1/discord/send", [s, authorized, kDiscordChannels](const Request& r) {
    if (!authorized(r)) return error(401, "unauthorized", "Sign in first.");
    boost::system::error_code ec;
    auto body = json::parse(r.body, ec);
    std::lock_guard l(s->mu);
    // Checked before the body, so without the bot even a malformed message gets 409.
    if (!s->discord_linked) return error(409, "not_linked", "The bot isn't in a server of yours yet.");
    if (ec || !body.is_object()) return error(400, "validation_error", "That message can't be posted.");
    auto* channel = body.as_object().if_contains("channel");
    // A view into `body`, which outlives it. Anything but text becomes an empty name and ends in
    // the 404 below.
    std::string_view name = channel && channel->is_string() ? std::string_view(channel->as_string()) : std::string_view();
    // One leading "#" is dropped, so "#clips", "clips" and the id "c2" all reach the same channel.
    if (name.starts_with('#')) name.remove_prefix(1);
    bool found = false;
    for (auto [id, n] : kDiscordChannels) found = found || name == id || name == n;
    if (!found) return error(404, "not_found", "There's no channel called #" + std::string(name) + " in Stream crew.");
    auto* text = body.as_object().if_contains("text");
    // Text of blanks alone counts as none. A message needs real text or an embed object; either is
    // enough.
    const bool has_text = text && text->is_string() && text->as_string().find_first_not_of(" \t\r\n") != json::string::npos;
    auto* embed = body.as_object().if_contains("embed");
    if (!has_text && !(embed && embed->is_object())) return error(400, "validation_error", "There's nothing to post.");
    // Only accepted messages are kept, each as the whole body that was sent, so refused ones leave
    // no trace.
    s->discord_posts.push_back(body.as_object());
    return Response::json(json::serialize(json::object{{"id", "msg-" + std::to_string(++s->next)}}));
  });

  server.route("*", "/api/v1/donations/kofi", [s, authorized](const Request& r) {
    if (!authorized(r)) return error(401, "unauthorized", "Sign in first.");
    std::lock_guard l(s->mu);
    if (r.method == "POST") {
      boost::system::error_code ec;
      auto body = json::parse(r.body, ec);
      const json::value* token = !ec && body.is_object() ? body.as_object().if_contains("token") : nullptr;
      // Tests the type and a length of 8 to 200 only; a refused token leaves the one already
      // stored in place.
      if (!token || !token->is_string() || token->as_string().size() < 8 || token->as_string().size() > 200)
        return error(400, "validation_error", "That isn't a Ko-fi verification token.");
      s->kofi_token = token->as_string();
    } else if (r.method == "DELETE") {
      s->kofi_token.clear();
    } else if (r.method != "GET") {
      return error(405, "method_not_allowed", "Not here.");
    }
    // All three methods end here and tell whether a token is set, without giving the token itself.
    return Response::json(json::serialize(json::object{{"linked", !s->kofi_token.empty()}}));
  });
  // Without a cursor: the newest page. With one: the tips that came after it. The cursor answered
  // is where the page ends, so an empty page answers the one it was given.
  server.route("GET", "/api/v1/donations", [s, authorized](const Request& r) {
    if (!authorized(r)) return error(401, "unauthorized", "Sign in first.");
    constexpr std::size_t page = 50;
    std::lock_guard l(s->mu);
    if (s->kofi_token.empty()) return error(409, "not_linked", "Ko-fi isn't linked.");
    const std::size_t total = s->kofi_tips.size();
    // With 120 tips and no cursor the page starts at 70 and ends at 120; with 50 or fewer it
    // starts at 0.
    std::size_t from = total > page ? total - page : 0;
    // The cursor is the number of tips already passed, so it stays right as long as new tips are
    // added at the end. It is read only when it comes first in the query.
    if (r.query.starts_with("after=")) {
      std::string_view v(r.query);
      // Skips the 6 characters of "after=" and stops at the next "&", if there is one.
      v = v.substr(6, v.find('&') == std::string_view::npos ? std::string_view::npos : v.find('&') - 6);
      std::size_t after = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), after);
      // The whole value must be a number, and no larger than the tips there are. Equal to the
      // total is allowed and gives an empty page with the same cursor.
      if (ec != std::errc() || end != v.data() + v.size() || after > total) return error(400, "validation_error", "Bad cursor.");
      from = after;
    } else if (!r.query.empty()) {
      return error(400, "validation_error", "Bad query.");
    }
    // With after=10 and 120 tips the page runs from 10 to 60 and answers cursor "60", from which
    // the next request goes on without a gap or a repeat.
    const std::size_t to = std::min(total, from + page);
    json::array tips;
    for (std::size_t i = from; i < to; ++i) tips.push_back(s->kofi_tips[i]);
    return Response::json(json::serialize(json::object{{"tips", std::move(tips)}, {"cursor", std::to_string(to)}}));
  });
}

}  // namespace tessoray::fakes
