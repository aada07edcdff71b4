// The strict reading of the books' files.
#include <boost/json.hpp>

#include "core/appdata.hpp"
#include "points/books.hpp"

namespace tessoray::points {
namespace json = boost::json;
namespace fs = std::filesystem;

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
// Takes only a value held as a signed 64-bit integer. A double is refused even when it is whole,
// and so is an unsigned value, the only integer kind that can hold a number above INT64_MAX.
std::expected<std::int64_t, Err> as_i64(const json::value& v, std::string_view what) {
  if (v.is_int64()) return v.get_int64();
  return std::unexpected("\"" + std::string(what) + "\" isn't a whole number in range");
}
// A JSON integer may be held signed or unsigned, so both kinds are accepted, and a negative one is
// refused before the cast could wrap it. The bound `max` is inclusive.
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
  // Compared with the JSON key after its duplicate mark is removed. The view owns nothing, so it
  // must point at text that outlives the table, as the string literals here do.
  std::string_view name;
  bool required;
  std::function<std::optional<Err>(R&, const json::value&)> put;
};

// `#m` makes the field's own name both the JSON key and the name in errors, so renaming a field
// changes the file format that is accepted.
#define TEXT_MEMBER(R, m, req) \
  Member<R>{#m, req, [](R& r, const json::value& v) -> std::optional<Err> { auto x = as_text(v, #m); if (!x) return x.error(); r.m = std::move(*x); return std::nullopt; }}
#define BOOL_MEMBER(R, m, req) \
  Member<R>{#m, req, [](R& r, const json::value& v) -> std::optional<Err> { auto x = as_bool(v, #m); if (!x) return x.error(); r.m = *x; return std::nullopt; }}
#define I64_MEMBER(R, m, req) \
  Member<R>{#m, req, [](R& r, const json::value& v) -> std::optional<Err> { auto x = as_i64(v, #m); if (!x) return x.error(); r.m = *x; return std::nullopt; }}
// The cast to the field's type loses nothing as long as `max` fits that type: `streams` is 32-bit
// and is listed with UINT32_MAX.
#define U64_MEMBER(R, m, req, max) \
  Member<R>{#m, req, [](R& r, const json::value& v) -> std::optional<Err> { auto x = as_u64(v, #m, max); if (!x) return x.error(); r.m = static_cast<decltype(r.m)>(*x); return std::nullopt; }}

// The order of the entries also gives the array form its meaning: value 0 is the id, value 1 the
// name, value 2 the avatar. Moving or inserting an entry changes how arrays are read.
const std::vector<Member<Viewer>>& viewer_members() {
  static const std::vector<Member<Viewer>> m = {
      TEXT_MEMBER(Viewer, id, true),
      TEXT_MEMBER(Viewer, name, true),
      Member<Viewer>{"avatar", false,
                     [](Viewer& r, const json::value& v) -> std::optional<Err> {
                       // An explicit null counts as given and means no avatar; the comma
                       // expression clears the field, then returns success.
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

// Only the name and the points must be present; the others keep the zeros of a fresh Account.
// Negative amounts pass, since no sign is checked here.
const std::vector<Member<Account>>& account_members() {
  static const std::vector<Member<Account>> m = {
      TEXT_MEMBER(Account, name, true), I64_MEMBER(Account, points, true), I64_MEMBER(Account, earned, false),
      I64_MEMBER(Account, spent, false), U64_MEMBER(Account, updated, false, UINT64_MAX)};
  return m;
}

// Nothing is required, so an empty object gives the default rules and a partial one changes just
// the members it names.
const std::vector<Member<Rules>>& rules_members() {
  static const std::vector<Member<Rules>> m = {
      BOOL_MEMBER(Rules, enabled, false),     TEXT_MEMBER(Rules, name, false),
      I64_MEMBER(Rules, chat, false),         U64_MEMBER(Rules, chat_every_secs, false, UINT64_MAX),
      I64_MEMBER(Rules, super_chat, false),   I64_MEMBER(Rules, member, false),
      I64_MEMBER(Rules, gift, false)};
  return m;
}

// Fills a default record from an object by name or from an array by position, noting in `seen`
// which members arrived. The first problem ends the reading, and the half-filled record is
// dropped.
template <class R>
std::expected<R, Err> read_record(const json::value& v, const std::vector<Member<R>>& members, std::string_view what) {
  R r{};
  std::vector<bool> seen(members.size(), false);
  if (v.is_object()) {
    for (const auto& kv : v.get_object()) {
      auto [name, repeated] = util::unmark_key(kv.key());
      // Checked before the lookup, so a repeated name is refused even when no member has it. An
      // unknown name given once is passed over.
      if (repeated) return std::unexpected("\"" + std::string(name) + "\" is given twice in " + std::string(what));
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].name != name) continue;
        if (auto e = members[i].put(r, kv.value())) return std::unexpected(*e);
        seen[i] = true;
      }
    }
  } else if (v.is_array()) {
    const auto& a = v.get_array();
    // A shorter array is fine if it reaches the required members: for an account, ["Ann", 10] sets
    // name and points, while ["Ann"] fails below because points is missing.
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
  // GCC 12 false positive once this is inlined into the parsers: the move out of the sum copies
  // from the small-string buffer only for short texts.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
  if (!v.is_object()) return std::unexpected(std::string(what) + " isn't an object");
#pragma GCC diagnostic pop
  std::map<std::string, R> out;
  for (const auto& kv : v.get_object()) {
    auto key = std::string(util::unmark_key(kv.key()).first);
    // An error in one record refuses the whole map, even if a later duplicate of its key would
    // have replaced it.
    auto r = read_record(kv.value(), members, what);
    if (!r) return std::unexpected(r.error());
    out.insert_or_assign(std::move(key), std::move(*r));
  }
  return out;
}

std::expected<json::value, Err> parse_book(std::string_view text) {
  // The casts matter where char is signed: 0xEF would be negative there and would not equal the
  // constant.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF && static_cast<unsigned char>(text[1]) == 0xBB &&
      static_cast<unsigned char>(text[2]) == 0xBF)
    return std::unexpected(std::string("a byte-order mark at offset 0"));
  return util::parse_marking_duplicates(text);
}

// The root is a record of its own: a member given twice there is refused too.
struct RootPoints {
  // Set whenever the member is present, so an explicit null is still handed on and refused as not
  // an object, while an absent member is accepted.
  std::optional<json::value> accounts, rules;
};

}  // namespace

// Reads in two steps: the root record first, which only sets the raw values aside, then each part
// with its own table. A missing part leaves the wallets empty or the rules at their defaults.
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
    f.accounts = AccountMap(std::move(*m));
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
    f.viewers = ViewerMap(std::move(*m));
  }
  return f;
}

namespace {
// Tells three outcomes apart: a missing file gives a default book with `damaged` unset, an
// unreadable or refused one gives a default book with the reason in `damaged`, and a good one
// gives its contents. Callers have to look at `damaged` before taking an empty book as a new one.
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
}  // namespace tessoray::points
