#include "live/chat_reader.hpp"

#include <boost/json.hpp>
#include <simdjson.h>

#include "live/item_rules.hpp"
#include "live/parse.hpp"

namespace tessoray::live::chat_reader {
namespace json = boost::json;
namespace dom = simdjson::dom;

namespace {

// The web client reads answers with this nesting limit; the fast reader refuses deeper
// documents too, and the fallback then decides exactly as before.
constexpr std::size_t kMaxDepth = 128;
// A parser keeps buffers sized to the largest text it read: one per thread for ordinary
// answers, a passing one for the rare large answer so that its memory is given back.
constexpr std::size_t kKeptCapacity = 1 << 20;

// Keys are short: a byte loop beats a call to memcmp.
inline bool same(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

class SimdView {
 public:
  SimdView() = default;
  explicit SimdView(dom::element e) : e_(e), ok_(true) {}
  explicit operator bool() const { return ok_; }
  bool is_object() const { return e_.type() == dom::element_type::OBJECT; }
  bool is_array() const { return e_.type() == dom::element_type::ARRAY; }
  bool is_string() const { return e_.type() == dom::element_type::STRING; }
  bool is_bool() const { return e_.type() == dom::element_type::BOOL; }
  std::string_view str() const { return e_.get_string().value_unsafe(); }
  bool boolean() const { return e_.get_bool().value_unsafe(); }
  // The last member of that name, as a reader that keeps the last of repeated keys.
  SimdView member(std::string_view key) const {
    SimdView found;
    if (!is_object()) return found;
    for (auto kv : obj())
      if (same(kv.key, key)) found = SimdView(kv.value);
    return found;
  }
  SimdView element(std::size_t i) const {
    if (!is_array()) return {};
    for (auto e : arr())
      if (i-- == 0) return SimdView(e);
    return {};
  }
  std::size_t size() const { return is_array() ? arr().size() : 0; }
  template <class F>
  void each_element(F&& f) const {
    for (auto e : arr()) f(SimdView(e));
  }
  template <class F>
  void each_member(F&& f) const {
    for (auto kv : obj()) f(kv.key, SimdView(kv.value));
  }
  std::optional<std::uint64_t> u64() const {
    if (e_.type() == dom::element_type::UINT64) return e_.get_uint64().value_unsafe();
    return std::nullopt;
  }
  std::optional<std::int64_t> i64() const {
    if (e_.type() == dom::element_type::INT64) return e_.get_int64().value_unsafe();
    return std::nullopt;
  }
  std::optional<double> dbl() const {
    if (e_.type() == dom::element_type::DOUBLE) return e_.get_double().value_unsafe();
    return std::nullopt;
  }

 private:
  // Only called once the kind is known.
  dom::object obj() const {
    dom::object o;
    (void)!e_.get_object().get(o);
    return o;
  }
  dom::array arr() const {
    dom::array a;
    (void)!e_.get_array().get(a);
    return a;
  }
  dom::element e_;
  bool ok_ = false;
};

// An answer that is no chat holds nothing, as a fresh one does.
void clear(ChatAnswer& a) {
  a.batch.messages.clear();
  a.batch.removedIds.clear();
  a.batch.removedAuthors.clear();
  a.batch.videoId.clear();
  a.batch.backlog = false;
  a.next.reset();
  a.timeout_ms.reset();
  a.timed = false;
}

template <class V>
void from_root(V root, const std::string& video_id, std::uint64_t arrival_ms, Read& out) {
  auto lcc = parse::rules::at(root, {"continuationContents", "liveChatContinuation"});
  if (!lcc) {
    out.outcome = Outcome::NoChat;
    clear(out.answer);
    return;
  }
  out.outcome = Outcome::Chat;
  parse::rules::read_chat_answer(lcc, video_id, arrival_ms, out.answer);
}

dom::parser make_parser() {
  dom::parser p;
  // Without the buffers now, the first parse makes them (keeping the depth limit).
  (void)!p.allocate(64 * 1024, kMaxDepth);  // checked before each use
  return p;
}

// Reads `len` bytes at `data`, which stay readable for SIMDJSON_PADDING bytes beyond; false
// when simdjson refuses the text (`out` is then untouched).
bool read_padded(const char* data, std::size_t len, const std::string& video_id, std::uint64_t arrival_ms,
                 Read& out) {
  thread_local dom::parser kept = make_parser();
  dom::parser passing;
  dom::parser* p = &kept;
  if (len > kKeptCapacity) {
    if (passing.allocate(len, kMaxDepth) != simdjson::SUCCESS) return false;
    p = &passing;
  }
  if (p->max_depth() != kMaxDepth) return false;
  dom::element root;
  if (p->parse(data, len, false).get(root) != simdjson::SUCCESS) return false;
  from_root(SimdView(root), video_id, arrival_ms, out);
  return true;
}

void read_with_boost(std::string_view text, const std::string& video_id, std::uint64_t arrival_ms, Read& out) {
  boost::system::error_code ec;
  json::parse_options opts;
  opts.max_depth = kMaxDepth;
  auto v = json::parse(json::string_view(text.data(), text.size()), ec,
                       json::make_shared_resource<json::monotonic_resource>(), opts);
  if (ec) {
    out.outcome = Outcome::Unreadable;
    clear(out.answer);
    return;
  }
  from_root(parse::rules::BoostView(&v), video_id, arrival_ms, out);
}

}  // namespace

Read read_with_boost(std::string_view text, const std::string& video_id, std::uint64_t arrival_ms) {
  Read out;
  read_with_boost(text, video_id, arrival_ms, out);
  return out;
}

void read(std::string& text, const std::string& video_id, std::uint64_t arrival_ms, Read& out) {
  text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  if (!read_padded(text.data(), text.size(), video_id, arrival_ms, out)) read_with_boost(text, video_id, arrival_ms, out);
}

Read read(std::string& text, const std::string& video_id, std::uint64_t arrival_ms) {
  Read out;
  read(text, video_id, arrival_ms, out);
  return out;
}

Read read(std::string_view text, const std::string& video_id, std::uint64_t arrival_ms) {
  std::string copy;
  copy.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  copy.assign(text);
  return read(copy, video_id, arrival_ms);
}

}  // namespace tessoray::live::chat_reader
