#include "points/change.hpp"

#include <boost/json.hpp>
#include <cmath>
#include <limits>

namespace tessoray::points {
namespace json = boost::json;

std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}
std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}
std::int64_t sat_mul(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

namespace {

// The delta of a change: fixed, or worked out from the balance for a set.
struct Ask {
  std::int64_t delta = 0;
  std::optional<std::int64_t> target;
};

std::expected<Changed, std::string> apply(PointsStore& s, const std::string& key, const std::string& name, Ask ask,
                                          const std::string& reason) {
  if (key.empty()) return std::unexpected(std::string(kNoViewer));
  Changed out;
  std::int64_t delta;
  {
    std::lock_guard l(s.book_mu);
    auto& accounts = s.book.accounts;
    auto it = accounts.find(key);
    if (it == accounts.end() && accounts.size() >= kMaxWallets) return std::unexpected(std::string(kWalletFull));
    // Worked on a copy: the wallet is filed, or changed, only when the change is allowed.
    Account a = it == accounts.end() ? Account{name, 0, 0, 0, 0} : it->second;
    if (!name.empty()) a.name = name;
    delta = ask.delta;
    // A set whose distance can't be written as one change is refused like an overflowing one.
    if (ask.target && __builtin_sub_overflow(*ask.target, a.points, &delta)) return std::unexpected(std::string(kTooMany));
    std::int64_t sum;
    if (__builtin_add_overflow(a.points, delta, &sum)) return std::unexpected(std::string(kTooMany));
    if (sum < 0)
      return std::unexpected("not enough points (" + a.name + " has " + std::to_string(a.points) + ")");
    std::int64_t before = a.points;
    a.points = std::min(sum, kMaxBalance);
    out.applied = sat_sub(a.points, before);
    if (delta > 0) a.earned = sat_add(a.earned, delta);
    else a.spent = sat_sub(a.spent, delta);
    a.updated = wall_now(s.clock);
    out.balance = a.points;
    out.name = a.name;
    if (it == accounts.end()) accounts.emplace(key, std::move(a));
    else it->second = std::move(a);
  }
  spawn_save_points(s);
  {
    std::lock_guard l(s.listener_mu);
    if (s.on_change) {
      json::object p;
      p["user"] = key;
      p["name"] = out.name;
      p["points"] = out.balance;
      p["delta"] = delta;
      p["reason"] = reason;
      s.on_change(p);
    }
  }
  return out;
}

}  // namespace

std::expected<Changed, std::string> change_detailed(PointsStore& s, const std::string& key, const std::string& name,
                                                    std::int64_t delta, const std::string& reason) {
  return apply(s, key, name, Ask{delta, std::nullopt}, reason);
}

std::expected<std::int64_t, std::string> change(PointsStore& s, const std::string& key, const std::string& name,
                                                std::int64_t delta, const std::string& reason) {
  auto r = change_detailed(s, key, name, delta, reason);
  if (!r) return std::unexpected(r.error());
  return r->balance;
}

std::expected<std::int64_t, std::string> set_balance(PointsStore& s, const std::string& key, const std::string& name,
                                                     std::int64_t target, const std::string& reason) {
  auto r = apply(s, key, name, Ask{0, std::clamp<std::int64_t>(target, 0, kMaxBalance)}, reason);
  if (!r) return std::unexpected(r.error());
  return r->balance;
}

std::expected<std::int64_t, std::string> whole_number(double x) {
  if (!std::isfinite(x) || std::trunc(x) != x || std::fabs(x) > static_cast<double>(kMaxBalance))
    return std::unexpected(std::string(kNotWhole));
  return static_cast<std::int64_t>(x);
}

std::expected<Moved, MoveRefused> move_points(PointsStore& s, const std::string& from_key, const std::string& from_name,
                                              const std::string& to_key, const std::string& to_name, std::int64_t n,
                                              const std::string& debit_reason, const std::string& credit_reason) {
  auto debit = change_detailed(s, from_key, from_name, -n, debit_reason);
  if (!debit) return std::unexpected(MoveRefused{true, debit.error()});
  auto credit = change_detailed(s, to_key, to_name, n, credit_reason);
  if (!credit) {
    (void)change(s, from_key, from_name, n, "refund");
    return std::unexpected(MoveRefused{false, credit.error()});
  }
  Moved m{debit->balance, credit->balance};
  if (credit->applied < n) {
    // The receiver was capped: what it could not take goes back, so no points vanish.
    if (auto back = change(s, from_key, from_name, n - credit->applied, "refund")) m.from = *back;
  }
  return m;
}

}  // namespace tessoray::points
