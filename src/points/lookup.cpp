#include "points/lookup.hpp"

#include <algorithm>

namespace tessoray::points {

namespace {

// Most points first, then name in byte order; equal ones keep key order (stable sort).
bool ranks_before(const Account& a, const Account& b) {
  if (a.points != b.points) return a.points > b.points;
  return a.name < b.name;
}

bool ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// lower(strip_at(name)) == wanted, without building the lower-cased copy for ASCII names: a
// name lookup walks every wallet.
bool name_is(std::string_view name, std::string_view wanted) {
  name = strip_at(name);
  if (ascii(name)) {
    if (name.size() != wanted.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      char c = name[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != wanted[i]) return false;
    }
    return true;
  }
  return lower(name) == wanted;
}

// lower(name) contains q, with the same shortcut.
bool name_contains(std::string_view name, std::string_view q) {
  if (!ascii(name)) return lower(name).find(q) != std::string::npos;
  auto eq = [](char a, char b) {
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    return a == b;
  };
  return std::search(name.begin(), name.end(), q.begin(), q.end(), eq) != name.end();
}

// Every entry whose name, without its leading "@" and lower-cased, is `wanted`: through the
// index, or by walking the book when the index isn't in step with it.
template <class Value, class F>
void each_named(const NameIndex<Value>& names, const KeyedBook<Value>& book, std::string_view wanted,
                F&& f) {
  auto check = [&](const typename KeyedBook<Value>::value_type& e) {
    if (name_is(e.second.name, wanted)) f(e);
  };
  if (names.covers(book))
    names.each(wanted, check);
  else
    for (const auto& e : book) check(e);
}

}  // namespace

std::string wallet_search(std::string_view q) { return lower(strip_at(trim(q))); }

WalletPage wallets_page(PointsStore& s, std::optional<std::string_view> query, std::size_t offset, std::size_t limit) {
  std::string q = query ? wallet_search(*query) : std::string();
  WalletPage page;
  auto l = s.read_hold();
  std::vector<const AccountMap::value_type*> order;
  order.reserve(s.book.accounts.size());
  for (const auto& e : s.book.accounts) order.push_back(&e);
  std::stable_sort(order.begin(), order.end(),
                   [](auto* a, auto* b) { return ranks_before(a->second, b->second); });
  std::size_t skipped = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const auto& [key, a] = *order[i];
    if (!q.empty() && !name_contains(a.name, q) && key.find(q) == std::string::npos) continue;
    ++page.matched;
    if (skipped < offset) {
      ++skipped;
      continue;
    }
    if (page.entries.size() < limit) page.entries.push_back({key, a, i + 1});
  }
  return page;
}

ViewerLookup lookup_viewer(PointsStore& points, ViewerStore& viewers, std::string_view id, std::string_view name) {
  ViewerLookup out;
  std::string trimmed = trim(name);
  if (!trim(id).empty()) {
    out.key = viewer_key(id, trimmed);
    out.name = trimmed;
    out.known = account_of(points, out.key).has_value() || viewer_of(viewers, out.key).has_value();
    return out;
  }
  std::string wanted = normalize_query(trimmed);
  if (!wanted.empty()) {
    std::optional<std::string> found;
    {
      auto l = points.read_hold();
      std::uint64_t best = 0;
      for (const auto& [key, a] : points.book.accounts) {
        if (normalize_query(a.name) != wanted) continue;
        // Later in key order wins a tie: walking in key order, >= keeps the last.
        if (!found || a.updated >= best) {
          found = key;
          best = a.updated;
        }
      }
    }
    if (found) {
      auto a = account_of(points, *found);
      return {*found, a ? a->name : trimmed, true};
    }
    auto l = viewers.read_hold();
    const Viewer* seen = nullptr;
    for (const auto& [key, v] : viewers.registry) {
      if (normalize_query(v.name) != wanted) continue;
      if (!seen || v.last_seen >= seen->last_seen) seen = &v;
    }
    if (seen) return {viewer_key(seen->id, seen->name), seen->name, true};
  }
  out.key = viewer_key("", trimmed);
  out.name = trimmed;
  return out;
}

std::expected<Resolved, std::string> resolve_viewer(PointsStore& points, ViewerStore& viewers, const ViewerArg& who) {
  using K = ViewerArg::Kind;
  if (who.kind == K::Table) {
    auto key = viewer_key(who.id, who.name);
    if (key.empty()) return std::unexpected(std::string(kNoIdOrName));
    return Resolved{std::move(key), who.name.empty() ? who.id : who.name};
  }
  if (who.kind != K::Text) return std::unexpected(std::string(kGiveViewer));
  std::string text = trim(who.text);
  if (text.empty()) return std::unexpected(std::string(kGiveViewer));
  if (text.size() == 24 && text.starts_with("UC")) return Resolved{lower(text), text};
  std::string wanted = lower(strip_at(text));
  {
    // The richest wallet of that name: the first of the ranking whose name is the one wanted
    // (equal ones: the first in key order).
    auto l = points.read_hold();
    const AccountMap::value_type* best = nullptr;
    each_named(points.names, points.book.accounts, wanted, [&](const AccountMap::value_type& e) {
      if (!best || ranks_before(e.second, best->second) ||
          (!ranks_before(best->second, e.second) && e.first < best->first))
        best = &e;
    });
    if (best) return Resolved{best->first, best->second.name};
  }
  {
    // Else the viewer of that name seen last (ties: name, then key order).
    auto l = viewers.read_hold();
    const ViewerMap::value_type* best = nullptr;
    each_named(viewers.names, viewers.registry, wanted, [&](const ViewerMap::value_type& e) {
      const Viewer& v = e.second;
      if (!best) {
        best = &e;
        return;
      }
      const Viewer& b = best->second;
      if (v.last_seen != b.last_seen) {
        if (v.last_seen > b.last_seen) best = &e;
      } else if (v.name != b.name) {
        if (v.name < b.name) best = &e;
      } else if (e.first < best->first) {
        best = &e;
      }
    });
    if (best) {
      const Viewer& v = best->second;
      return Resolved{viewer_key(v.id, v.name), v.name};
    }
  }
  return Resolved{viewer_key("", text), text};
}

}  // namespace tessoray::points
