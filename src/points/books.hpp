// The channel-points book (wallets and earning rules, points.json) and the registry of regular
// viewers (viewers.json): their records, the key a viewer is filed under, the two stores, how the
// files are read and saved, and the reads that commands, chat and plugins share.
#pragma once
#include <atomic>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/errors.hpp"
#include "points/hold_sharer.hpp"
#include "points/keyed_book.hpp"
#include "points/name_index.hpp"
#include "points/notice.hpp"
#include "points/shadow.hpp"
#include "util/clock.hpp"
#include "util/runtime.hpp"

namespace tessoray::points {

inline constexpr std::size_t kMaxViewers = 50'000;
inline constexpr std::size_t kMaxWallets = 50'000;
inline constexpr std::int64_t kMaxBalance = 1'000'000'000;

struct Viewer {
  std::string id;
  std::string name;
  std::optional<std::string> avatar;
  std::uint64_t first_seen = 0;
  std::uint64_t last_seen = 0;
  std::uint64_t messages = 0;
  std::uint32_t streams = 0;
  std::string last_stream;
  bool member = false;
  bool moderator = false;
  std::uint32_t super_chats = 0;
  bool operator==(const Viewer&) const = default;
};

struct Account {
  std::string name;
  std::int64_t points = 0;
  std::int64_t earned = 0;
  std::int64_t spent = 0;
  std::uint64_t updated = 0;
  bool operator==(const Account&) const = default;
};

struct Rules {
  bool enabled = false;
  std::string name = "points";
  std::int64_t chat = 5;
  std::uint64_t chat_every_secs = 60;
  std::int64_t super_chat = 200;
  std::int64_t member = 500;
  std::int64_t gift = 100;
  bool operator==(const Rules&) const = default;
};

// Byte order of keys (std::string compares like memcmp), with the index by key beside it.
using ViewerMap = KeyedBook<Viewer>;
using AccountMap = KeyedBook<Account>;

struct ViewersFile {
  ViewerMap viewers;
  bool operator==(const ViewersFile&) const = default;
};
struct PointsFile {
  AccountMap accounts;
  Rules rules;
  bool operator==(const PointsFile&) const = default;
};

Rules default_rules();

// ---- text rules ----
// Trims the Unicode White_Space characters at both ends.
std::string trim(std::string_view s);
// Full Unicode lower-case mapping.
std::string lower(std::string_view s);
// Removes every leading "@".
std::string_view strip_at(std::string_view s);
// Counts Unicode scalar values; `first_chars` keeps the first n of them.
std::string first_chars(std::string_view s, std::size_t n);
std::string viewer_key(std::string_view channel_id, std::string_view name);
// Trimmed, every leading "@" removed, trimmed again, lower-cased.
std::string normalize_query(std::string_view q);

// ---- files ----
// The strict reading: the record or why the text is not one.
std::expected<PointsFile, std::string> parse_points(std::string_view text);
std::expected<ViewersFile, std::string> parse_viewers(std::string_view text);
// The live files' exact text: compact, members of every object in byte order.
std::string points_text(const PointsFile& f);
std::string viewers_text(const ViewersFile& f);
// The cleared copies' text: pretty, members in declaration order.
std::string points_cleared_text(const PointsFile& f);
std::string viewers_cleared_text(const ViewersFile& f);
// A `Rules` record given as a value (an object, or an array in member order); absent members
// take the defaults. The same strict reading as the file's.
std::expected<Rules, std::string> read_rules(const boost::json::value& v);
boost::json::value viewer_json(const Viewer& v);
boost::json::value rules_json(const Rules& r);

template <class Book>
struct FileRead {
  Book book;
  // Set when the file exists but could not be read as a book: it must not be written over.
  std::optional<std::string> damaged;
};
FileRead<PointsFile> read_points_file(const std::filesystem::path& path);
FileRead<ViewersFile> read_viewers_file(const std::filesystem::path& path);

// ---- saving ----
// One file's saving: at most one save waits at a time; writes of one file never overlap and
// always carry a state at least as new as the write before them.
class SaveTarget {
 public:
  using Writer = std::function<Status(const std::filesystem::path&, std::string_view)>;
  SaveTarget(std::filesystem::path path, std::optional<std::string> damaged, util::Runtime* runtime,
             util::Clock* clock);
  const std::filesystem::path& path() const { return path_; }
  // Starts the delayed save unless one already waits.
  // `owner` keeps the book alive until the save has run.
  void request(std::shared_ptr<void> owner);
  // How the book becomes text when the save wakes; set once by the store.
  void set_snapshot(std::function<std::string()> fn) { snapshot_ = std::move(fn); }
  // Writes a waiting save now (the process is about to end).
  void flush();
  // Replaces how text reaches the disk (tests slow it down or count it).
  void set_writer(Writer w);
  std::uint64_t writes() const { return writes_.load(); }
  // The longest hold of the book's lock by the latest save (the benches read it).
  std::uint64_t last_hold_ns() const { return hold_ns_.load(); }
  void note_hold(std::chrono::nanoseconds d) { hold_ns_.store(static_cast<std::uint64_t>(d.count())); }
  bool pending() const { return pending_.load(); }
  static constexpr std::chrono::seconds kDelay{2};

