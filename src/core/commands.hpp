// The command table's mechanism: one call of a page, its one-shot answer, typed inputs,
// and the per-area registration through which every subsystem plugs in its commands.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/errors.hpp"
#include "util/json.hpp"

namespace tessoray {

struct App;
struct AppState;

// What a command answers with: JSON (written with sorted keys for values built as objects,
// in their own order for records) or the raw bytes of a file.
struct CommandOutput {
  // JSON text written by the command itself, where the bytes are fixed (number forms, order).
  struct JsonText {
    std::string text;
  };
  std::variant<boost::json::value, std::string, JsonText> body;
  util::KeyOrder order = util::KeyOrder::Sorted;

  CommandOutput() : body(boost::json::value(nullptr)) {}
  CommandOutput(boost::json::value v) : body(std::move(v)) {}
  static CommandOutput record(boost::json::value v) {
    CommandOutput o(std::move(v));
    o.order = util::KeyOrder::AsBuilt;
    return o;
  }
  static CommandOutput json_text(std::string text) {
    CommandOutput o;
    o.body = JsonText{std::move(text)};
    return o;
  }
  static CommandOutput bytes(std::string raw) {
    CommandOutput o;
    o.body = std::move(raw);
    return o;
  }
};

// The reply that reaches the page: success JSON text, success raw bytes, or failure JSON.
struct CommandReply {
  enum class Kind { Json, Bytes, Failure } kind = Kind::Json;
  std::string data;  // JSON text for Json and Failure, raw bytes for Bytes
};

// The one-shot answer channel of a call; usable from any thread. A second answer is
// ignored, so a call is answered exactly once.
class Responder {
 public:
  using Fn = std::function<void(CommandReply)>;
  Responder() = default;
  explicit Responder(Fn fn);
  void answer(CommandReply reply) const;
  void ok(const CommandOutput& out) const;
  void fail(const AppError& e) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct CommandCall {
  std::string name;
  // A JSON value (normally the object of named arguments) or raw bytes.
  std::variant<boost::json::value, std::string> payload = boost::json::value(boost::json::object());
  Headers headers;
  // The label of the calling web view's window; empty when the web view has no window.
  std::string window;
  Responder responder;
};

// Decoding of one argument type. Records provide
//   static std::expected<T, std::string> from_json(const boost::json::value&);
template <class T>
struct ArgDecoder;

template <class T>
concept JsonRecord = requires(const boost::json::value& v) {
  { T::from_json(v) } -> std::same_as<std::expected<T, std::string>>;
};

// Gives a command body its inputs, read by exact key; the first failure ends the command
// before the body changes anything.
class CommandContext {
 public:
  CommandContext(App& app, CommandCall& call) : app_(app), call_(call) {}
  App& app() { return app_; }
  const std::string& name() const { return call_.name; }
  CommandCall& call() { return call_; }

  // The shared state; fails when it was not registered before the command was used.
  Result<AppState*> state();
  // The calling window's label; fails when the web view belongs to no window.
  Result<std::string> window() const;
  // The raw payload bytes (empty when the payload is JSON) and headers.
  const std::string* raw_bytes() const { return std::get_if<std::string>(&call_.payload); }
  const Headers& headers() const { return call_.headers; }

  template <class T>
  Result<T> arg(std::string_view key) {
    auto m = member(key, true);
    if (!m) return std::unexpected(m.error());
    if (!*m) return std::unexpected(missing_key(key));
    auto r = ArgDecoder<T>::decode(**m);
    if (!r) return std::unexpected(wrong_type(key, r.error()));
    return std::move(*r);
  }

  template <class T>
  Result<std::optional<T>> opt(std::string_view key) {
    auto m = member(key, false);
    if (!m) return std::unexpected(m.error());
    if (!*m || (*m)->is_null()) return std::optional<T>{};
    auto r = ArgDecoder<T>::decode(**m);
    if (!r) return std::unexpected(wrong_type(key, r.error()));
    return std::optional<T>(std::move(*r));
  }

 private:
  // The member with `key`: none when absent or when the payload is not an object.
  Result<const boost::json::value*> member(std::string_view key, bool required) const;
  AppError missing_key(std::string_view key) const;
  AppError wrong_type(std::string_view key, const std::string& why) const;
  App& app_;
  CommandCall& call_;
};

using SyncBody = std::function<Result<CommandOutput>(CommandContext&)>;
using TaskBody = std::function<boost::asio::awaitable<Result<CommandOutput>>(CommandContext&)>;

struct CommandEntry {
  std::string name;
  SyncBody now;   // set for commands that run on the delivering thread
  TaskBody task;  // set for commands that run on the runtime
  // Tasks that take no input keep only the responder.
  bool no_input = false;
  // A task that is a request over a connection kept on the runtime's lane, and little else,
  // starts there: it writes its request and is resumed by the lane's reader where the answer
  // is read, instead of passing from the caller to a worker to the lane and back.
  bool on_lane = false;
};

class CommandTable {
 public:
  void add_now(std::string name, SyncBody body);
  void add_task(std::string name, TaskBody body, bool no_input = false);
  void add_lane_task(std::string name, TaskBody body);
  const CommandEntry* find(std::string_view name) const;
  std::size_t size() const { return entries_.size(); }
  std::vector<std::string> names() const;

