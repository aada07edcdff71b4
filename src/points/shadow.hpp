// The copy-on-write that lets a save write a book as it stood at one moment while changes go
// on: from the save's start to its end, the first change of each entry keeps the entry as it
// was, and the save reads the kept copy in place of the live one.
#pragma once
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "points/keyed_book.hpp"

namespace tessoray::points {

template <class Value>
class SaveShadow {
 public:
  using Map = KeyedBook<Value>;
  using Kept = std::map<std::string, std::optional<Value>>;

  // begin, keep, keep_all and end run with the book's lock held exclusively.
  void begin() { active_ = true; }
  // Before the entry under `key` is changed, filed or erased; `current` is the entry as it
  // stands (null when there is none yet).
  void keep(const std::string& key, const Value* current) {
    if (!active_) return;
    auto it = kept_.lower_bound(key);
    if (it != kept_.end() && it->first == key) return;  // the older copy stays
    kept_.emplace_hint(it, key, current ? std::optional<Value>(*current) : std::nullopt);
  }
  void keep(const Map& live, const std::string& key) {
    if (!active_) return;
    auto it = live.find(key);
    keep(key, it == live.end() ? nullptr : &it->second);
  }
  // Before the whole book is emptied.
  void keep_all(const Map& live) {
    if (!active_) return;
    for (const auto& [k, v] : live) kept_.try_emplace(k, v);
  }
  // Stops keeping; the kept copies are handed back so that they are freed outside the lock.
  Kept end() {
    active_ = false;
    return std::exchange(kept_, {});
  }

  // With the book's lock held (shared is enough): visits up to `n` keys of the book as it stood
  // at begin(), in key order, starting after `after` (at the first when `from_start`); `put`
  // gets each entry that existed then. `after` becomes the last key visited. True at the end.
  template <class Put>
  bool walk(const Map& live, std::string& after, bool from_start, std::size_t n, Put&& put) const {
    auto l = from_start ? live.begin() : live.upper_bound(after);
    auto k = from_start ? kept_.begin() : kept_.upper_bound(after);
    const std::string* last = nullptr;
    for (std::size_t seen = 0; seen < n && (l != live.end() || k != kept_.end()); ++seen) {
      if (k == kept_.end() || (l != live.end() && l->first < k->first)) {
        last = &l->first;
        put(l->first, l->second);
        ++l;
        continue;
      }
      // A kept copy stands for the live entry of its key, or for its absence.
      if (l != live.end() && l->first == k->first) ++l;
      last = &k->first;
      if (k->second) put(k->first, *k->second);
      ++k;
    }
    if (last) after = *last;
    return l == live.end() && k == kept_.end();
  }

 private:
  bool active_ = false;
  Kept kept_;
};

}  // namespace tessoray::points
