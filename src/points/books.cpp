#include "points/books.hpp"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>
#include <cstdio>
#include <fstream>
#include <random>

#include "core/appdata.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace tessoray::points {
namespace json = boost::json;
namespace fs = std::filesystem;

Rules default_rules() { return Rules{}; }

// ---- text rules ----------------------------------------------------------------------

namespace {

// Decodes one scalar at `i`; invalid bytes count as one U+FFFD-like unit of length 1.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return len = 1, b;
  int n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return len = 1, 0xFFFD;
  char32_t cp = b & (0x7F >> n);
  for (int k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return len = 1, 0xFFFD;
    cp = (cp << 6) | (c & 0x3F);
  }
  len = static_cast<std::size_t>(n);
  return cp;
}

bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

void put_escaped(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

template <class N>
void put_num(std::string& out, N n) {
  out += std::to_string(n);
}

}  // namespace

std::string trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e) {
    std::size_t len;
    if (!white_space(decode_at(s, b, len))) break;
    b += len;
  }
  // Scan forward to find the last non-space scalar, since UTF-8 is not read backwards here.
  std::size_t last_end = b;
  for (std::size_t i = b; i < e;) {
    std::size_t len;
    char32_t c = decode_at(s, i, len);
    i += len;
    if (!white_space(c)) last_end = i;
  }
  return std::string(s.substr(b, last_end - b));
}

std::string lower(std::string_view s) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(s);
    for (auto& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  if (!g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) {
    std::string out(s);
    for (auto& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  gchar* d = g_utf8_strdown(s.data(), static_cast<gssize>(s.size()));
  std::string out(d);
  g_free(d);
  return out;
}

std::string_view strip_at(std::string_view s) {
  while (!s.empty() && s.front() == '@') s.remove_prefix(1);
  return s;
}

std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) {
    std::size_t len;
    decode_at(s, i, len);
    i += len;
  }
  return std::string(s.substr(0, i));
}

std::string viewer_key(std::string_view channel_id, std::string_view name) {
  auto id = trim(channel_id);
  if (!id.empty()) return lower(id);
  return lower(strip_at(trim(name)));
}

std::string normalize_query(std::string_view q) { return lower(trim(strip_at(trim(q)))); }

// ---- strict reading ------------------------------------------------------------------

