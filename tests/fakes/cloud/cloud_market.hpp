// The cloud stand-in's marketplace: a small catalogue of widget looks, overlays and themes with
// their pictures ("/api/v1/market", "/market-pictures/"), the user's inventory of what they added
// ("/api/v1/inventory", paged by cursor), and the feedback the streamer sends
// ("/api/v1/feedback"), kept for the test to read. Internal to the cloud stand-in.
#pragma once
#include <boost/json.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http_server.hpp"

namespace tessoray::fakes {

struct CloudOverlays;

struct CloudMarket {
  mutable std::mutex mu;
  // What the user owns, in the order it was added: the item as the marketplace gave it, with
  // `addedAt` (ms since the epoch).
  std::vector<boost::json::object> inventory;
  std::uint64_t last_added = 0;
  int filled = 0;
  std::vector<boost::json::object> feedback;

  // Adds `n` widget looks that the marketplace no longer lists to the inventory (to page through).
  void fill(int n, const std::string& origin);

  static void add_routes(HttpServer& server, std::shared_ptr<CloudMarket> m, std::shared_ptr<CloudOverlays> overlays,
                         std::string origin, std::function<bool(const Request&)> authorized);
};

}  // namespace tessoray::fakes