 private:
  std::map<std::string, CommandEntry, std::less<>> entries_;
};

// Each area registers its commands once, at static-initialisation time, through
//   TESSORAY_COMMAND_AREA(area_name, register_fn);
using AreaRegistrar = void (*)(CommandTable&);
bool register_area(const char* name, AreaRegistrar fn);
// Fills a table with every registered area's commands.
void register_all_commands(CommandTable& table);
std::vector<std::string> registered_areas();

#define TESSORAY_CONCAT_INNER(a, b) a##b
#define TESSORAY_CONCAT(a, b) TESSORAY_CONCAT_INNER(a, b)
#define TESSORAY_COMMAND_AREA(name, fn) \
  [[maybe_unused]] static const bool TESSORAY_CONCAT(tessoray_area_, __LINE__) = ::tessoray::register_area(name, fn)

// Shorthand for reading an input inside a body: returns its failure from the body.
#define TRY_ASSIGN(var, expr)                                \
  auto TESSORAY_CONCAT(_r_, __LINE__) = (expr);              \
  if (!TESSORAY_CONCAT(_r_, __LINE__))                       \
    return std::unexpected(TESSORAY_CONCAT(_r_, __LINE__).error()); \
  auto var = std::move(*TESSORAY_CONCAT(_r_, __LINE__))
#define CO_TRY_ASSIGN(var, expr)                             \
  auto TESSORAY_CONCAT(_r_, __LINE__) = (expr);              \
  if (!TESSORAY_CONCAT(_r_, __LINE__))                       \
    co_return std::unexpected(TESSORAY_CONCAT(_r_, __LINE__).error()); \
  auto var = std::move(*TESSORAY_CONCAT(_r_, __LINE__))

// ---- argument types ------------------------------------------------------------------

namespace detail {
std::expected<std::uint64_t, std::string> to_unsigned(const boost::json::value& v, std::uint64_t max,
                                                      const char* what);
std::expected<std::int64_t, std::string> to_signed(const boost::json::value& v);
std::string kind_name(const boost::json::value& v);
}  // namespace detail

template <>
struct ArgDecoder<std::string> {
  static std::expected<std::string, std::string> decode(const boost::json::value& v) {
    if (!v.is_string()) return std::unexpected("expected a string, found " + detail::kind_name(v));
    return std::string(v.get_string());
  }
};
template <>
struct ArgDecoder<bool> {
  static std::expected<bool, std::string> decode(const boost::json::value& v) {
    if (!v.is_bool()) return std::unexpected("expected a boolean, found " + detail::kind_name(v));
    return v.get_bool();
  }
};
template <>
struct ArgDecoder<std::uint16_t> {  // port
  static std::expected<std::uint16_t, std::string> decode(const boost::json::value& v) {
    auto r = detail::to_unsigned(v, 65535, "an integer from 0 to 65535");
    if (!r) return std::unexpected(r.error());
    return static_cast<std::uint16_t>(*r);
  }
};
template <>
struct ArgDecoder<std::uint32_t> {  // width
  static std::expected<std::uint32_t, std::string> decode(const boost::json::value& v) {
    auto r = detail::to_unsigned(v, 4294967295ull, "an integer from 0 to 4294967295");
    if (!r) return std::unexpected(r.error());
    return static_cast<std::uint32_t>(*r);
  }
};
template <>
struct ArgDecoder<std::uint64_t> {  // count, request number
  static std::expected<std::uint64_t, std::string> decode(const boost::json::value& v) {
    return detail::to_unsigned(v, UINT64_MAX, "a non-negative integer");
  }
};
template <>
struct ArgDecoder<std::int64_t> {  // amount
  static std::expected<std::int64_t, std::string> decode(const boost::json::value& v) {
    return detail::to_signed(v);
  }
};
template <>
struct ArgDecoder<boost::json::value> {
  static std::expected<boost::json::value, std::string> decode(const boost::json::value& v) { return v; }
};
template <class T>
struct ArgDecoder<std::vector<T>> {
  static std::expected<std::vector<T>, std::string> decode(const boost::json::value& v) {
    if (!v.is_array()) return std::unexpected("expected an array, found " + detail::kind_name(v));
    std::vector<T> out;
    out.reserve(v.get_array().size());
    std::size_t i = 0;
    for (const auto& e : v.get_array()) {
      auto r = ArgDecoder<T>::decode(e);
      if (!r) return std::unexpected("item " + std::to_string(i) + ": " + r.error());
      out.push_back(std::move(*r));
      ++i;
    }
    return out;
  }
};
template <JsonRecord T>
struct ArgDecoder<T> {
  static std::expected<T, std::string> decode(const boost::json::value& v) {
    if (!v.is_object()) return std::unexpected("expected an object, found " + detail::kind_name(v));
    return T::from_json(v);
  }
};

}  // namespace tessoray