namespace {

using Err = std::string;

std::expected<std::string, Err> as_text(const json::value& v, std::string_view what) {
  if (!v.is_string()) return std::unexpected("\"" + std::string(what) + "\" isn't text");
  return std::string(v.get_string());
}
std::expected<bool, Err> as_bool(const json::value& v, std::string_view what) {
  if (!v.is_bool()) return std::unexpected("\"" + std::string(what) + "\" isn't true or false");
  return v.get_bool();
}
std::expected<std::int64_t, Err> as_i64(const json::value& v, std::string_view what) {
  if (v.is_int64()) return v.get_int64();
  return std::unexpected("\"" + std::string(what) + "\" isn't a whole number in range");
}
std::expected<std::uint64_t, Err> as_u64(const json::value& v, std::string_view what, std::uint64_t max) {
  std::uint64_t n;
  if (v.is_uint64()) n = v.get_uint64();
  else if (v.is_int64() && v.get_int64() >= 0) n = static_cast<std::uint64_t>(v.get_int64());
  else return std::unexpected("\"" + std::string(what) + "\" isn't a whole number of 0 or more in range");
  if (n > max) return std::unexpected("\"" + std::string(what) + "\" is too large");
  return n;
}

// One member of a record: its name, whether it is required, and how it is put in place.
template <class R>
struct Member {
  std::string_view name;
  bool required;
  std::function<std::optional<Err>(R&, const json::value&)> put;
};

#define TEXT_MEMBER(R, m, req) \
  Member<R>{#m, req, [](R& r, const json::value& v) -> std::optional<Err> { auto x = as_text(v, #m); if (!x) return x.error(); r.m = std::move(*x); return std::nullopt; }}
#define BOOL_MEMBER(R, m, req) \
  Member<R>{#m, req, [](R& r, const json::value& v) -> std::optional<Err> { auto x = as_bool(v, #m); if (!x) return x.error(); r.m = *x; return std::nullopt; }}
#define I64_MEMBER(R, m, req) \
  Member<R>{#m, req, [](R& r, const json::value& v) -> std::optional<Err> { auto x = as_i64(v, #m); if (!x) return x.error(); r.m = *x; return std::nullopt; }}
#define U64_MEMBER(R, m, req, max) \
  Member<R>{#m, req, [](R& r, const json::value& v) -> std::optional<Err> { auto x = as_u64(v, #m, max); if (!x) return x.error(); r.m = static_cast<decltype(r.m)>(*x); return std::nullopt; }}

const std::vector<Member<Viewer>>& viewer_members() {
  static const std::vector<Member<Viewer>> m = {
      TEXT_MEMBER(Viewer, id, true),
      TEXT_MEMBER(Viewer, name, true),
      Member<Viewer>{"avatar", false,
                     [](Viewer& r, const json::value& v) -> std::optional<Err> {
                       if (v.is_null()) return r.avatar.reset(), std::nullopt;
                       auto x = as_text(v, "avatar");
                       if (!x) return x.error();
                       r.avatar = std::move(*x);
                       return std::nullopt;
                     }},
      U64_MEMBER(Viewer, first_seen, true, UINT64_MAX),
      U64_MEMBER(Viewer, last_seen, true, UINT64_MAX),
      U64_MEMBER(Viewer, messages, true, UINT64_MAX),
      U64_MEMBER(Viewer, streams, true, UINT32_MAX),
      TEXT_MEMBER(Viewer, last_stream, false),
      BOOL_MEMBER(Viewer, member, false),
      BOOL_MEMBER(Viewer, moderator, false),
      U64_MEMBER(Viewer, super_chats, false, UINT32_MAX),
  };
  return m;
}

const std::vector<Member<Account>>& account_members() {
  static const std::vector<Member<Account>> m = {
      TEXT_MEMBER(Account, name, true), I64_MEMBER(Account, points, true), I64_MEMBER(Account, earned, false),
      I64_MEMBER(Account, spent, false), U64_MEMBER(Account, updated, false, UINT64_MAX)};
  return m;
}

const std::vector<Member<Rules>>& rules_members() {
  static const std::vector<Member<Rules>> m = {
      BOOL_MEMBER(Rules, enabled, false),     TEXT_MEMBER(Rules, name, false),
      I64_MEMBER(Rules, chat, false),         U64_MEMBER(Rules, chat_every_secs, false, UINT64_MAX),
      I64_MEMBER(Rules, super_chat, false),   I64_MEMBER(Rules, member, false),
      I64_MEMBER(Rules, gift, false)};
  return m;
}

template <class R>
std::expected<R, Err> read_record(const json::value& v, const std::vector<Member<R>>& members, std::string_view what) {
  R r{};
  std::vector<bool> seen(members.size(), false);
  if (v.is_object()) {
    for (const auto& kv : v.get_object()) {
      auto [name, repeated] = util::unmark_key(kv.key());
      if (repeated) return std::unexpected("\"" + std::string(name) + "\" is given twice in " + std::string(what));
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].name != name) continue;
        if (auto e = members[i].put(r, kv.value())) return std::unexpected(*e);
        seen[i] = true;
      }
    }
  } else if (v.is_array()) {
    const auto& a = v.get_array();
    if (a.size() > members.size()) return std::unexpected(std::string(what) + " lists too many values");
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (auto e = members[i].put(r, a[i])) return std::unexpected(*e);
      seen[i] = true;
    }
  } else {
    return std::unexpected(std::string(what) + " isn't an object");
  }
  for (std::size_t i = 0; i < members.size(); ++i)
    if (members[i].required && !seen[i])
      return std::unexpected("\"" + std::string(members[i].name) + "\" is missing in " + std::string(what));
  return r;
}

// A map of records: a key written twice keeps its later value.
template <class R>
std::expected<std::map<std::string, R>, Err> read_map(const json::value& v, const std::vector<Member<R>>& members,
                                                      std::string_view what) {
  if (!v.is_object()) return std::unexpected(std::string(what) + " isn't an object");
  std::map<std::string, R> out;
  for (const auto& kv : v.get_object()) {
    auto key = std::string(util::unmark_key(kv.key()).first);
    auto r = read_record(kv.value(), members, what);
    if (!r) return std::unexpected(r.error());
    out.insert_or_assign(std::move(key), std::move(*r));
  }
  return out;
}

std::expected<json::value, Err> parse_book(std::string_view text) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF && static_cast<unsigned char>(text[1]) == 0xBB &&
      static_cast<unsigned char>(text[2]) == 0xBF)
    return std::unexpected(std::string("a byte-order mark at offset 0"));
  return util::parse_marking_duplicates(text);
}

