// A book's entries in ascending byte order of their keys (what is saved and listed), with a
// hash index by key beside them that every change of the entries keeps in step: a chat line
// finds its viewer and its wallet in a couple of memory reads instead of a walk down a tree
// of 100,000 keys. The index lives inside the book, so nothing (not even a test filling a
// book by hand) can change the entries without it.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessoray::points {

// Starts reading a book's entry (its key and record, not what their strings point at) into
// the cache, without waiting for it.
template <class Entry>
inline void prefetch_entry(const Entry* e) {
  if (!e) return;
  const char* p = reinterpret_cast<const char*>(e);
  for (std::size_t at = 0; at < sizeof(Entry); at += 64) __builtin_prefetch(p + at);
}

template <class Value>
class KeyedBook {
 public:
  using Map = std::map<std::string, Value>;
  using key_type = std::string;
  using mapped_type = Value;
  using value_type = typename Map::value_type;
  using size_type = std::size_t;
  using iterator = typename Map::iterator;
  using const_iterator = typename Map::const_iterator;

  KeyedBook() = default;
  explicit KeyedBook(Map entries) : map_(std::move(entries)) { rebuild(); }
  KeyedBook(const KeyedBook& o) : map_(o.map_) { rebuild(); }
  // A map's entries stay where they are when the map moves, so the index moves with them.
  KeyedBook(KeyedBook&& o) noexcept : map_(std::move(o.map_)), slots_(std::move(o.slots_)), used_(o.used_) {
    o.map_.clear();
    o.forget();
  }
  KeyedBook& operator=(const KeyedBook& o) {
    if (this != &o) {
      map_ = o.map_;
      rebuild();
    }
    return *this;
  }
  KeyedBook& operator=(KeyedBook&& o) noexcept {
    if (this != &o) {
      map_ = std::move(o.map_);
      slots_ = std::move(o.slots_);
      used_ = o.used_;
      o.map_.clear();
      o.forget();
    }
    return *this;
  }
  bool operator==(const KeyedBook& o) const { return map_ == o.map_; }

