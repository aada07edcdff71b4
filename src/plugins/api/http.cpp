// http: requests to the internet. Today the shorthands over http.request, written in Lua;
// the request itself arrives with the plugins' network access.
#include "plugins/api/table.hpp"

namespace tessoray::plugins::api {

namespace {

constexpr std::string_view kScript = R"LUA(local function http_args(opts, cb)
  if type(opts) == "function" then return {}, opts end
  return opts or {}, cb
end
http.get = function(url, opts, cb)
  opts, cb = http_args(opts, cb)
  opts.url = url
  opts.method = "GET"
  return http.request(opts, cb)
end
http.post = function(url, body, opts, cb)
  opts, cb = http_args(opts, cb)
  opts.url = url
  opts.method = "POST"
  if type(body) == "table" then opts.json = body else opts.body = body end
  return http.request(opts, cb)
end

)LUA";

const Function kFunctions[] = {
    {"http.get", "network", nullptr, "(url, opts, cb)"},
    {"http.post", "network", nullptr, "(url, body, opts, cb)"},
};

}  // namespace

extern const Table http_table{"http", kFunctions, nullptr, kScript};

}  // namespace tessoray::plugins::api