// The root is a record of its own: a member given twice there is refused too.
struct RootPoints {
  std::optional<json::value> accounts, rules;
};

}  // namespace

std::expected<PointsFile, std::string> parse_points(std::string_view text) {
  auto v = parse_book(text);
  if (!v) return std::unexpected(v.error());
  static const std::vector<Member<RootPoints>> root = {
      {"accounts", false, [](RootPoints& r, const json::value& x) -> std::optional<Err> { r.accounts = x; return std::nullopt; }},
      {"rules", false, [](RootPoints& r, const json::value& x) -> std::optional<Err> { r.rules = x; return std::nullopt; }}};
  auto r = read_record(*v, root, "the points file");
  if (!r) return std::unexpected(r.error());
  PointsFile f;
  if (r->accounts) {
    auto m = read_map(*r->accounts, account_members(), "a wallet");
    if (!m) return std::unexpected(m.error());
    f.accounts = std::move(*m);
  }
  if (r->rules) {
    auto rules = read_record(*r->rules, rules_members(), "the rules");
    if (!rules) return std::unexpected(rules.error());
    f.rules = std::move(*rules);
  }
  return f;
}

std::expected<Rules, std::string> read_rules(const json::value& v) { return read_record(v, rules_members(), "the rules"); }

std::expected<ViewersFile, std::string> parse_viewers(std::string_view text) {
  auto v = parse_book(text);
  if (!v) return std::unexpected(v.error());
  struct Root {
    std::optional<json::value> viewers;
  };
  static const std::vector<Member<Root>> root = {
      {"viewers", false, [](Root& r, const json::value& x) -> std::optional<Err> { r.viewers = x; return std::nullopt; }}};
  auto r = read_record(*v, root, "the viewers file");
  if (!r) return std::unexpected(r.error());
  ViewersFile f;
  if (r->viewers) {
    auto m = read_map(*r->viewers, viewer_members(), "a viewer");
    if (!m) return std::unexpected(m.error());
    f.viewers = std::move(*m);
  }
  return f;
}

namespace {
template <class Book, class Parse>
FileRead<Book> read_book(const fs::path& path, Parse parse) {
  FileRead<Book> out;
  auto bytes = read_file(path);
  if (!bytes) {
    // A file that exists but can't be read is kept just like a damaged one.
    if (bytes.error() != std::errc::no_such_file_or_directory) out.damaged = bytes.error().message();
    return out;
  }
  auto book = parse(*bytes);
  if (!book) {
    out.damaged = book.error();
    return out;
  }
  out.book = std::move(*book);
  return out;
}
}  // namespace

FileRead<PointsFile> read_points_file(const fs::path& path) { return read_book<PointsFile>(path, parse_points); }
FileRead<ViewersFile> read_viewers_file(const fs::path& path) { return read_book<ViewersFile>(path, parse_viewers); }

// ---- writing -------------------------------------------------------------------------

