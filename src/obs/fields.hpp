// Readers of the members of OBS's answers and events: a missing or mistyped member reads as
// empty, false or zero.
#pragma once
#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessoray::obs::fields {
namespace json = boost::json;

// Returns a reference, into v itself or to one shared empty object, so v must outlive the result.
inline const json::object& obj(const json::value& v) {
  static const json::object kEmpty;
  return v.is_object() ? v.get_object() : kEmpty;
}
// An empty string counts as missing, so a caller that gets a value never has to test it for
// emptiness.
inline std::optional<std::string> text_member(const json::object& o, std::string_view k) {
  auto* v = o.if_contains(k);
  if (!v || !v->is_string() || v->get_string().empty()) return std::nullopt;
  return std::string(v->get_string());
}
inline bool flag(const json::object& o, std::string_view k) {
  auto* v = o.if_contains(k);
  return v && v->is_bool() && v->get_bool();
}
// Boost.JSON keeps whole numbers as integers, so all three kinds are tried; beyond 2^53 the double
// may round.
inline double number(const json::object& o, std::string_view k) {
  auto* v = o.if_contains(k);
  if (!v) return 0;
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  return 0;
}
// The negated test also turns NaN into 0. The limit rounds to 2^64 as a double, so whatever
// reaches the cast fits; 12.9 gives 12.
inline std::uint64_t unsigned_member(const json::object& o, std::string_view k) {
  double d = number(o, k);
  if (!(d > 0)) return 0;
  if (d >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(d);
}
// Cuts the fraction: "00:01:02.345" becomes "00:01:02".
inline std::optional<std::string> timecode(const json::object& o) {
  auto t = text_member(o, "outputTimecode");
  if (!t) return std::nullopt;
  auto dot = t->find('.');
  if (dot != std::string::npos) t->resize(dot);
  return t;
}

}  // namespace tessoray::obs::fields
