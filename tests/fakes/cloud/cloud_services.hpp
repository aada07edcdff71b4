// The cloud stand-in's connected services and Discord bot, as the pages call them: the list of
// connections (/api/v1/oauth/connections), a plugin's permissions made sure of on a provider
// (/api/v1/oauth/<provider>/scopes), and the bot's channels and posts (/api/v1/discord/...).
// Internal to the cloud stand-in; tests use CloudFake's switches.
#pragma once
#include <boost/json.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http_server.hpp"

namespace tessoray::fakes {

struct CloudServices {
  mutable std::mutex mu;
  struct Connection {
    std::string account;
    std::vector<std::string> scopes;
  };
  std::map<std::string, Connection> connections;  // by provider
  bool discord_linked = false;
  std::vector<boost::json::object> discord_posts;
  int next = 0;

  static void add_routes(HttpServer& server, std::shared_ptr<CloudServices> s,
                         std::function<bool(const Request&)> authorized);
};

}  // namespace tessoray::fakes
