/*
 * Answers the REST routes under `base_path` + "/api/" from one handler, which checks the token,
 * then applies the failure switch, then serves or changes `entities_`. That handler runs on the
 * server's thread while tests call the setters, so the entities sit behind `mu_` and the switches
 * are atomics. A service call edits the stored entities, so a later states request shows its
 * effect.
 */
#include "fake_home_assistant.hpp"

namespace tessoray::fakes {
namespace json = boost::json;

namespace {
json::object entity(const char* id, const char* state, const char* name) {
  return json::object{{"entity_id", id},
                      {"state", state},
                      {"attributes", json::object{{"friendly_name", name}, {"brightness", 128}}},
                      {"last_changed", "2024-06-01T10:00:00+00:00"},
                      {"context", json::object{{"id", "x"}}}};
}
}  // namespace

FakeHomeAssistant::FakeHomeAssistant(Options o)
    : options_(std::move(o)), server_(ServerOptions{.tls = options_.tls, .port = options_.port, .address = options_.address}) {
  // Filled before the route is added, because the server is already accepting connections and the
  // handler reads this array.
  entities_ = json::array{entity("light.desk", "on", "Desk"), entity("switch.fan", "off", "Fan"),
                          entity("light.shelf", "off", "Shelf"), entity("sensor.outside_temperature", "12.5", "Outside")};
  auto prefix = options_.base_path + "/api/";
  server_.route("*", prefix + "*", [this, prefix](const Request& r) -> Response {
    auto auth = r.header("Authorization");
    // The token is checked before the failure switch, so a wrong token gets 401 whatever failure
    // is set.
    if (!auth || *auth != "Bearer " + options_.token) return Response::json(R"({"message":"401: Unauthorized"})", 401);
    switch (failure_.load()) {
      case Failure::Status: return Response::json(R"({"message":"failed"})", status_);
      case Failure::Empty: return Response::text("", 200, "application/json");
      // 4,000,100 spaces with a matching Content-Length, sent as 61 pieces of 65,536 bytes and a
      // last one of 2,404.
      case Failure::TooBig: return Response::large(4'000'100, 64 * 1024, true, ' ');
      case Failure::CutShort: {
        Response x;
        x.headers.emplace_back("Content-Length", "1000");
        std::size_t sent = 0;
        x.stream = [sent]() mutable -> std::optional<std::string> {
          if (sent++ == 0) return std::string("[{\"entity_id\":");
          return std::nullopt;
        };
        return x;
      }
      case Failure::Silent: {
        Response x;
        // `close` makes the server hang up before it writes even a status line.
        x.close = true;
        return x;
      }
      case Failure::None: break;
    }
    // The route pattern ensures that the path starts with `prefix`. With the base "/ha",
    // "/ha/api/states/light.desk" leaves "states/light.desk", and dropping the 7 characters of
    // "states/" gives the id.
    std::string rest = r.path.substr(prefix.size());
    std::lock_guard l(mu_);
    if (r.method == "GET" && rest.empty()) return Response::json(R"({"message":"API running."})");
    if (r.method == "GET" && rest == "config") {
      if (config_missing_) return Response::json("{}", 404);
      return Response::json(json::serialize(json::object{{"version", options_.version}, {"location_name", "Home"}}));
    }
    if (r.method == "GET" && rest == "states") return Response::json(json::serialize(entities_));
    if (r.method == "GET" && rest.starts_with("states/")) {
      auto id = rest.substr(7);
      for (const auto& e : entities_)
        if (e.at("entity_id") == json::value(id)) return Response::json(json::serialize(e));
      return Response::json(R"({"message":"Entity not found."})", 404);
    }
    if (r.method == "POST" && rest.starts_with("services/")) {
      boost::system::error_code ec;
      auto body = json::parse(r.body, ec);
      if (ec || !body.is_object()) return Response::json(R"({"message":"Invalid JSON."})", 400);
      json::array changed;
      // Just a string id selects entities; without one, or with an unknown one, the answer is 200
      // with an empty array.
      if (auto* id = body.get_object().if_contains("entity_id"); id && id->is_string()) {
        for (auto& e : entities_)
          if (e.at("entity_id") == *id) {
            e.as_object()["state"] = rest.ends_with("turn_off") ? "off" : "on";
            // Copied after the state change, so the reply carries the new state.
            changed.push_back(e);
          }
      }
      return Response::json(json::serialize(changed));
    }
    return Response::json(R"({"message":"not found"})", 404);
  });
}

std::string FakeHomeAssistant::url() const { return server_.origin() + options_.base_path; }

void FakeHomeAssistant::set_entities(json::array e) {
  std::lock_guard l(mu_);
  entities_ = std::move(e);
}

RecordingProxy::RecordingProxy() {
  // A bare "*" matches a path without a leading slash too, such as the "host:443" of a CONNECT
  // request.
  server_.route("*", "*", [](const Request&) { return Response::text("proxy refuses", 502); });
}

}  // namespace tessoray::fakes
