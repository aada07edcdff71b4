/*
 * Removes single wallets and viewers, empties whole books and replaces the earning rules. An
 * erasure runs under the store's change hold, where the shadow and the name index are told before
 * the entry goes, and the erasure count rises with it. The save is started once that hold is
 * released. Both clears share one template that writes a copy of the book first and empties it
 * only afterwards.
 */
#include "points/maintenance.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <cstdint>

namespace tessoray::points {
namespace fs = std::filesystem;
namespace json = boost::json;

bool remove_wallet(PointsStore& s, const std::string& key) {
  std::optional<Account> removed;
  {
    auto l = s.change_hold();
    auto it = s.book.accounts.find(key);
    if (it != s.book.accounts.end()) {
      s.shadow.keep(key, &it->second);
      // Must come before the move below: the index finds the entry by hashing its name, which the
      // move may leave empty.
      s.names.remove(*it);
      removed = std::move(it->second);
      s.book.accounts.erase(it);
      ++s.erasures;
    }
  }
  {
    // Taken only after the change hold has ended, so the two are never nested here; the cool-down
    // goes even when no wallet was filed under the key.
    auto l = s.cooldown_hold();
    s.chat_cooldown.erase(key);
  }
  if (!removed) return false;
  spawn_save_points(s);
  auto l = s.listener_hold();
  if (s.on_change) {
    // The lowest stored balance has no opposite: the delta saturates.
    std::vector<json::value> one;
    // A removed wallet of 250 points is reported with points 0 and delta -250; negating INT64_MIN
    // would overflow, so that balance reports INT64_MAX.
    one.push_back(json::object{{"user", key},
                               {"name", removed->name},
                               {"points", 0},
                               {"delta", removed->points == INT64_MIN ? INT64_MAX : -removed->points},
                               {"reason", kStreamerReason}});
    s.on_change(std::move(one));
  }
  return true;
}

bool forget_viewer(ViewerStore& s, const std::string& key) {
  bool removed;
  {
    auto l = s.change_hold();
    s.shadow.keep(s.registry, key);
    auto it = s.registry.find(key);
    removed = it != s.registry.end();
    if (removed) {
      // The index holds a pointer to this entry, so it lets go before the erase frees it.
      s.names.remove(*it);
      s.registry.erase(it);
      ++s.erasures;
    }
  }
  if (removed) spawn_save_viewers(s);
  return removed;
}

fs::path cleared_copy_path(const fs::path& book_file, const char* stem, std::uint64_t ms) {
  return book_file.parent_path() / (std::string(stem) + "-cleared-" + std::to_string(ms) + ".json");
}

namespace {

// The copy is made from a snapshot taken under the lock and written after it is released;
// the book is emptied only when it still equals that snapshot, so the copy holds exactly what
// went. When the book moved on meanwhile, the copy is taken again with the lock held throughout.
template <class Hold, class Book, class Entries, class Text>
Result<std::size_t> clear_with_copy(Hold change_hold, Book& book, std::uint64_t& erasures,
                                    SaveShadow<typename Entries::mapped_type>& shadow,
                                    NameIndex<typename Entries::mapped_type>& names, Entries& (*entries)(Book&),
                                    const fs::path& copy, Text text_of) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::unique_lock l = change_hold();
    // An empty book counts as success with 0 removed, and no copy is written.
    if (entries(book).empty()) return 0;
    Book snap = book;
    if (attempt == 0) l.unlock();
    if (auto w = write_new_file(copy, text_of(snap)); !w) return std::unexpected(w.error());
    if (attempt == 0) l.lock();
    if (book == snap) {
      std::size_t n = entries(book).size();
      shadow.keep_all(entries(book));
      // Emptied before the entries its pointers lead to are destroyed.
      names.clear();
      entries(book).clear();
      ++erasures;
      return n;
    }
    l.unlock();
    // The next attempt writes to the same path and needs it free; with the error code, a failed
    // removal doesn't throw.
    std::error_code ec;
    fs::remove(copy, ec);
  }
  return std::unexpected(AppError::files_text("the book kept changing while it was copied"));
}

AccountMap& accounts_of(PointsFile& f) { return f.accounts; }
ViewerMap& viewers_of(ViewerMap& m) { return m; }

}  // namespace

Result<std::size_t> clear_wallets(PointsStore& s, std::uint64_t now_ms) {
  auto copy = cleared_copy_path(s.saver.path(), "points", now_ms);
  auto n = clear_with_copy([&s] { return s.change_hold(); }, s.book, s.erasures, s.shadow, s.names, accounts_of, copy, points_cleared_text);
  // Tests for an error, not for zero: clearing an empty book still clears the cool-downs and
  // starts a save.
  if (!n) return n;
  {
    auto l = s.cooldown_hold();
    s.chat_cooldown.clear();
  }
  spawn_save_points(s);
  return n;
}

Result<std::size_t> clear_viewers(ViewerStore& s, std::uint64_t now_ms) {
  auto copy = cleared_copy_path(s.saver.path(), "viewers", now_ms);
  auto n = clear_with_copy([&s] { return s.change_hold(); }, s.registry, s.erasures, s.shadow, s.names, viewers_of, copy,
                           [](const ViewerMap& m) { return viewers_cleared_text(ViewersFile{m}); });
  if (!n) return n;
  spawn_save_viewers(s);
  return n;
}

Rules clamp_rules(Rules r) {
  r.name = first_chars(trim(r.name), 20);
  if (r.name.empty()) r.name = "points";
  // Going through pointers changes the fields of `r` itself: -5 becomes 0, and 2,000,000 becomes
  // 1,000,000.
  for (auto* v : {&r.chat, &r.super_chat, &r.member, &r.gift}) *v = std::clamp<std::int64_t>(*v, 0, 1'000'000);
  r.chat_every_secs = std::clamp<std::uint64_t>(r.chat_every_secs, 10, 3'600);
  return r;
}

// Returns the rules as stored, which may differ from those given.
Rules set_rules(PointsStore& s, const Rules& given) {
  Rules r = clamp_rules(given);
  {
    auto l = s.change_hold();
    s.book.rules = r;
  }
  spawn_save_points(s);
  return r;
}

}  // namespace tessoray::points
