/*
 * Answers three read-only routes from one table of rates: today's rates in two shapes, and a
 * history worked out from today's by a fixed formula instead of being stored. Each request passes
 * a common guard first, then has its query checked, and only then is the table turned into JSON.
 * `mu` covers the table and the `down` switch, which a test may change while the server runs. The
 * dates follow the real clock, so they move on at midnight UTC.
 */
#include "cloud_money.hpp"

#include <boost/json.hpp>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

namespace tessoray::fakes {
namespace json = boost::json;

namespace {

Response error(int status, const char* code, const std::string& message) {
  return Response::json(json::serialize(json::object{{"error", json::object{{"code", code}, {"message", message}}}}), status);
}

// The query's pairs, undecoded (the pages send codes, digits and commas only); a name twice is kept once.
std::map<std::string, std::string> pairs(std::string_view q) {
  // emplace leaves an existing name alone, so the first of a repeated name wins. A name without
  // "=" gets an empty value, and "a=b=c" splits at the first "=" only.
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto pair = q.substr(0, amp);
    auto eq = pair.find('=');
    out.emplace(std::string(pair.substr(0, eq)), eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

// "YYYY-MM-DD", `back` days before today (UTC).
std::string day(int back) {
  using namespace std::chrono;
  // floor cuts the time down to the start of the UTC day before `back` is taken off, and
  // year_month_day handles the ends of months and years.
  const year_month_day d{floor<days>(system_clock::now()) - days(back)};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

// A day's rate: today's, moved a little each day before, the same in every run.
double rate_on(double today, int back) {
  // A rate of exactly 1 stays put, so the US dollar is 1 on each day of the history.
  if (today == 1) return 1;
  // Falls 0.2% a day, with a small ripple that repeats every three days, rounded to four decimals.
  // For 0.9 five days back: 1 - 0.010 + 0.002 = 0.992, which gives 0.8928. At 364 days, the
  // furthest the history goes, the factor is still 0.273, so rates stay above zero.
  return std::round(today * (1 - 0.002 * back + 0.001 * (back % 3)) * 10000) / 10000;
}

// `back` is 0 for today. When given the shared table, the caller must hold its lock.
json::object table(const std::map<std::string, double>& rates, int back) {
  json::object o;
  for (auto& [code, r] : rates) o[code] = rate_on(r, back);
  return o;
}

}  // namespace

void CloudMoney::add_routes(HttpServer& server, std::shared_ptr<CloudMoney> m,
                            std::function<bool(const Request&)> authorized) {
  // One guard for the three: signed in, GET, the stand-in's switch.
  auto guard = [m, authorized](const Request& r) -> std::optional<Response> {
    if (!authorized(r)) return error(401, "unauthorized", "Sign in first.");
    if (r.method != "GET") return error(405, "method_not_allowed", "Not here.");
    // The lock lasts for this `if` alone. The handlers lock `mu` again after the guard, and
    // std::mutex can't be taken twice by one thread, so it must not be held any longer.
    if (std::lock_guard l(m->mu); m->down) return error(503, "unavailable", "The exchange rates aren't available right now.");
    return std::nullopt;
  };
  server.route("*", "/api/v1/rates", [m, guard](const Request& r) {
    if (auto refused = guard(r)) return *refused;
    if (!r.query.empty()) return error(400, "validation_error", "The rates take no query.");
    std::lock_guard l(m->mu);
    return Response::json(json::serialize(json::object{{"base", "USD"}, {"rates", table(m->rates, 0)}, {"updatedAt", day(0) + "T00:00:00Z"}}));
  });
  server.route("*", "/api/v1/fx/latest", [m, guard](const Request& r) {
    if (auto refused = guard(r)) return *refused;
    auto q = pairs(r.query);
    // Exactly one name, and it must be base; any extra parameter is refused as well.
    if (q.size() != 1 || q["base"] != "USD") return error(400, "validation_error", "Rates are given against the US dollar (base=USD).");
    std::lock_guard l(m->mu);
    return Response::json(json::serialize(json::object{{"base", "USD"}, {"date", day(0)}, {"rates", table(m->rates, 0)}}));
  });
  server.route("*", "/api/v1/fx/history", [m, guard](const Request& r) {
    if (auto refused = guard(r)) return *refused;
    auto q = pairs(r.query);
    // The size is tested first, before `q["base"]` can add an entry and change it. Three names
    // that include these three leave no room for others.
    if (q.size() != 3 || q["base"] != "USD" || !q.contains("symbols") || !q.contains("days"))
      return error(400, "validation_error", "Ask with base=USD, symbols and days.");
    const std::string& d = q["days"];
    int days = 0;
    auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), days);
    // from_chars stops at the first character it can't use, so the end is checked too: "30x" is
    // refused, and so are "+5", "-5" and a number too large for int.
    if (ec != std::errc() || end != d.data() + d.size() || days < 1 || days > 365)
      return error(400, "validation_error", "days is a whole number from 1 to 365.");
    std::lock_guard l(m->mu);
    // The map drops repeats and sorts by code: "INR,EUR,INR" becomes EUR, INR. The limit of 10
    // below therefore counts different currencies.
    std::map<std::string, double> wanted;
    std::string_view s = q["symbols"];
    while (true) {
      auto comma = s.find(',');
      std::string code(s.substr(0, comma));
      auto it = m->rates.find(code);
      // The first code without a rate refuses the whole request; an empty piece, as after the
      // comma in "EUR,", is looked up like any other.
      if (it == m->rates.end()) return error(400, "validation_error", "There's no rate for \"" + code + "\".");
      wanted[code] = it->second;
      if (comma == std::string_view::npos) break;
      s.remove_prefix(comma + 1);
    }
    if (wanted.size() > 10) return error(400, "validation_error", "Ask for at most 10 currencies.");
    json::array list;
    // Oldest first: days=3 gives the day before yesterday, yesterday and today, each with the
    // rates for that many days back.
    for (int back = days - 1; back >= 0; --back) list.push_back(json::object{{"date", day(back)}, {"rates", table(wanted, back)}});
    json::array symbols;
    for (auto& [code, r] : wanted) symbols.emplace_back(code);
    return Response::json(json::serialize(json::object{{"base", "USD"}, {"symbols", std::move(symbols)}, {"days", std::move(list)}}));
  });
}

}  // namespace tessoray::fakes
