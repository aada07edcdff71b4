// The cloud stand-in's exchange rates, as the pages read them for the streamer's currency: the
// cloud's own table ("/api/v1/rates"), the day's market rates ("/api/v1/fx/latest?base=USD") and
// the days before ("/api/v1/fx/history?base=USD&symbols=EUR,INR&days=30"). Rates are units of a
// currency worth one US dollar. Internal to the cloud stand-in; tests use CloudFake's switches.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "http_server.hpp"

namespace tessoray::fakes {

struct CloudMoney {
  mutable std::mutex mu;
  std::map<std::string, double> rates{
      {"USD", 1},    {"EUR", 0.9},  {"GBP", 0.79}, {"INR", 83},  {"JPY", 151},  {"BRL", 5},
      {"CAD", 1.36}, {"AUD", 1.52}, {"KRW", 1330}, {"PHP", 56},  {"SEK", 10.5}, {"MXN", 17},
  };
  bool down = false;  // every route answers 503

  static void add_routes(HttpServer& server, std::shared_ptr<CloudMoney> m,
                         std::function<bool(const Request&)> authorized);
};

}  // namespace tessoray::fakes
