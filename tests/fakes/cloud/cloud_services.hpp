// The cloud stand-in's connections, as the pages call them: the YouTube channel linked through
// the streamer's Google account (/api/v1/integrations/youtube...), the connected services with
// their sign-in attempts (/api/v1/oauth/...), the Discord bot in the streamer's server
// (/api/v1/discord...), and Ko-fi: linked with its verification token (/api/v1/donations/kofi),
// the account's tips read 50 at a time after a cursor (/api/v1/donations). The browser's part of
// each linking is a page under /connect/ that accepts at once and sends the browser back to the
// app's link, as the real consent pages do once the streamer agrees.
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
  // A connected service's sign-in under way: its provider, the permissions asked for, and
  // whether the browser finished it.
  struct Attempt {
    std::string provider;
    std::vector<std::string> scopes;
    bool done = false;
  };
  std::map<std::string, Attempt> attempts;  // by id
  // The Google account's YouTube channels, once the account is linked; the one chosen.
  bool youtube_account = false;
  std::string youtube_channel;
  bool discord_linked = false;
  std::vector<boost::json::object> discord_posts;
  int next = 0;
  std::string kofi_token;                      // empty while Ko-fi isn't linked
  std::vector<boost::json::object> kofi_tips;  // in the order they came; a cursor is a count

  // `token` answers GET /api/v1/oauth/<provider>/token, which the core asks (never the pages).
  static void add_routes(HttpServer& server, std::shared_ptr<CloudServices> s,
                         std::function<bool(const Request&)> authorized,
                         std::function<Response(const std::string& provider)> token);
};

}  // namespace tessoray::fakes
