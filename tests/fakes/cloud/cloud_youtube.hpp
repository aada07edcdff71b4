// The cloud stand-in's YouTube actions on the linked channel (routes under /api/v1/youtube/):
// live chat messages, polls, bans, the broadcasts and their titles, stream health, statistics
// and the daily allowance. Internal to the cloud stand-in; tests use CloudFake's switches.
#pragma once
#include <boost/json.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cloud_fake.hpp"
#include "http_server.hpp"

namespace tessoray::fakes {

struct CloudYoutube {
  mutable std::mutex mu;
  CloudFake::YoutubeMode mode = CloudFake::YoutubeMode::Linked;
  struct Broadcast {
    std::string id, status, title, description, scheduled;
  };
  std::vector<Broadcast> broadcasts;
  struct Video {
    std::string id, title, published_at;
    std::int64_t views = 0;
  };
  std::vector<Video> videos;  // uploads, oldest first
  std::function<void(const std::string&, const std::string&, const std::string&)> on_chat;
  std::vector<CloudFake::YoutubeCall> calls;
  struct Poll {
    std::string id, question;
    std::vector<std::string> options;
  };
  std::optional<Poll> poll;
  struct Ban {
    std::string id, channel, name;
    boost::json::object answer;  // as POST bans gave it
  };
  std::vector<Ban> bans;  // oldest first
  int next = 0;
  std::int64_t used_today = 0;

  // Adds the routes to `server`, each answering only when `authorized` says the request is signed in.
  static void add_routes(HttpServer& server, std::shared_ptr<CloudYoutube> yt,
                         std::function<bool(const Request&)> authorized);
};

}  // namespace tessoray::fakes
