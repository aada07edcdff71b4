// Finding viewers and wallets: the ranking the points page pages through, the page's lookup of
// a viewer by id and name, and the plugins' resolution of a viewer argument.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "points/books.hpp"

namespace tessoray::points {

// ---- ranking ----
struct WalletEntry {
  std::string key;
  Account account;
  std::size_t rank = 0;  // place among all wallets, from 1
};
struct WalletPage {
  std::size_t matched = 0;
  std::vector<WalletEntry> entries;
};
// The search of a wallet list: trimmed, every leading "@" removed, lower-cased (not trimmed
// again); empty means no search.
std::string wallet_search(std::string_view q);
// Wallets by points (most first), then name in byte order, then key; ranked before the search
// (which keeps a wallet whose lower-cased name or whose key contains it); one page copied.
WalletPage wallets_page(PointsStore& s, std::optional<std::string_view> query, std::size_t offset, std::size_t limit);
// Place of the wallet under `key` in that order (the page's "rank" of a wallet shown alone):
// 1 + wallets with more points + wallets with as many and a name before this one's.
// (rank_of, books.hpp)

// ---- the page's lookup ----
struct ViewerLookup {
  std::string key;
  std::string name;
  bool known = false;
};
// An id names its viewer directly; a name finds the wallet changed last under that name, else
// the viewer seen last under it, else stands for a new viewer.
ViewerLookup lookup_viewer(PointsStore& points, ViewerStore& viewers, std::string_view id, std::string_view name);

// ---- a plugin's viewer argument ----
struct ViewerArg {
  enum class Kind { Table, Text, Other } kind = Kind::Other;
  // A table's `id` and `name` (empty when absent or not texts); a text's text.
  std::string id, name, text;
};
struct Resolved {
  std::string key;
  std::string name;
};
inline constexpr const char* kGiveViewer = "give a viewer: a chat author or a name";
inline constexpr const char* kNoIdOrName = "that viewer has no id or name";
// A table by its id and name; a 24-byte text beginning "UC" as a channel id; any other text as
// a name: the richest wallet of that name, else the viewer of that name seen last, else new.
std::expected<Resolved, std::string> resolve_viewer(PointsStore& points, ViewerStore& viewers, const ViewerArg& who);

}  // namespace tessoray::points
