#include "points/change.hpp"

#include <boost/json.hpp>
#include <cmath>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>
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

// One change with the book's lock held; `delta` gets the change worked out. A refusal files
// no wallet and changes nothing.
std::expected<Changed, std::string> apply_locked(PointsStore& s, const std::string& key, const std::string& name,
                                                 Ask ask, std::uint64_t now, std::int64_t& delta,
                                                 std::optional<AccountMap::iterator> known = std::nullopt) {
  auto& accounts = s.book.accounts;
  auto it = known ? *known : accounts.find(key);
  bool fresh = it == accounts.end();
  if (fresh && accounts.size() >= kMaxWallets) return std::unexpected(std::string(kWalletFull));
  std::int64_t points = fresh ? 0 : it->second.points;
  const std::string& shown = !name.empty() ? name : fresh ? name : it->second.name;
  delta = ask.delta;
  // A set whose distance can't be written as one change is refused like an overflowing one.
  if (ask.target && __builtin_sub_overflow(*ask.target, points, &delta)) return std::unexpected(std::string(kTooMany));
  std::int64_t sum;
  if (__builtin_add_overflow(points, delta, &sum)) return std::unexpected(std::string(kTooMany));
  if (sum < 0) return std::unexpected("not enough points (" + shown + " has " + std::to_string(points) + ")");
  // Allowed: only now is a wallet filed or changed.
  s.shadow.keep(key, fresh ? nullptr : &it->second);
  if (fresh) {
    it = accounts.emplace(key, Account{name, 0, 0, 0, 0}).first;
    s.names.add(*it);
  }
  Account& a = it->second;
  if (!name.empty() && a.name != name) {
    s.names.remove(*it);
    a.name = name;
    s.names.add(*it);
  }
  Changed out;
  a.points = std::min(sum, kMaxBalance);
  out.applied = sat_sub(a.points, points);
  if (delta > 0) a.earned = sat_add(a.earned, delta);
  else a.spent = sat_sub(a.spent, delta);
  a.updated = now;
  out.balance = a.points;
  out.name = a.name;
  return out;
}

json::value payload(const std::string& key, const Changed& c, std::int64_t delta, std::string_view reason) {
  json::object p;
  p.reserve(5);
  p["user"] = key;
  p["name"] = c.name;
  p["points"] = c.balance;
  p["delta"] = delta;
  p["reason"] = reason;
  return p;
}

void tell(PointsStore& s, const std::string& key, const Changed& c, std::int64_t delta, std::string_view reason) {
  auto l = s.listener_hold();
  if (!s.on_change) return;
  std::vector<json::value> one;
  one.push_back(payload(key, c, delta, reason));
  s.on_change(std::move(one));
}

std::expected<Changed, std::string> apply(PointsStore& s, const std::string& key, const std::string& name, Ask ask,
                                          const std::string& reason) {
  if (key.empty()) return std::unexpected(std::string(kNoViewer));
  std::int64_t delta = 0;
  std::expected<Changed, std::string> out;
  {
    auto l = s.change_hold();
    out = apply_locked(s, key, name, ask, wall_now(s.clock), delta);
  }
  if (!out) return out;
  spawn_save_points(s);
  tell(s, key, *out, delta, reason);
  return out;
}

}  // namespace

std::size_t change_many(PointsStore& s, std::span<const ChangeAsk> asks) {
  struct Done {
    const ChangeAsk* ask;
    Changed changed;
  };
  std::vector<Done> done;
  done.reserve(asks.size());
  // The wallets are found under a shared hold, side by side with other batches; the changes
  // are made in one exclusive hold, with what was found unless a wallet was erased meanwhile.
  std::vector<std::optional<AccountMap::iterator>> found(asks.size());
  std::uint64_t erasures;
  {
    auto l = s.read_hold();
    erasures = s.erasures;
    for (std::size_t i = 0; i < asks.size(); ++i) {
      auto it = s.book.accounts.find(*asks[i].key);
      if (it != s.book.accounts.end()) found[i] = it;
    }
  }
  // Batches of other streams that come meanwhile make theirs under the same hold.
  s.batch_holds.run([&] {
    bool stale = s.erasures != erasures;
    // As the registry's pass does: the found wallets' reads started side by side.
    if (!stale)
      for (const auto& f : found)
        if (f) prefetch_entry(&**f);
    std::uint64_t now = wall_now(s.clock);
    for (std::size_t i = 0; i < asks.size(); ++i) {
      const auto& a = asks[i];
      if (a.key->empty()) continue;
      std::int64_t delta = 0;
      if (auto r = apply_locked(s, *a.key, *a.name, Ask{a.delta, std::nullopt}, now, delta,
                                stale ? std::nullopt : found[i]))
        done.push_back({&a, std::move(*r)});
    }
  }, [&s] { return s.change_hold(); });
  if (done.empty()) return 0;
  spawn_save_points(s);
  // The listener hears the batch at once, in the order made, so they reach plugins together.
  auto l = s.listener_hold();
  if (s.on_change) {
    std::vector<json::value> changes;
    changes.reserve(done.size());
    for (const auto& d : done) changes.push_back(payload(*d.ask->key, d.changed, d.ask->delta, d.ask->reason));
    s.on_change(std::move(changes));
  }
  return done.size();
}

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
  if (from_key.empty()) return std::unexpected(MoveRefused{true, kNoViewer});
  struct Told {
    const std::string* key;
    Changed changed;
    std::int64_t delta;
    std::string_view reason;
  };
  std::vector<Told> told;
  std::optional<MoveRefused> refused;
  Moved m;
  // Debit, credit and refund under one hold: nobody (a save above all) ever sees the points
  // on their way, and the sum of all wallets moves only by what the receiver's cap cut.
  {
    auto l = s.change_hold();
    const std::uint64_t now = wall_now(s.clock);
    std::int64_t delta = 0;
    auto debit = apply_locked(s, from_key, from_name, Ask{-n, std::nullopt}, now, delta);
    if (!debit) return std::unexpected(MoveRefused{true, debit.error()});
    told.push_back({&from_key, *debit, -n, debit_reason});
    m.from = debit->balance;
    std::int64_t back = 0;
    auto credit = to_key.empty() ? std::expected<Changed, std::string>(std::unexpected(std::string(kNoViewer)))
                                 : apply_locked(s, to_key, to_name, Ask{n, std::nullopt}, now, delta);
    if (!credit) {
      refused = MoveRefused{false, credit.error()};
      back = n;
    } else {
      told.push_back({&to_key, *credit, n, credit_reason});
      m.to = credit->balance;
      // The receiver was capped: what it could not take goes back, so no points vanish.
      back = n - credit->applied;
    }
    if (back > 0) {
      if (auto r = apply_locked(s, from_key, from_name, Ask{back, std::nullopt}, now, delta)) {
        told.push_back({&from_key, *r, back, kRefundReason});
        m.from = r->balance;
      }
    }
  }
  spawn_save_points(s);
  {
    auto l = s.listener_hold();
    if (s.on_change) {
      std::vector<json::value> changes;
      changes.reserve(told.size());
      for (const auto& t : told) changes.push_back(payload(*t.key, t.changed, t.delta, t.reason));
      s.on_change(std::move(changes));
    }
  }
  if (refused) return std::unexpected(std::move(*refused));
  return m;
}

}  // namespace tessoray::points
