// The books as text: the live files' compact text, the cleared copies' pretty text and the
// records as values.
#include "points/book_write.hpp"

#include <boost/json.hpp>
#include <cstdio>

#include "util/json.hpp"

namespace tessoray::points {
namespace json = boost::json;

namespace {

// Appends `s` as a quoted JSON string. The loop takes unsigned bytes so that UTF-8 bytes of 0x80
// and up reach the plain copy; as negative chars they would pass the `< 0x20` test.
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

// Appends the key and its object with no comma before or after; callers place the separators. The
// member names are literals in byte order, so a new field has to be slotted in where its name
// sorts, as `member` comes before `messages` and `messages` before `moderator`.
void put_viewer(std::string& out, const std::string& key, const Viewer& v) {
  put_escaped(out, key);
  out += ":{\"avatar\":";
  // The avatar is written even when absent, as null, which the reader accepts as no avatar.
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

// Writes the member name as well as the object, so the caller adds only the comma and the
// enclosing braces.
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

std::string viewers_text(const ViewersFile& f) {
  std::string out;
  // A guess of 200 bytes a viewer to spare regrowth; longer records still fit, as the string
  // grows.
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
  // `accounts` sorts before `rules`, so the root keeps byte order too.
  out += "},";
  put_rules(out, f.rules);
  out += '}';
  return out;
}

// The order of these assignments is the order in the pretty text, since that is written with
// AsBuilt; it follows the struct, not the byte order of the live file.
json::value viewer_json(const Viewer& v) {
  json::object o;
  o["id"] = v.id;
  o["name"] = v.name;
  // Both branches are made json::value so that the conditional has one type.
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

// Unlike viewers_text, this builds the whole tree in memory before writing, so a second copy of
// the book exists for the time of the call.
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
}  // namespace tessoray::points
