// The cloud stand-in's overlays and themes: the catalogue ("/api/v1/catalog/overlays"), the
// user's copies ("/api/v1/overlays/fork") and each piece's document ("/api/v1/assets/<id>/content").
// A test changes a document or takes a copy away with CloudFake's switches. Internal to the
// cloud stand-in.
#pragma once
#include <boost/json.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "http_server.hpp"

namespace tessoray::fakes {

struct CloudOverlays {
  mutable std::mutex mu;
  // The user's copies: copy id → catalogue id.
  std::map<std::string, std::string> copies;
  int next_copy = 1;
  // Assets the service no longer gives (404), and how often each was changed.
  std::set<std::string> gone;
  std::map<std::string, int> revision;

  // "/api/v1/market/<id>/preview" for a catalogue overlay or theme, or nothing for another id.
  std::optional<Response> preview(const std::string& id, const std::string& origin) const;

  // "/market-pictures/<id>.svg" for a catalogue overlay or theme, or nothing for another name.
  static std::optional<Response> picture(std::string_view name);

  static void add_routes(HttpServer& server, std::shared_ptr<CloudOverlays> o, std::string origin,
                         std::function<bool(const Request&)> authorized);
};

}  // namespace tessoray::fakes