  iterator begin() { return map_.begin(); }
  iterator end() { return map_.end(); }
  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }
  const_iterator cbegin() const { return map_.cbegin(); }
  const_iterator cend() const { return map_.cend(); }
  auto rbegin() { return map_.rbegin(); }
  auto rend() { return map_.rend(); }
  auto rbegin() const { return map_.rbegin(); }
  auto rend() const { return map_.rend(); }
  size_type size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  iterator lower_bound(const std::string& k) { return map_.lower_bound(k); }
  const_iterator lower_bound(const std::string& k) const { return map_.lower_bound(k); }
  iterator upper_bound(const std::string& k) { return map_.upper_bound(k); }
  const_iterator upper_bound(const std::string& k) const { return map_.upper_bound(k); }

  iterator find(std::string_view key) {
    const Slot* s = slot_of(key);
    return s ? s->it : map_.end();
  }
  const_iterator find(std::string_view key) const {
    const Slot* s = slot_of(key);
    return s ? const_iterator(s->it) : map_.end();
  }
  bool contains(std::string_view key) const { return slot_of(key) != nullptr; }
  size_type count(std::string_view key) const { return contains(key) ? 1 : 0; }
  Value& at(std::string_view key) {
    if (const Slot* s = slot_of(key)) return s->it->second;
    throw std::out_of_range("no entry under that key");
  }
  const Value& at(std::string_view key) const {
    if (const Slot* s = slot_of(key)) return s->it->second;
    throw std::out_of_range("no entry under that key");
  }

  // As std::map's: an entry already under the key stays as it is.
  template <class K, class... Args>
  std::pair<iterator, bool> try_emplace(K&& key, Args&&... args) {
    if (const Slot* s = slot_of(key)) return {s->it, false};
    grow_for(used_ + 1);  // before the entry is filed, so that a failure leaves both as they were
    auto it = map_.try_emplace(std::forward<K>(key), std::forward<Args>(args)...).first;
    place(hash_of(it->first), it);
    ++used_;
    return {it, true};
  }
  template <class K, class V>
  std::pair<iterator, bool> emplace(K&& key, V&& value) {
    return try_emplace(std::forward<K>(key), std::forward<V>(value));
  }
  template <class K, class V>
  std::pair<iterator, bool> insert_or_assign(K&& key, V&& value) {
    auto r = try_emplace(std::forward<K>(key), std::forward<V>(value));
    if (!r.second) r.first->second = std::forward<V>(value);
    return r;
  }
  Value& operator[](const std::string& key) { return try_emplace(key).first->second; }
  Value& operator[](std::string&& key) { return try_emplace(std::move(key)).first->second; }

  iterator erase(iterator it) {
    drop(it);
    return map_.erase(it);
  }
  iterator erase(const_iterator it) { return erase(map_.erase(it, it)); }
  size_type erase(std::string_view key) {
    auto it = find(key);
    if (it == map_.end()) return 0;
    erase(it);
    return 1;
  }
  void clear() {
    map_.clear();
    forget();
  }

 private:
  // A slot holds an entry's key hash (never 0: 0 marks an empty slot) and the entry.
  struct Slot {
    std::uint64_t hash = 0;
    iterator it{};
  };

  static std::uint64_t hash_of(std::string_view key) {
    std::uint64_t h = std::hash<std::string_view>{}(key);
    return h ? h : 1;
  }
  // Fibonacci hashing spreads the hash over the table's size (a power of two).
  std::size_t home(std::uint64_t hash) const {
    return static_cast<std::size_t>((hash * 0x9E3779B97F4A7C15ull) >> (64 - std::countr_zero(slots_.size())));
  }
  std::size_t mask() const { return slots_.size() - 1; }

  const Slot* slot_of(std::string_view key) const {
    if (used_ == 0) return nullptr;
    std::uint64_t h = hash_of(key);
    for (std::size_t i = home(h);; i = (i + 1) & mask()) {
      const Slot& s = slots_[i];
      if (s.hash == 0) return nullptr;
      if (s.hash == h && s.it->first == key) return &s;
    }
  }

  void place(std::uint64_t h, iterator it) {
    std::size_t i = home(h);
    while (slots_[i].hash != 0) i = (i + 1) & mask();
    slots_[i] = Slot{h, it};
  }

  // Kept at most 3/4 full, so that a probe ends within a few slots.
  void grow_for(std::size_t n) {
    std::size_t want = 16;
    while (want * 3 < n * 4) want *= 2;
    if (want <= slots_.size()) return;
    std::vector<Slot> old(want);
    old.swap(slots_);
    for (const Slot& s : old)
      if (s.hash != 0) place(s.hash, s.it);
  }

  // Backward-shift deletion: each entry after the emptied slot that may move closer to its
  // home slot moves into the gap, so that no probe meets a hole before its entry.
  void drop(iterator it) {
    std::uint64_t h = hash_of(it->first);
    std::size_t i = home(h);
    while (slots_[i].it != it || slots_[i].hash != h) i = (i + 1) & mask();
    for (std::size_t j = (i + 1) & mask();; j = (j + 1) & mask()) {
      const Slot& s = slots_[j];
      if (s.hash == 0) break;
      std::size_t k = home(s.hash);
      // `s` may fill the gap at i when its home is not cyclically within (i, j].
      bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
      if (stays) continue;
      slots_[i] = s;
      i = j;
    }
    slots_[i] = Slot{};
    --used_;
  }

  void rebuild() {
    slots_.clear();
    used_ = 0;
    grow_for(map_.size());
    for (auto it = map_.begin(); it != map_.end(); ++it) place(hash_of(it->first), it);
    used_ = map_.size();
  }
  void forget() {
    slots_.clear();
    slots_.shrink_to_fit();
    used_ = 0;
  }

  Map map_;
  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

}  // namespace tessoray::points
