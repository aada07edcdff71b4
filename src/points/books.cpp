/*
 * Holds the two stores' books in memory, answers reads of them under a shared lock and turns them
 * into text for saving. A store is built from a file's reading, indexes the names and gives its
 * saver a function that makes the text. That function starts a shadow, writes the book in chunks
 * and ends the shadow, so other threads can take the lock in between. Reads hand out copies, which
 * stay valid after the lock is released.
 */
#include "points/books.hpp"

#include <algorithm>

#include "points/book_write.hpp"

namespace tessoray::points {
namespace fs = std::filesystem;

Rules default_rules() { return Rules{}; }

namespace {

constexpr std::uint64_t kFnvBasis = 14695981039346656037ull;
constexpr std::uint64_t kFnvPrime = 1099511628211ull;

}  // namespace

// FNV-1a: each byte is mixed in before the multiplication. Unsigned overflow wraps and is part of
// the hash; empty text gives the basis.
std::uint64_t folded_hash(std::string_view folded) {
  std::uint64_t h = kFnvBasis;
  for (unsigned char c : folded) h = (h ^ c) * kFnvPrime;
  return h;
}

// Must give the same value as folded_hash over the lower-cased name, or one name would hash two
// ways: "@Ann" and "ann" come out equal.
std::uint64_t name_hash(std::string_view name) {
  name = strip_at(name);
  // Most names are ASCII: folded byte by byte, without building the lower-cased copy.
  std::uint64_t h = kFnvBasis;
  for (unsigned char c : name) {
    // One byte of 0x80 or more drops the partial hash and starts again from the full lower-casing,
    // because folding outside ASCII can't be done byte by byte.
    if (c >= 0x80) return folded_hash(lower(name));
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    h = (h ^ c) * kFnvPrime;
  }
  return h;
}

namespace {

// Writes the book as it stood when the save began, however long the writing takes: one short
// exclusive hold starts the book's shadow (and runs `first`, which notes what is small enough
// to copy at once), the entries are written in chunks under shared holds, so changes wait for
// one chunk at most, and a last exclusive hold ends the shadow. The longest hold.
template <class Value, class Put, class First>
std::chrono::nanoseconds write_as_it_began(std::shared_mutex& mu, SaveShadow<Value>& shadow,
                                           const KeyedBook<Value>& map, std::string& out, Put put,
                                           First first) {
  constexpr std::size_t kChunk = 500;
  using Clock = std::chrono::steady_clock;
  std::chrono::nanoseconds longest{0};
  auto held = [&longest](Clock::time_point since) { longest = std::max<std::chrono::nanoseconds>(longest, Clock::now() - since); };
  {
    // `first` runs under the same hold as begin, so what it copies belongs to the same moment as
    // the shadow.
    std::lock_guard l(mu);
    auto start = Clock::now();
    shadow.begin();
    first();
    held(start);
  }
  auto end = [&] {
    typename SaveShadow<Value>::Kept kept;  // freed after the lock is released
    std::lock_guard l(mu);
    auto start = Clock::now();
    kept = shadow.end();
    held(start);
  };
  try {
    // The place is kept as a key, not an iterator, because entries may be added or erased while
    // the lock is free between chunks.
    std::string after;
    // Lives outside the loop so that the comma between two chunks is written too.
    bool any = false;
    for (bool from_start = true, done = false; !done; from_start = false) {
      std::shared_lock l(mu);
      auto start = Clock::now();
      done = shadow.walk(map, after, from_start, kChunk, [&](const std::string& key, const Value& v) {
        if (any) out += ',';
        any = true;
        put(out, key, v);
      });
      held(start);
    }
  } catch (...) {
    end();  // a shadow left on would keep copies for ever
    throw;
  }
  end();
  return longest;
}

}  // namespace

// ---- stores --------------------------------------------------------------------------

std::shared_lock<std::shared_mutex> shared_hold_awake(std::shared_mutex& mu) {
  // Tries without blocking up to kSpins times, then falls back to a blocking wait; adopt_lock
  // takes over the hold that try_lock_shared already got.
  for (int i = 0; i < HoldSharer::kSpins; ++i) {
    if (mu.try_lock_shared()) return std::shared_lock(mu, std::adopt_lock);
    HoldSharer::pause();
  }
  return std::shared_lock(mu);
}

PointsStore::PointsStore(FileRead<PointsFile> read, fs::path path, util::Runtime* runtime, util::Clock* c)
    : book(std::move(read.book)), saver(std::move(path), std::move(read.damaged), runtime, c), notice(runtime, c), clock(c) {
  names.rebuild(book.accounts);
  // `size` remembers the last text's length across saves, and an eighth is added for growth: after
  // 800,000 bytes the next save reserves 900,000.
  saver.set_snapshot([this, size = std::size_t{0}]() mutable {
    std::string out;
    out.reserve(size + size / 8);
    out += "{\"accounts\":{";
    Rules rules;
    // The rules are copied at the instant the wallets' shadow starts and written later from the
    // copy, without the lock.
    saver.note_hold(write_as_it_began(book_mu_, shadow, book.accounts, out, put_account, [&] { rules = book.rules; }));
    out += "},";
    put_rules(out, rules);
    out += '}';
    size = out.size();
    return out;
  });
}

ViewerStore::ViewerStore(FileRead<ViewersFile> read, fs::path path, util::Runtime* runtime, util::Clock* c)
    : registry(std::move(read.book.viewers)), saver(std::move(path), std::move(read.damaged), runtime, c), clock(c) {
  names.rebuild(registry);
  saver.set_snapshot([this, size = std::size_t{0}]() mutable {
    std::string out;
    out.reserve(size + size / 8);
    out += "{\"viewers\":{";
    saver.note_hold(write_as_it_began(registry_mu_, shadow, registry, out, put_viewer, [] {}));
    out += "}}";
    size = out.size();
    return out;
  });
}

// shared_from_this needs a store owned by a shared_ptr; otherwise it throws bad_weak_ptr.
void spawn_save_points(PointsStore& s) {
  s.saver.request(s.shared_from_this());
  s.notice.note(s.shared_from_this());
}
void spawn_save_viewers(ViewerStore& s) { s.saver.request(s.shared_from_this()); }

ChangeListener each_change(std::function<void(const boost::json::value&)> fn) {
  return [fn = std::move(fn)](std::vector<boost::json::value> changes) {
    for (const auto& c : changes) fn(c);
  };
}

// Waits for a running listener to finish, so it must not be called from inside the listener, which
// already holds this lock.
void set_change_listener(PointsStore& s, ChangeListener fn) {
  auto l = s.listener_hold();
  s.on_change = std::move(fn);
}

std::uint64_t wall_now(util::Clock* c) {
  std::int64_t ms = c ? c->wall_ms() : 0;
  // The test keeps a negative time from wrapping to a huge unsigned one.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// ---- reads ---------------------------------------------------------------------------

std::int64_t balance(PointsStore& s, const std::string& key) {
  auto l = s.read_hold();
  auto it = s.book.accounts.find(key);
  // 0 stands for an unknown key as well as an empty wallet; account_of tells them apart.
  return it == s.book.accounts.end() ? 0 : it->second.points;
}

std::optional<Account> account_of(PointsStore& s, const std::string& key) {
  auto l = s.read_hold();
  auto it = s.book.accounts.find(key);
  if (it == s.book.accounts.end()) return std::nullopt;
  return it->second;
}

Rules rules_snapshot(PointsStore& s) {
  auto l = s.read_hold();
  return s.book.rules;
}

std::size_t wallet_count(PointsStore& s) {
  auto l = s.read_hold();
  return s.book.accounts.size();
}

std::size_t viewer_count(ViewerStore& s) {
  auto l = s.read_hold();
  return s.registry.size();
}

std::optional<Viewer> viewer_of(ViewerStore& s, const std::string& key) {
  auto l = s.read_hold();
  auto it = s.registry.find(key);
  if (it == s.registry.end()) return std::nullopt;
  return it->second;
}

ViewerPage viewers_query(ViewerStore& s, std::optional<std::string_view> query, std::string_view by,
                         std::size_t offset, std::size_t limit) {
  std::string q = query ? normalize_query(*query) : std::string();
  ViewerPage page;
  auto l = s.read_hold();
  // These point into the registry, so they are good only while `l` is held; the page gets copies.
  std::vector<const ViewerMap::value_type*> kept;
  kept.reserve(q.empty() ? s.registry.size() : 64);
  for (const auto& e : s.registry)
    if (q.empty() || lower(e.second.name).find(q) != std::string::npos) kept.push_back(&e);
  page.matched = kept.size();
  enum class By { Streams, LastSeen, FirstSeen, SuperChats, Messages } b = By::Messages;
  if (by == "streams") b = By::Streams;
  else if (by == "last_seen") b = By::LastSeen;
  else if (by == "first_seen") b = By::FirstSeen;
  else if (by == "super_chats") b = By::SuperChats;
  // Highest first, except for first_seen, where the earliest leads. Equal values fall back to the
  // name.
  auto cmp = [b](const ViewerMap::value_type* x, const ViewerMap::value_type* y) {
    const Viewer& a = x->second;
    const Viewer& c = y->second;
    switch (b) {
      case By::Streams: if (a.streams != c.streams) return a.streams > c.streams; break;
      case By::LastSeen: if (a.last_seen != c.last_seen) return a.last_seen > c.last_seen; break;
      case By::FirstSeen: if (a.first_seen != c.first_seen) return a.first_seen < c.first_seen; break;
      case By::SuperChats: if (a.super_chats != c.super_chats) return a.super_chats > c.super_chats; break;
      case By::Messages: if (a.messages != c.messages) return a.messages > c.messages; break;
    }
    return a.name < c.name;
  };
  // Offset 40 and limit 20 over 50 matches end at 50 and give ten viewers; an offset past the end
  // gives an empty page and skips the sort.
  std::size_t end = offset >= kept.size() ? kept.size() : std::min(kept.size(), offset + limit);
  if (offset < end) {
    // Only the front of the order is needed: a stable sort of the whole list keeps equal
    // viewers in key order, which the partial sort would not.
    std::stable_sort(kept.begin(), kept.end(), cmp);
    for (std::size_t i = offset; i < end; ++i) page.viewers.emplace_back(kept[i]->first, kept[i]->second);
  }
  return page;
}

std::optional<std::size_t> rank_of(PointsStore& s, const std::string& key) {
  auto l = s.read_hold();
  auto it = s.book.accounts.find(key);
  if (it == s.book.accounts.end()) return std::nullopt;
  const Account& me = it->second;
  std::size_t rank = 1;
  // Counts in one pass over the book. With Ann 50, Bob 30 and Cy 30, Cy ranks 3: Ann has more and
  // Bob's name comes first. Wallets equal in both share a rank.
  for (const auto& [k, a] : s.book.accounts)
    if (a.points > me.points || (a.points == me.points && a.name < me.name)) ++rank;
  return rank;
}

}  // namespace tessoray::points