namespace {

void put_viewer(std::string& out, const std::string& key, const Viewer& v) {
  put_escaped(out, key);
  out += ":{\"avatar\":";
  if (v.avatar) put_escaped(out, *v.avatar);
  else out += "null";
  out += ",\"first_seen\":"; put_num(out, v.first_seen);
  out += ",\"id\":"; put_escaped(out, v.id);
  out += ",\"last_seen\":"; put_num(out, v.last_seen);
  out += ",\"last_stream\":"; put_escaped(out, v.last_stream);
  out += ",\"member\":"; out += v.member ? "true" : "false";
  out += ",\"messages\":"; put_num(out, v.messages);
  out += ",\"moderator\":"; out += v.moderator ? "true" : "false";
  out += ",\"name\":"; put_escaped(out, v.name);
  out += ",\"streams\":"; put_num(out, v.streams);
  out += ",\"super_chats\":"; put_num(out, v.super_chats);
  out += '}';
}

void put_account(std::string& out, const std::string& key, const Account& a) {
  put_escaped(out, key);
  out += ":{\"earned\":"; put_num(out, a.earned);
  out += ",\"name\":"; put_escaped(out, a.name);
  out += ",\"points\":"; put_num(out, a.points);
  out += ",\"spent\":"; put_num(out, a.spent);
  out += ",\"updated\":"; put_num(out, a.updated);
  out += '}';
}

void put_rules(std::string& out, const Rules& r) {
  out += "\"rules\":{\"chat\":"; put_num(out, r.chat);
  out += ",\"chat_every_secs\":"; put_num(out, r.chat_every_secs);
  out += ",\"enabled\":"; out += r.enabled ? "true" : "false";
  out += ",\"gift\":"; put_num(out, r.gift);
  out += ",\"member\":"; put_num(out, r.member);
  out += ",\"name\":"; put_escaped(out, r.name);
  out += ",\"super_chat\":"; put_num(out, r.super_chat);
  out += '}';
}

// Writes the book as it stood when the save began, however long the writing takes: one short
// exclusive hold starts the book's shadow (and runs `first`, which notes what is small enough
// to copy at once), the entries are written in chunks under shared holds, so changes wait for
// one chunk at most, and a last exclusive hold ends the shadow. The longest hold.
template <class Value, class Put, class First>
std::chrono::nanoseconds write_as_it_began(std::shared_mutex& mu, SaveShadow<Value>& shadow,
                                           const std::map<std::string, Value>& map, std::string& out, Put put,
                                           First first) {
  constexpr std::size_t kChunk = 500;
  using Clock = std::chrono::steady_clock;
  std::chrono::nanoseconds longest{0};
  auto held = [&longest](Clock::time_point since) { longest = std::max<std::chrono::nanoseconds>(longest, Clock::now() - since); };
  {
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
    std::string after;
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

std::string viewers_text(const ViewersFile& f) {
  std::string out;
  out.reserve(64 + f.viewers.size() * 200);
  out += "{\"viewers\":{";
  bool first = true;
  for (const auto& [key, v] : f.viewers) {
    if (!first) out += ',';
    first = false;
    put_viewer(out, key, v);
  }
  out += "}}";
  return out;
}

std::string points_text(const PointsFile& f) {
  std::string out;
  out.reserve(128 + f.accounts.size() * 100);
  out += "{\"accounts\":{";
  bool first = true;
  for (const auto& [key, a] : f.accounts) {
    if (!first) out += ',';
    first = false;
    put_account(out, key, a);
  }
  out += "},";
  put_rules(out, f.rules);
  out += '}';
  return out;
}

json::value viewer_json(const Viewer& v) {
  json::object o;
  o["id"] = v.id;
  o["name"] = v.name;
  o["avatar"] = v.avatar ? json::value(*v.avatar) : json::value(nullptr);
  o["first_seen"] = v.first_seen;
  o["last_seen"] = v.last_seen;
  o["messages"] = v.messages;
  o["streams"] = v.streams;
  o["last_stream"] = v.last_stream;
  o["member"] = v.member;
  o["moderator"] = v.moderator;
  o["super_chats"] = v.super_chats;
  return o;
}

json::value rules_json(const Rules& r) {
  json::object o;
  o["enabled"] = r.enabled;
  o["name"] = r.name;
  o["chat"] = r.chat;
  o["chat_every_secs"] = r.chat_every_secs;
  o["super_chat"] = r.super_chat;
  o["member"] = r.member;
  o["gift"] = r.gift;
  return o;
}

std::string viewers_cleared_text(const ViewersFile& f) {
  json::object viewers;
  for (const auto& [k, v] : f.viewers) viewers[k] = viewer_json(v);
  json::object root;
  root["viewers"] = std::move(viewers);
  return util::write_json(root, util::Layout::Pretty, util::KeyOrder::AsBuilt);
}

std::string points_cleared_text(const PointsFile& f) {
  json::object accounts;
  for (const auto& [k, a] : f.accounts) {
    json::object o;
    o["name"] = a.name;
    o["points"] = a.points;
    o["earned"] = a.earned;
    o["spent"] = a.spent;
    o["updated"] = a.updated;
    accounts[k] = std::move(o);
  }
  json::object root;
  root["accounts"] = std::move(accounts);
  root["rules"] = rules_json(f.rules);
  return util::write_json(root, util::Layout::Pretty, util::KeyOrder::AsBuilt);
}

namespace {
Status write_whole(const fs::path& p, std::string_view text, bool exclusive) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC), 0600);
  if (fd < 0) return std::unexpected(AppError::files(std::error_code(errno, std::generic_category())));
  if (auto ec = util::write_synced(fd, text)) {
    std::error_code ignore;
    fs::remove(p, ignore);
    return std::unexpected(AppError::files(ec));
  }
  return {};
}
}  // namespace

