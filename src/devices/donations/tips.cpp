// Reading the services' donations into tips, and the small texts the protocols send.
#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <string>

#include "devices/deck.hpp"
#include "devices/donations/donations.hpp"

namespace tessoray::devices::donations {
namespace json = boost::json;

namespace {
constexpr std::size_t kIdChars = 80;
constexpr std::size_t kNameChars = 60;
constexpr std::size_t kMessageChars = 500;

const json::value* member(const json::value& v, std::string_view key) {
  auto* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}

const json::string* string_member(const json::value& v, std::string_view key) {
  auto* m = member(v, key);
  return m ? m->if_string() : nullptr;
}

std::string text(const json::string& s) { return std::string(s.data(), s.size()); }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::optional<double> number_of(const json::value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  if (v.is_double()) return v.get_double();
  auto* s = v.if_string();
  if (!s) return std::nullopt;
  std::string digits;
  for (char c : *s)
    if (c != ',') digits += c;
  if (digits.empty()) return std::nullopt;
  double out = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return out;
}

std::optional<std::string> currency_of(const json::value& v) {
  auto* s = v.if_string();
  if (!s) return std::nullopt;
  std::string_view t(s->data(), s->size());
  while (!t.empty() && is_blank(t.front())) t.remove_prefix(1);
  while (!t.empty() && is_blank(t.back())) t.remove_suffix(1);
  if (t.size() != 3) return std::nullopt;
  std::string out;
  for (char c : t) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') return std::nullopt;
    out += c;
  }
  return out;
}
}  // namespace

std::string form_encode(std::string_view in) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : in) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string streamlabs_url(std::string_view base, std::string_view token) {
  std::string url(base);
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/socket.io/?token=";
  url += form_encode(token);
  url += "&EIO=3&transport=websocket";
  return url;
}

std::string subscribe_message(std::string_view token, std::int64_t now_ms) {
  json::object data{{"topic", "channel.tips"}, {"token", token}, {"token_type", "jwt"}};
  json::object o{{"type", "subscribe"}, {"nonce", "tyx-" + std::to_string(now_ms)}, {"data", std::move(data)}};
  return json::serialize(o);
}

json::value amount(const json::value* value, const json::value* currency) {
  if (!value || !currency) return nullptr;
  auto v = number_of(*value);
  auto c = currency_of(*currency);
  if (!v || !c || !std::isfinite(*v) || *v < 0) return nullptr;
  double cents = std::round(*v * 100.0);
  // A value so large that its cents are no longer finite is no amount one can show.
  if (!std::isfinite(cents)) return nullptr;
  return json::object{{"value", cents / 100.0}, {"currency", *c}};
}

json::object streamlabs_tip(const json::value& item, const json::value& event, std::int64_t now_ms) {
  std::string id;
  auto* raw_id = member(item, "id");
  if (raw_id && raw_id->is_int64()) {
    id = std::to_string(raw_id->get_int64());
  } else if (raw_id && raw_id->is_string()) {
    id = text(raw_id->get_string());
  } else if (auto* e = string_member(event, "event_id")) {
    id = text(*e);
  } else {
    id = std::to_string(now_ms);
  }
  auto* name = string_member(item, "name");
  auto* message = string_member(item, "message");
  json::object tip;
  tip["source"] = "streamlabs";
  tip["id"] = deck::clean_text(id, kIdChars);
  tip["name"] = name ? deck::clean_text(*name, kNameChars) : std::string("Someone");
  tip["amount"] = amount(member(item, "amount"), member(item, "currency"));
  tip["message"] = message ? deck::clean_text(*message, kMessageChars) : std::string();
  tip["ts"] = now_ms;
  return tip;
}

json::object streamelements_tip(const json::value& data, std::int64_t now_ms) {
  std::string id = std::to_string(now_ms);
  for (auto key : {"_id", "id", "transactionId"}) {
    if (auto* s = string_member(data, key)) {
      id = text(*s);
      break;
    }
  }
  static const json::value kNone;
  auto* d = member(data, "donation");
  const json::value& donation = d ? *d : kNone;
  const json::string* name = nullptr;
  if (auto* user = member(donation, "user")) name = string_member(*user, "username");
  if (!name) name = string_member(donation, "name");
  if (!name) name = string_member(data, "username");
  auto* message = string_member(donation, "message");
  json::object tip;
  tip["source"] = "streamelements";
  tip["id"] = deck::clean_text(id, kIdChars);
  tip["name"] = name ? deck::clean_text(*name, kNameChars) : std::string("Someone");
  tip["amount"] = amount(member(donation, "amount"), member(donation, "currency"));
  tip["message"] = message ? deck::clean_text(*message, kMessageChars) : std::string();
  tip["ts"] = now_ms;
  return tip;
}

}  // namespace tessoray::devices::donations
