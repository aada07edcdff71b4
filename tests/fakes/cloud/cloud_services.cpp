#include "cloud_services.hpp"

#include <algorithm>
#include <charconv>

namespace tessoray::fakes {
namespace json = boost::json;

namespace {
Response error(int status, const char* code, const char* message) {
  return Response::json(json::serialize(json::object{{"error", json::object{{"code", code}, {"message", message}}}}), status);
}
}  // namespace

void CloudServices::add_routes(HttpServer& server, std::shared_ptr<CloudServices> s,
                               std::function<bool(const Request&)> authorized) {
  server.route("GET", "/api/v1/oauth/connections", [s, authorized](const Request& r) {
    if (!authorized(r)) return error(401, "unauthorized", "Sign in first.");
    std::lock_guard l(s->mu);
    json::array list;
    for (const auto& [provider, c] : s->connections) {
      json::array scopes;
      for (auto& x : c.scopes) scopes.push_back(json::value(x));
      list.push_back(json::object{{"provider", provider}, {"account", c.account}, {"scopes", std::move(scopes)}});
    }
    return Response::json(json::serialize(json::object{{"connections", std::move(list)}}));
  });
  server.route("POST", "/api/v1/oauth/*", [s, authorized](const Request& r) {
    if (!authorized(r)) return error(401, "unauthorized", "Sign in first.");
    std::string_view p = r.path;
    constexpr std::string_view head = "/api/v1/oauth/", tail = "/scopes";
    if (!p.ends_with(tail) || p.size() <= head.size() + tail.size()) return error(404, "not_found", "No such route.");
    std::string provider(p.substr(head.size(), p.size() - head.size() - tail.size()));
    boost::system::error_code ec;
    auto body = json::parse(r.body, ec);
    std::lock_guard l(s->mu);
    auto it = s->connections.find(provider);
    if (it == s->connections.end()) return error(409, "not_linked", "Not connected.");
    if (!ec && body.is_object())
      if (auto* scopes = body.as_object().if_contains("scopes"); scopes && scopes->is_array())
        for (auto& x : scopes->as_array())
          if (x.is_string() && std::find(it->second.scopes.begin(), it->second.scopes.end(), x.as_string()) == it->second.scopes.end())
            it->second.scopes.emplace_back(x.as_string());
    return Response::json(json::serialize(json::object{{"provider", provider}, {"account", it->second.account}}));
  });
  server.route("GET", "/api/v1/discord/channels", [s, authorized](const Request& r) {
    if (!authorized(r)) return error(401, "unauthorized", "Sign in first.");
    std::lock_guard l(s->mu);
    if (!s->discord_linked) return error(409, "not_linked", "No server.");
    return Response::json(R"({"guild":{"id":"g1","name":"Stream crew"},"channels":[{"id":"c1","name":"general"},{"id":"c2","name":"clips"}]})");
  });
  server.route("POST", "/api/v1/discord/messages", [s, authorized](const Request& r) {
    if (!authorized(r)) return error(401, "unauthorized", "Sign in first.");
    boost::system::error_code ec;
    auto body = json::parse(r.body, ec);
    std::lock_guard l(s->mu);
    if (!s->discord_linked) return error(409, "not_linked", "No server.");
    if (ec || !body.is_object()) return error(400, "validation_error", "That message can't be posted.");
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
      if (!token || !token->is_string() || token->as_string().size() < 8 || token->as_string().size() > 200)
        return error(400, "validation_error", "That isn't a Ko-fi verification token.");
      s->kofi_token = token->as_string();
    } else if (r.method == "DELETE") {
      s->kofi_token.clear();
    } else if (r.method != "GET") {
      return error(405, "method_not_allowed", "Not here.");
    }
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
    std::size_t from = total > page ? total - page : 0;
    if (r.query.starts_with("after=")) {
      std::string_view v(r.query);
      v = v.substr(6, v.find('&') == std::string_view::npos ? std::string_view::npos : v.find('&') - 6);
      std::size_t after = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), after);
      if (ec != std::errc() || end != v.data() + v.size() || after > total) return error(400, "validation_error", "Bad cursor.");
      from = after;
    } else if (!r.query.empty()) {
      return error(400, "validation_error", "Bad query.");
    }
    const std::size_t to = std::min(total, from + page);
    json::array tips;
    for (std::size_t i = from; i < to; ++i) tips.push_back(s->kofi_tips[i]);
    return Response::json(json::serialize(json::object{{"tips", std::move(tips)}, {"cursor", std::to_string(to)}}));
  });
}

}  // namespace tessoray::fakes