Status write_through_tmp(const fs::path& target, std::string_view text) {
  std::error_code ec;
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  auto tmp = target;
  tmp.replace_extension(".json.tmp");
  if (auto r = write_whole(tmp, text, false); !r) return r;
  fs::rename(tmp, target, ec);
  if (ec) return std::unexpected(AppError::files(ec));
  util::sync_folder(target.parent_path());
  return {};
}

Status write_new_file(const fs::path& target, std::string_view text) {
  std::error_code ec;
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  static std::atomic<std::uint64_t> counter{0};
  auto tmp = target.parent_path() /
             ("." + target.filename().string() + "." + std::to_string(::getpid()) + "-" +
              std::to_string(counter.fetch_add(1)) + ".tmp");
  if (auto r = write_whole(tmp, text, true); !r) return r;
  // link() refuses an existing name, so a copy already there is never replaced.
  if (::link(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    fs::remove(tmp, ec);
    return std::unexpected(AppError::files(std::error_code(err, std::generic_category())));
  }
  fs::remove(tmp, ec);
  util::sync_folder(target.parent_path());
  return {};
}

// ---- saving --------------------------------------------------------------------------

SaveTarget::SaveTarget(fs::path path, std::optional<std::string> damaged, util::Runtime* runtime, util::Clock* clock)
    : path_(std::move(path)), runtime_(runtime), clock_(clock), damaged_(std::move(damaged)),
      writer_(write_through_tmp) {}

void SaveTarget::set_writer(Writer w) {
  std::lock_guard l(write_mu_);
  writer_ = std::move(w);
}

void SaveTarget::request(std::shared_ptr<void> owner) {
  if (path_.empty() || pending_.exchange(true)) return;
  if (!runtime_ || !clock_) return;  // nothing to wait on: the exit save writes it
  try {
    boost::asio::co_spawn(
        runtime_->executor(),
        [this, owner = std::move(owner)]() -> boost::asio::awaitable<void> {
          co_await clock_->sleep_for(kDelay);
          auto job = [this] { write_now(); };
          co_await runtime_->run_blocking(std::move(job));
        },
        boost::asio::detached);
  } catch (...) {
    // Leave the flag clear so that the next change tries again.
    pending_ = false;
  }
}

void SaveTarget::flush() { write_now(); }

void SaveTarget::write_now() {
  std::lock_guard l(write_mu_);
  // An earlier writer (the exit save, or a save that woke first) may have taken this one's
  // changes already.
  if (!pending_.exchange(false)) return;
  std::string text = snapshot_ ? snapshot_() : std::string();
  if (damaged_) {
    std::error_code ec;
    if (fs::exists(path_, ec)) {
      // Kept under a name of its own; an earlier damaged copy is never replaced.
      fs::path aside;
      for (int n = 1; n < 1000; ++n) {
        aside = path_;
        aside += n == 1 ? std::string(".damaged") : ".damaged-" + std::to_string(n);
        if (::link(path_.c_str(), aside.c_str()) == 0) break;
        if (errno != EEXIST) {
          aside.clear();
          break;
        }
        aside.clear();
      }
      if (aside.empty() || ::unlink(path_.c_str()) != 0) {
        if (!aside.empty()) fs::remove(aside, ec);
        util::log("points", path_.filename().string() + " couldn't be read (" + *damaged_ +
                                ") and couldn't be moved aside; it is left as it is and not saved over");
        return;
      }
      util::log("points", path_.filename().string() + " couldn't be read (" + *damaged_ + "); it was kept as " +
                              aside.filename().string() + " and the book is saved anew");
    }
    damaged_.reset();
  }
  if (writer_(path_, text)) writes_.fetch_add(1);
}

// ---- stores --------------------------------------------------------------------------

PointsStore::PointsStore(FileRead<PointsFile> read, fs::path path, util::Runtime* runtime, util::Clock* c)
    : book(std::move(read.book)), saver(std::move(path), std::move(read.damaged), runtime, c), notice(runtime, c), clock(c) {
  saver.set_snapshot([this, size = std::size_t{0}]() mutable {
    std::string out;
    out.reserve(size + size / 8);
    out += "{\"accounts\":{";
    Rules rules;
    saver.note_hold(write_as_it_began(book_mu, shadow, book.accounts, out, put_account, [&] { rules = book.rules; }));
    out += "},";
    put_rules(out, rules);
    out += '}';
    size = out.size();
    return out;
  });
}

ViewerStore::ViewerStore(FileRead<ViewersFile> read, fs::path path, util::Runtime* runtime, util::Clock* c)
    : registry(std::move(read.book.viewers)), saver(std::move(path), std::move(read.damaged), runtime, c), clock(c) {
  saver.set_snapshot([this, size = std::size_t{0}]() mutable {
    std::string out;
    out.reserve(size + size / 8);
    out += "{\"viewers\":{";
    saver.note_hold(write_as_it_began(registry_mu, shadow, registry, out, put_viewer, [] {}));
    out += "}}";
    size = out.size();
    return out;
  });
}

void spawn_save_points(PointsStore& s) {
  s.saver.request(s.shared_from_this());
  s.notice.note(s.shared_from_this());
}
void spawn_save_viewers(ViewerStore& s) { s.saver.request(s.shared_from_this()); }

void set_change_listener(PointsStore& s, ChangeListener fn) {
  std::lock_guard l(s.listener_mu);
  s.on_change = std::move(fn);
}

std::uint64_t wall_now(util::Clock* c) {
  std::int64_t ms = c ? c->wall_ms() : 0;
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// ---- reads ---------------------------------------------------------------------------

std::int64_t balance(PointsStore& s, const std::string& key) {
  std::shared_lock l(s.book_mu);
  auto it = s.book.accounts.find(key);
  return it == s.book.accounts.end() ? 0 : it->second.points;
}

std::optional<Account> account_of(PointsStore& s, const std::string& key) {
  std::shared_lock l(s.book_mu);
  auto it = s.book.accounts.find(key);
  if (it == s.book.accounts.end()) return std::nullopt;
  return it->second;
}

Rules rules_snapshot(PointsStore& s) {
  std::shared_lock l(s.book_mu);
  return s.book.rules;
}

std::size_t wallet_count(PointsStore& s) {
  std::shared_lock l(s.book_mu);
  return s.book.accounts.size();
}

std::size_t viewer_count(ViewerStore& s) {
  std::shared_lock l(s.registry_mu);
  return s.registry.size();
}

std::optional<Viewer> viewer_of(ViewerStore& s, const std::string& key) {
  std::shared_lock l(s.registry_mu);
  auto it = s.registry.find(key);
  if (it == s.registry.end()) return std::nullopt;
  return it->second;
}

ViewerPage viewers_query(ViewerStore& s, std::optional<std::string_view> query, std::string_view by,
                         std::size_t offset, std::size_t limit) {
  std::string q = query ? normalize_query(*query) : std::string();
  ViewerPage page;
  std::shared_lock l(s.registry_mu);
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
  std::shared_lock l(s.book_mu);
  auto it = s.book.accounts.find(key);
  if (it == s.book.accounts.end()) return std::nullopt;
  const Account& me = it->second;
  std::size_t rank = 1;
  for (const auto& [k, a] : s.book.accounts)
    if (a.points > me.points || (a.points == me.points && a.name < me.name)) ++rank;
  return rank;
}

}  // namespace tessoray::points
