// A book's entries by their folded name (every leading "@" removed, lower-cased), kept beside
// the book and under its lock, so that finding a viewer by a name reads the few entries of
// that name instead of walking the whole book.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "points/keyed_book.hpp"

namespace tessoray::points {

// The hash of a stored name's folded form; `folded_hash` of a text already folded.
std::uint64_t name_hash(std::string_view name);
std::uint64_t folded_hash(std::string_view folded);

// Holds pointers to the book's entries (a map's entries stay where they are until erased).
// Every operation of the store that files, renames or erases an entry tells the index with
// the book's lock held exclusively: `remove` before the name changes or the entry goes,
// `add` once it has its name. A lookup checks each entry it is handed against the name, so
// two names that share a hash never mix.
template <class Value>
class NameIndex {
 public:
  using Map = KeyedBook<Value>;
  using Entry = typename Map::value_type;

  void add(const Entry& e) { by_name_.emplace(name_hash(e.second.name), &e); }
  void remove(const Entry& e) {
    auto [it, end] = by_name_.equal_range(name_hash(e.second.name));
    for (; it != end; ++it)
      if (it->second == &e) {
        by_name_.erase(it);
        return;
      }
  }
  void clear() { by_name_.clear(); }
  void rebuild(const Map& m) {
    by_name_.clear();
    by_name_.reserve(m.size());
    for (const auto& e : m) add(e);
  }
  // Whether the index holds as many entries as the book: a book filled around the store's
  // operations (a test's fixture) is not indexed, and its lookups walk it instead.
  bool covers(const Map& m) const { return by_name_.size() == m.size(); }
  // Every entry whose folded name may be `folded` (the caller compares the names).
  template <class F>
  void each(std::string_view folded, F&& f) const {
    auto [it, end] = by_name_.equal_range(folded_hash(folded));
    for (; it != end; ++it) f(*it->second);
  }

 private:
  std::unordered_multimap<std::uint64_t, const Entry*> by_name_;
};

}  // namespace tessoray::points
