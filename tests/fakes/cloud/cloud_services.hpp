// The cloud stand-in's connected services and Discord bot, as the pages call them: the list of
// connections (/api/v1/oauth/connections), a plugin's permissions made sure of on a provider
// (/api/v1/oauth/<provider>/scopes), the bot's channels and posts (/api/v1/discord/...), and
// Ko-fi: linked with its verification token (/api/v1/donations/kofi), the account's tips read
// 50 at a time after a cursor (/api/v1/donations).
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
  std::string kofi_token;                      // empty while Ko-fi isn't linked
  std::vector<boost::json::object> kofi_tips;  // in the order they came; a cursor is a count

  static void add_routes(HttpServer& server, std::shared_ptr<CloudServices> s,
                         std::function<bool(const Request&)> authorized);
};

}  // namespace tessoray::fakes