 private:
  void write_now();
  std::filesystem::path path_;
  util::Runtime* runtime_;
  util::Clock* clock_;
  std::atomic<bool> pending_{false};
  std::atomic<std::uint64_t> writes_{0};
  std::atomic<std::uint64_t> hold_ns_{0};
  std::mutex write_mu_;  // one write of this file at a time, in the order they convert
  std::optional<std::string> damaged_;
  std::function<std::string()> snapshot_;
  Writer writer_;
};

// Writes text to "<name>.tmp" beside the target and renames it over the target.
Status write_through_tmp(const std::filesystem::path& target, std::string_view text);
// Writes a new file; never over an existing one. Goes through a temporary of its own.
Status write_new_file(const std::filesystem::path& target, std::string_view text);

// ---- stores ----
// Hears the wallet changes of one operation at once, in the order they were made (one for a
// single change, all of a chat batch's awards together), so that they can travel on as one.
using ChangeListener = std::function<void(std::vector<boost::json::value>)>;
// A listener that hears the changes one by one.
ChangeListener each_change(std::function<void(const boost::json::value&)> fn);

// Lock order: the store's locks (the book's, the cool-down table's, the listener's) are taken one
// at a time, never one inside another, with two exceptions that go one way only: a save holds
// its file's write lock (`SaveTarget`) while it takes the book's, and the listener runs with the
// listener's lock held and may read the book. So the book's lock is never held while the
// write lock or the listener's is taken. A viewers store's lock and a points store's are never
// held together either (chat files its batch in the registry, then pays it in the book). A
// store's `batch_holds` takes its own lock only around handing work in and out, never while it
// takes the book's lock or does the work.
class PointsStore : public std::enable_shared_from_this<PointsStore> {
 public:
  PointsStore(FileRead<PointsFile> read, std::filesystem::path path, util::Runtime* runtime, util::Clock* clock);
  // The book's lock: shared for reading (lookups run side by side), exclusive for changes.
  std::shared_lock<std::shared_mutex> read_hold() { return shared_hold_awake(book_mu_); }
  std::unique_lock<std::shared_mutex> change_hold() { return std::unique_lock(book_mu_); }
  // Guards `chat_cooldown`.
  std::unique_lock<std::mutex> cooldown_hold() { return std::unique_lock(cooldown_mu_); }
  // Guards `on_change`, and is held while it runs, so changes reach it in the order made.
  std::unique_lock<std::mutex> listener_hold() { return std::unique_lock(listener_mu_); }
  PointsFile book;
  // Raised, under the exclusive lock, whenever a wallet is erased: what was found under a shared
  // hold may be used under the exclusive one only while it is unchanged.
  std::uint64_t erasures = 0;
  // What a running save reads in place of the wallets changed since it began: every change of
  // `book.accounts` tells it first, with the exclusive lock held.
  SaveShadow<Account> shadow;
  // The wallets by folded name; every change of `book.accounts` keeps it in step.
  NameIndex<Account> names;
  // Chat batches of several streams make their changes under one exclusive hold.
  HoldSharer batch_holds;
  SaveTarget saver;
  std::unordered_map<std::string, std::uint64_t> chat_cooldown;
  ChangeListener on_change;
  // Every change of the wallets or the rules, told to the pages at most once per gap.
  WalletsNotice notice;
  util::Clock* clock;

 private:
  std::shared_mutex book_mu_;
  std::mutex cooldown_mu_;
  std::mutex listener_mu_;
};

class ViewerStore : public std::enable_shared_from_this<ViewerStore> {
 public:
  ViewerStore(FileRead<ViewersFile> read, std::filesystem::path path, util::Runtime* runtime, util::Clock* clock);
  // The registry's lock, as the points store's book's; a save takes it inside its write lock.
  std::shared_lock<std::shared_mutex> read_hold() { return shared_hold_awake(registry_mu_); }
  std::unique_lock<std::shared_mutex> change_hold() { return std::unique_lock(registry_mu_); }
  ViewerMap registry;
  std::uint64_t erasures = 0;  // as the points store's
  SaveShadow<Viewer> shadow;  // as the points store's
  NameIndex<Viewer> names;    // as the points store's
  HoldSharer batch_holds;     // as the points store's
  SaveTarget saver;
  util::Clock* clock;

 private:
  std::shared_mutex registry_mu_;
};

void spawn_save_points(PointsStore& s);
void spawn_save_viewers(ViewerStore& s);
void set_change_listener(PointsStore& s, ChangeListener fn);

// ---- reads ----
std::int64_t balance(PointsStore& s, const std::string& key);
std::optional<Account> account_of(PointsStore& s, const std::string& key);
Rules rules_snapshot(PointsStore& s);
std::size_t wallet_count(PointsStore& s);
std::size_t viewer_count(ViewerStore& s);
std::optional<Viewer> viewer_of(ViewerStore& s, const std::string& key);
struct ViewerPage {
  std::size_t matched = 0;
  std::vector<std::pair<std::string, Viewer>> viewers;
};
ViewerPage viewers_query(ViewerStore& s, std::optional<std::string_view> query, std::string_view by,
                         std::size_t offset, std::size_t limit);
struct RankedWallet {
  std::string key;
  Account account;
  std::size_t rank = 0;
};
// 1 + wallets with more points + wallets with as many points and a name before this one's.
std::optional<std::size_t> rank_of(PointsStore& s, const std::string& key);

// The wallet time: the clock's wall time, 0 before the epoch.
std::uint64_t wall_now(util::Clock* c);

}  // namespace tessoray::points
