// Reading the services' donations into tips, and the small texts the protocols send.
#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <string>

#include "devices/deck.hpp"
#include "devices/donations/donations.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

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

// No tip is larger than this: a bigger number (1e306, say) is a fault of the feed, not money.
constexpr double kLargestAmount = 1e9;
constexpr std::size_t kLongestAmountText = 32;

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// An amount written as text: digits with at most one decimal point, with commas either as
// the decimal mark ("5,00", "5,5": the only separator, followed by one or two digits) or
// between groups of three digits ("1,234.56"). No sign, exponent or other spelling is read.
std::optional<double> amount_text(std::string_view t) {
  while (!t.empty() && is_blank(t.front())) t.remove_prefix(1);
  while (!t.empty() && is_blank(t.back())) t.remove_suffix(1);
  if (t.empty() || t.size() > kLongestAmountText) return std::nullopt;
  std::string plain;
  auto comma = t.find(',');
  if (comma != std::string_view::npos && t.find(',', comma + 1) == std::string_view::npos &&
      t.find('.') == std::string_view::npos && t.size() - comma - 1 >= 1 && t.size() - comma - 1 <= 2) {
    plain = std::string(t.substr(0, comma)) + "." + std::string(t.substr(comma + 1));
  } else {
    auto point = t.find('.');
    auto whole = t.substr(0, point);
    // Grouped thousands: a first group of one to three digits, then ",ddd" groups.
    const bool grouped = whole.find(',') != std::string_view::npos;
    std::string digits;
    std::size_t at = 0;
    bool first = true;
    while (true) {
      auto next = whole.find(',', at);
      auto group = whole.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
      if (!all_digits(group) || (grouped && (first ? group.size() > 3 : group.size() != 3)))
        return std::nullopt;
      digits += group;
      first = false;
      if (next == std::string_view::npos) break;
      at = next + 1;
    }
    plain = digits;
    if (point != std::string_view::npos) {
      auto fraction = t.substr(point + 1);
      if (!all_digits(fraction)) return std::nullopt;
      plain += "." + std::string(fraction);
    }
  }
  auto dot = plain.find('.');
  if (!all_digits(std::string_view(plain).substr(0, dot)) ||
      (dot != std::string::npos && !all_digits(std::string_view(plain).substr(dot + 1))))
    return std::nullopt;
  double out = 0;
  auto [end, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), out, std::chars_format::fixed);
  if (ec != std::errc() || end != plain.data() + plain.size()) return std::nullopt;
  return out;
}

std::optional<double> number_of(const json::value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  if (v.is_double()) return v.get_double();
  auto* s = v.if_string();
  if (!s) return std::nullopt;
  return amount_text(std::string_view(s->data(), s->size()));
}

// The characters that change how the text around them is shown without showing themselves:
// the bidirectional controls (an U+202E turns "Ann" into what reads as a different name) and
// the zero-width ones (which make two names that look alike differ).
bool hidden_control(char32_t c) {
  return c == 0x061C || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

// A tipper's name as the streamer sees it: the common cleaning, without the hidden controls.
std::string shown_name(const json::string& raw) {
  // Valid UTF-8 first (and control characters gone), so the walk below reads whole characters.
  auto s = deck::clean_text(std::string_view(raw.data(), raw.size()), raw.size());
  std::string kept;
  for (std::size_t i = 0; i < s.size();) {
    const auto ch = util::decode_utf8_loose(s, i);
    if (!hidden_control(ch.value)) kept.append(s, i, ch.length);
    i += ch.length;
  }
  return deck::clean_text(kept, kNameChars);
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

std::string streamlabs_url(std::string_view base, std::string_view token) {
  std::string url(base);
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/socket.io/?token=";
  url += util::form_urlencode(token);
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
  // "-0" is a sign, not an amount.
  if (!v || !c || !std::isfinite(*v) || *v < 0 || std::signbit(*v) || *v > kLargestAmount) return nullptr;
  double cents = std::round(*v * 100.0);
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
  tip["name"] = name ? shown_name(*name) : std::string("Someone");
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
  tip["name"] = name ? shown_name(*name) : std::string("Someone");
  tip["amount"] = amount(member(donation, "amount"), member(donation, "currency"));
  tip["message"] = message ? deck::clean_text(*message, kMessageChars) : std::string();
  tip["ts"] = now_ms;
  return tip;
}

bool take_tip(DonationFeeds& feeds, Source s) {
  auto now = feeds.clock.now();
  std::lock_guard l(feeds.tips_mu);
  auto& w = feeds.tip_windows[static_cast<std::size_t>(s)];
  while (!w.passed.empty() && now - w.passed.front() >= kTipWindow) w.passed.pop_front();
  if (w.passed.size() < kMaxTipsPerWindow) {
    w.passed.push_back(now);
    w.told = false;
    return true;
  }
  if (!w.told)
    util::log("donations", std::string(source_name(s)) + " sent more than " + std::to_string(kMaxTipsPerWindow) +
                               " tips within " + std::to_string(kTipWindow.count()) + " s; the rest are left out");
  w.told = true;
  return false;
}

}  // namespace tessoray::devices::donations
