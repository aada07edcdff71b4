// The chat item rules written once for any JSON tree: Boost.JSON values (pages, tests,
// the fallback reader) and simdjson's parsed documents (the chat answers). A view `V` is a
// small copyable handle that may be empty (absent) and offers:
//   explicit operator bool, is_object, is_array, is_string, is_bool, str, boolean,
//   member(key) (the last member of that name, empty when absent or not an object),
//   element(i) (empty when out of range or not an array), size() of an array,
//   each_element(f(V)) and each_member(f(string_view, V)), u64 / i64 / dbl (the number
//   when the value is of that kind).
// Both trees must give the same records for the same text; the fuzz target compares them.
#pragma once
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live/parse.hpp"
#include "live/records.hpp"

namespace tessoray::live::parse::rules {

// Plain-text helpers the rules share with the rest of the readers (parse.cpp).
void add_text(std::vector<ChatPart>& parts, std::string_view s);
void add_text(std::vector<ChatPart>& parts, std::string&& s);
std::size_t clean_run(std::string_view text, std::size_t budget, std::string& out);
std::optional<std::uint64_t> digits_value(std::string_view text);

inline bool is_index(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
         (t.size() == 1 || t[0] != '0');
}

// A JSON pointer of plain tokens: a token names a member of an object or an index of an array.
template <class V>
V at(V v, std::initializer_list<std::string_view> tokens) {
  for (auto t : tokens) {
    if (!v) return v;
    if (v.is_object()) {
      v = v.member(t);
    } else if (v.is_array() && is_index(t)) {
      std::size_t i = 0;
      std::from_chars(t.data(), t.data() + t.size(), i);
      v = v.element(i);
    } else {
      return V();
    }
  }
  return v;
}

template <class V>
V member(V v, std::string_view key) {
  return v ? v.member(key) : V();
}

// The members of the given names, each the last of its name, in one pass over `v` (all
// empty when `v` is no object): what a lookup per name gives, without a pass per name.
template <class V, std::size_t N>
std::array<V, N> members(V v, const std::string_view (&keys)[N]) {
  std::array<V, N> out{};
  if (!v || !v.is_object()) return out;
  v.each_member([&](std::string_view k, V value) {
    for (std::size_t i = 0; i < N; ++i)
      if (k == keys[i]) {
        out[i] = value;
        break;
      }
  });
  return out;
}

template <class V>
std::string text_of(V v) {
  if (!v) return {};
  if (v.is_string()) return std::string(v.str());
  if (!v.is_object()) return {};
  if (auto s = v.member("simpleText"); s && s.is_string()) return std::string(s.str());
  if (auto s = v.member("content"); s && s.is_string()) return std::string(s.str());
  if (auto r = v.member("runs"); r && r.is_array()) {
    std::string out;
    r.each_element([&](V e) {
      if (auto t = member(e, "text"); t && t.is_string()) out += t.str();
    });
    return out;
  }
  return {};
}

// The text of a value without a copy when it is one piece (a string, "simpleText" or
// "content"); none when it must be put together from runs or is no text.
template <class V>
std::optional<std::string_view> single_text(V v) {
  if (!v) return std::nullopt;
  if (v.is_string()) return v.str();
  if (!v.is_object()) return std::nullopt;
  if (auto s = v.member("simpleText"); s && s.is_string()) return s.str();
  if (auto s = v.member("content"); s && s.is_string()) return s.str();
  return std::nullopt;
}

template <class V>
std::string clean_text_of(V v, std::size_t max_chars) {
  if (auto t = single_text(v)) return clean_text(*t, max_chars);
  return clean_text(text_of(v), max_chars);
}

template <class V>
std::optional<std::uint64_t> number_value(V v) {
  if (!v) return std::nullopt;
  if (auto u = v.u64()) return u;
  if (auto i = v.i64()) {
    if (*i < 0) return std::nullopt;
    return static_cast<std::uint64_t>(*i);
  }
  if (auto d = v.dbl()) {
    if (!std::isfinite(*d) || *d < 0 || *d != std::floor(*d) || *d >= 18446744073709551616.0) return std::nullopt;
    return static_cast<std::uint64_t>(*d);
  }
  if (v.is_string()) return digits_value(v.str());
  return std::nullopt;
}

// Values written into a record that may hold an earlier one: strings keep their memory.
inline void put(std::optional<std::string>& o, std::string_view v) {
  if (o) o->assign(v);
  else o.emplace(v);
}
inline std::string& engaged(std::optional<std::string>& o) {
  if (!o) o.emplace();
  return *o;
}

// The last allowed picture of a list (pictures come smallest first), as the answer writes it.
template <class V>
std::optional<std::string_view> last_allowed_view(V list) {
  std::string_view urls[16];
  std::vector<std::string_view> more;
  std::size_t n = 0;
  list.each_element([&](V e) {
    if (auto u = member(e, "url"); u && u.is_string()) {
      if (n < std::size(urls)) urls[n++] = u.str();
      else more.push_back(u.str());
    }
  });
  for (auto it = more.rbegin(); it != more.rend(); ++it)
    if (image_url_allowed(*it)) return *it;
  for (std::size_t i = n; i-- > 0;)
    if (image_url_allowed(urls[i])) return urls[i];
  return std::nullopt;
}

template <class V>
std::optional<std::string_view> thumbnail_view(V v) {
  if (!v) return std::nullopt;
  V list;
  if (v.is_object()) {
    static constexpr std::string_view keys[] = {"thumbnails", "sources"};
    auto [t, s] = members(v, keys);
    if (t) {
      if (t.is_array()) list = t;
    } else if (s) {
      if (s.is_array()) list = s;
    }
  } else if (v.is_array()) {
    list = v;
  }
  if (!list) return std::nullopt;
  return last_allowed_view(list);
}

// The picture of `v` into `out` (none when it has no allowed one).
template <class V>
void thumbnail_url(V v, std::optional<std::string>& out) {
  if (auto u = thumbnail_view(v)) put_image_url(*u, engaged(out));
  else out.reset();
}

template <class V>
std::optional<std::string> thumbnail_url(V v) {
  std::optional<std::string> out;
  thumbnail_url(v, out);
  return out;
}

inline char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `s` read in lower case (ASCII letters only) holds `lower` at `at`, without a
// lower-case copy of `s`.
inline bool lower_ascii_at(std::string_view s, std::size_t at, std::string_view lower) {
  if (at > s.size() || s.size() - at < lower.size()) return false;
  for (std::size_t i = 0; i < lower.size(); ++i)
    if (lower_ascii(s[at + i]) != lower[i]) return false;
  return true;
}
inline bool lower_ascii_contains(std::string_view s, std::string_view lower) {
  for (std::size_t at = 0; at + lower.size() <= s.size(); ++at)
    if (lower_ascii_at(s, at, lower)) return true;
  return false;
}

// The members of a renderer the rules read, found in one pass over it (a name given twice
// counts with its last value, like every lookup here).
template <class V>
struct Fields {
  V id, timestampUsec, authorExternalChannelId, authorName, authorPhoto, authorBadges, message, purchaseAmountText,
      headerBackgroundColor, headerTextColor, moneyChipBackgroundColor, moneyChipTextColor, sticker,
      headerPrimaryText, headerSubtext, header, text, authorAvatar, giftImage, primaryText;

  explicit Fields(V r) {
    r.each_member([&](std::string_view k, V v) {
      // GCC 12 false positive (seen with -fsanitize=thread): it loses which member find() chose and
      // takes the copy for a write past the first one's document pointer.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
      if (V* slot = find(k)) *slot = v;
#pragma GCC diagnostic pop
    });
  }

 private:
  V* find(std::string_view k) {
    // By length first: one comparison of bytes at most for most names.
    switch (k.size()) {
      case 2: return k == "id" ? &id : nullptr;
      case 4: return k == "text" ? &text : nullptr;
      case 6: return k == "header" ? &header : nullptr;
      case 7: return k == "message" ? &message : k == "sticker" ? &sticker : nullptr;
      case 9: return k == "giftImage" ? &giftImage : nullptr;
      case 10: return k == "authorName" ? &authorName : nullptr;
      case 11: return k == "authorPhoto" ? &authorPhoto : k == "primaryText" ? &primaryText : nullptr;
      case 12: return k == "authorBadges" ? &authorBadges : k == "authorAvatar" ? &authorAvatar : nullptr;
      case 13: return k == "timestampUsec" ? &timestampUsec : k == "headerSubtext" ? &headerSubtext : nullptr;
      case 15: return k == "headerTextColor" ? &headerTextColor : nullptr;
      case 17: return k == "headerPrimaryText" ? &headerPrimaryText : nullptr;
      case 18:
        return k == "purchaseAmountText" ? &purchaseAmountText : k == "moneyChipTextColor" ? &moneyChipTextColor : nullptr;
      case 21: return k == "headerBackgroundColor" ? &headerBackgroundColor : nullptr;
      case 23: return k == "authorExternalChannelId" ? &authorExternalChannelId : nullptr;
      case 24: return k == "moneyChipBackgroundColor" ? &moneyChipBackgroundColor : nullptr;
      default: return nullptr;
    }
  }
};

// The author of a renderer into `a`, which may hold an earlier author.
template <class V>
void author(const Fields<V>& f, ChatAuthor& a) {
  if (auto id = f.authorExternalChannelId; id && id.is_string()) a.id.assign(id.str());
  else a.id.clear();
  if (auto t = single_text(f.authorName)) clean_text_into(a.name, *t, 100);
  else clean_text_into(a.name, text_of(f.authorName), 100);
  if (a.name.empty()) a.name = "Someone";
  if (f.authorPhoto) thumbnail_url(f.authorPhoto, a.avatar);
  else a.avatar.reset();
  a.owner = a.moderator = a.member = a.verified = false;
  if (auto badges = f.authorBadges; badges && badges.is_array()) {
    badges.each_element([&](V b) {
      auto br = member(b, "liveChatAuthorBadgeRenderer");
      if (!br || !br.is_object()) return;
      static constexpr std::string_view badge_keys[] = {"icon", "customThumbnail", "tooltip"};
      auto [icon_holder, thumb, tip] = members(br, badge_keys);
      if (auto icon = at(icon_holder, {"iconType"}); icon && icon.is_string()) {
        auto t = icon.str();
        if (t == "OWNER") return void(a.owner = true);
        if (t == "MODERATOR") return void(a.moderator = true);
        if (t == "VERIFIED") return void(a.verified = true);
      }
      if (!thumb) return;
      std::string_view tooltip = tip && tip.is_string() ? tip.str() : std::string_view();
      if (!lower_ascii_contains(tooltip, "member")) return;
      a.member = true;
      clean_text_into(engaged(a.memberLabel), tooltip, 60);
      thumbnail_url(thumb, a.memberBadge);
    });
  }
  if (!a.member) {
    a.memberLabel.reset();
    a.memberBadge.reset();
  }
}

template <class V>
ChatAuthor author(V r) {
  ChatAuthor a;
  author(Fields<V>(r), a);
  return a;
}

inline bool ascii_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The parts of a message being written over the parts an earlier message left: the first
// `n` are this message's, the others wait to be reused (their strings keep their memory).
class PartList {
 public:
  explicit PartList(std::vector<ChatPart>& v) : v_(v) {}
  bool empty() const { return n_ == 0; }
  ChatPart& back() { return v_[n_ - 1]; }
  ChatPart& add(bool emoji) {
    if (n_ == v_.size()) v_.emplace_back();
    auto& p = v_[n_++];
    p.emoji = emoji;
    p.text.clear();
    p.url.clear();
    p.label.clear();
    return p;
  }
  void pop() { --n_; }
  // Text joins the text part before it.
  void add_text(std::string_view s) {
    if (s.empty()) return;
    if (!empty() && !back().emoji) back().text += s;
    else add(false).text.assign(s);
  }
  // Trims the text at both ends, drops the text parts left empty and ends the list.
  void finish() {
    if (n_ && !v_[0].emoji) {
      auto& t = v_[0].text;
      std::size_t a = 0;
      while (a < t.size() && ascii_blank(t[a])) ++a;
      t.erase(0, a);
    }
    if (n_ && !back().emoji) {
      auto& t = back().text;
      while (!t.empty() && ascii_blank(t.back())) t.pop_back();
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n_; ++i) {
      if (!v_[i].emoji && v_[i].text.empty()) continue;
      if (kept != i) std::swap(v_[kept], v_[i]);
      ++kept;
    }
    v_.resize(kept);
  }

 private:
  std::vector<ChatPart>& v_;
  std::size_t n_ = 0;
};

// The parts of a message's runs into `out`, which may hold an earlier message's parts.
template <class V>
void message_runs(V message, std::vector<ChatPart>& out) {
  PartList parts(out);
  auto runs = member(message, "runs");
  if (!runs || !runs.is_array()) return parts.finish();
  out.reserve(std::min<std::size_t>(runs.size(), 16));  // a part per run at most
  std::size_t budget = 600;
  bool stop = false;
  runs.each_element([&](V run) {
    if (stop || budget == 0) return void(stop = true);
    if (!run.is_object()) return;
    static constexpr std::string_view run_keys[] = {"text", "emoji"};
    auto [t, emoji] = members(run, run_keys);
    if (t && t.is_string()) {
      // Cleaned straight into the text part it joins; a run that leaves nothing adds no part.
      bool fresh = parts.empty() || parts.back().emoji;
      if (fresh) parts.add(false);
      budget -= clean_run(t.str(), budget, parts.back().text);
      if (fresh && parts.back().text.empty()) parts.pop();
      return;
    }
    if (!emoji || !emoji.is_object()) return;
    static constexpr std::string_view emoji_keys[] = {"shortcuts", "image", "isCustomEmoji", "emojiId"};
    auto [sc, image, custom, eid] = members(emoji, emoji_keys);
    std::string_view label = "emoji";
    V first_shortcut = sc && sc.is_array() ? sc.element(0) : V();
    if (first_shortcut && first_shortcut.is_string())
      label = first_shortcut.str();
    else if (auto l = at(image, {"accessibility", "accessibilityData", "label"}); l && l.is_string())
      label = l.str();
    bool standard = !(custom && custom.is_bool() && custom.boolean()) && eid && eid.is_string() && !eid.str().empty() &&
                    eid.str().find('/') == std::string_view::npos;
    if (standard) {
      parts.add_text(eid.str());
    } else if (auto url = thumbnail_view(image)) {
      auto& p = parts.add(true);
      put_image_url(*url, p.url);
      clean_text_into(p.label, label, 40);
    } else {
      parts.add_text(clean_text(label, 40));
    }
    budget = budget >= 2 ? budget - 2 : 0;
  });
  parts.finish();
}

template <class V>
std::vector<ChatPart> message_runs(V message) {
  std::vector<ChatPart> parts;
  message_runs(message, parts);
  return parts;
}

template <class V>
std::optional<std::string> colour(V v) {
  auto n = number_value(v);
  if (!n) return std::nullopt;
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "#";
  for (int shift = 20; shift >= 0; shift -= 4) out.push_back(hex[(*n >> shift) & 0xF]);
  return out;
}

inline std::optional<std::string> nonempty(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}

template <class V>
std::optional<std::uint32_t> run_count(V runs) {
  if (!runs || !runs.is_array()) return std::nullopt;
  std::optional<std::uint32_t> found;
  runs.each_element([&](V r) {
    if (found) return;
    auto t = member(r, "text");
    if (!t || !t.is_string()) return;
    std::string s = trim(t.str());
    std::string_view d = s;
    if (d.starts_with('+')) d.remove_prefix(1);
    if (d.empty() || !std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; })) return;
    std::uint32_t out = 0;
    auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), out);
    if (ec == std::errc() && p == d.data() + d.size()) found = out;
  });
  return found;
}

template <class V>
void read_price(ChatMessage& m, const Fields<V>& f) {
  std::string price = text_of(f.purchaseAmountText);
  m.amount = currency(price);
  m.amountText = clean_text(price, 30);
}

// Reads one chat item into `m`, which may hold an earlier message: every member is written
// (strings keep their memory), so `m` ends as a message read into a fresh record would.
// False when the item yields no message (`m` then holds no message worth keeping).
template <class V>
bool read_item(V item, std::uint64_t arrival_ms, ChatMessage& m) {
  if (!item || !item.is_object()) return false;
  // The renderer is the member whose name comes first in byte order; of two members with
  // one name the later counts, as in any reader that keeps the last.
  std::string_view name;
  V first;
  bool any = false;
  item.each_member([&](std::string_view k, V v) {
    if (!any || k <= name) name = k, first = v, any = true;
  });
  if (!any || !first.is_object()) return false;
  Fields<V> f(first);
  if (!f.id || !f.id.is_string()) return false;
  m.id.assign(f.id.str());
  m.streamId.clear();
  auto ts = number_value(f.timestampUsec);
  m.ts = ts && *ts >= 1000 ? *ts / 1000 : arrival_ms;
  m.amountText.reset();
  m.amount.reset();
  m.color.reset();
  m.textColor.reset();
  m.headline.reset();
  m.image.reset();
  m.count.reset();
  if (name == "liveChatTextMessageRenderer") {
    m.kind = ChatKind::Text;
    message_runs(f.message, m.parts);
    if (m.parts.empty()) return false;
    author(f, m.author);
  } else if (name == "liveChatPaidMessageRenderer") {
    m.kind = ChatKind::SuperChat;
    author(f, m.author);
    message_runs(f.message, m.parts);
    read_price(m, f);
    m.color = colour(f.headerBackgroundColor);
    m.textColor = colour(f.headerTextColor);
  } else if (name == "liveChatPaidStickerRenderer") {
    m.kind = ChatKind::SuperSticker;
    author(f, m.author);
    m.parts.clear();
    read_price(m, f);
    m.color = colour(f.moneyChipBackgroundColor);
    m.textColor = colour(f.moneyChipTextColor);
    thumbnail_url(f.sticker, m.image);
  } else if (name == "liveChatMembershipItemRenderer") {
    author(f, m.author);
    message_runs(f.message, m.parts);
    std::string primary = text_of(f.headerPrimaryText);
    std::string sub = text_of(f.headerSubtext);
    m.kind = lower_ascii_at(primary, 0, "member for") ? ChatKind::Milestone : ChatKind::Member;
    m.headline = nonempty(clean_text(trim(primary).empty() ? sub : primary, 120));
  } else if (name == "liveChatSponsorshipsGiftPurchaseAnnouncementRenderer") {
    auto header = member(f.header, "liveChatSponsorshipsHeaderRenderer");
    if (!header || !header.is_object()) return false;
    m.kind = ChatKind::Gift;
    // The header's name, photo and badges stand for the renderer's own.
    Fields<V> h(header);
    Fields<V> who = f;
    if (h.authorName) who.authorName = h.authorName;
    if (h.authorPhoto) who.authorPhoto = h.authorPhoto;
    if (h.authorBadges) who.authorBadges = h.authorBadges;
    author(who, m.author);
    m.parts.clear();
    m.headline = nonempty(clean_text(text_of(h.primaryText), 160));
    m.count = run_count(member(h.primaryText, "runs"));
  } else if (name == "liveChatSponsorshipsGiftRedemptionAnnouncementRenderer") {
    m.kind = ChatKind::GiftReceived;
    author(f, m.author);
    m.parts.clear();
    m.headline = nonempty(clean_text(text_of(f.message), 160));
  } else if (name == "giftMessageViewModel") {
    m.kind = ChatKind::Jewel;
    m.ts = arrival_ms;
    m.parts.clear();
    auto& a = m.author;
    a.id.clear();
    clean_text_into(a.name, text_of(f.authorName), 100);
    if (a.name.empty()) a.name = "Someone";
    thumbnail_url(at(f.authorAvatar, {"avatarViewModel", "image"}), a.avatar);
    a.owner = a.moderator = a.member = a.verified = false;
    a.memberLabel.reset();
    a.memberBadge.reset();
    m.headline = nonempty(clean_text(text_of(f.text), 120));
    auto gi = f.giftImage;
    V list;
    if (gi && gi.is_array()) list = gi;
    else if (auto t = member(gi, "thumbnails"); t && t.is_array()) list = t;
    else if (auto s = member(gi, "sources"); s && s.is_array()) list = s;
    if (list) {
      list.each_element([&](V e) {
        if (m.image) return;
        if (auto u = member(e, "url"); u && u.is_string())
          if (image_url_allowed(u.str())) put_image_url(u.str(), engaged(m.image));
      });
    }
  } else {
    return false;
  }
  return true;
}

template <class V>
std::optional<ChatMessage> parse_item(V item, std::uint64_t arrival_ms) {
  ChatMessage m;
  if (!read_item(item, arrival_ms, m)) return std::nullopt;
  return m;
}

inline constexpr std::string_view kContinuationKinds[] = {"invalidationContinuationData", "timedContinuationData",
                                                          "reloadContinuationData"};

// Strings written over the ones a list held before, which keep their memory; `finish`
// drops the ones left over.
class StringList {
 public:
  explicit StringList(std::vector<std::string>& v) : v_(v) {}
  void add(std::string_view s) {
    if (n_ == v_.size()) v_.emplace_back(s);
    else v_[n_].assign(s);
    ++n_;
  }
  void finish() { v_.resize(n_); }

 private:
  std::vector<std::string>& v_;
  std::size_t n_ = 0;
};

// What one "liveChatContinuation" holds (the items, the removals and the next continuation)
// into `out`, which may hold an earlier answer: its records are written over, keeping their
// memory, and it ends as an answer read into a fresh one would.
template <class Answer, class V>
void read_chat_answer(V lcc, const std::string& video_id, std::uint64_t arrival, Answer& out) {
  auto& batch = out.batch;
  batch.videoId = video_id;
  batch.backlog = false;
  auto& ms = batch.messages;
  std::size_t n = 0;
  StringList removed_ids(batch.removedIds), removed_authors(batch.removedAuthors);
  if (auto actions = member(lcc, "actions"); actions && actions.is_array()) {
    ms.reserve(actions.size());
    static constexpr std::string_view action_keys[] = {"addChatItemAction", "replaceChatItemAction",
                                                       "removeChatItemAction", "removeChatItemByAuthorAction",
                                                       "markChatItemsByAuthorAsDeletedAction"};
    actions.each_element([&](V a) {
      auto [add, replace, remove, by_author, mark] = members(a, action_keys);
      V item = at(add, {"item"});
      if (!item) item = at(replace, {"replacementItem"});
      if (item) {
        // Read in place, into the next slot: a message is large, and most items give one.
        if (n == ms.size()) ms.emplace_back();
        if (read_item(item, arrival, ms[n])) ++n;
        return;
      }
      if (auto t = at(remove, {"targetItemId"}); t && t.is_string()) {
        removed_ids.add(t.str());
        return;
      }
      V au = at(by_author, {"externalChannelId"});
      if (!au) au = at(mark, {"externalChannelId"});
      if (au && au.is_string()) removed_authors.add(au.str());
    });
  }
  ms.resize(n);
  removed_ids.finish();
  removed_authors.finish();
  out.timed = false;
  out.timeout_ms.reset();
  bool found = false;
  if (auto c0 = at(lcc, {"continuations", "0"})) {
    for (auto kind : kContinuationKinds) {
      auto k = member(c0, kind);
      if (!k) continue;
      if (auto cc = member(k, "continuation"); cc && cc.is_string()) {
        put(out.next, cc.str());
        found = true;
        out.timeout_ms = number_value(member(k, "timeoutMs"));
        out.timed = kind == "timedContinuationData";
      }
      break;
    }
  }
  if (!found) out.next.reset();
}

template <class Answer, class V>
Answer read_chat_answer(V lcc, const std::string& video_id, std::uint64_t arrival) {
  Answer out;
  read_chat_answer(lcc, video_id, arrival, out);
  return out;
}

}  // namespace tessoray::live::parse::rules

#include <boost/json/value.hpp>

namespace tessoray::live::parse::rules {

// The view of a Boost.JSON value (whose objects already keep one member per name).
class BoostView {
 public:
  BoostView() = default;
  explicit BoostView(const boost::json::value* v) : v_(v) {}
  explicit operator bool() const { return v_ != nullptr; }
  bool is_object() const { return v_->is_object(); }
  bool is_array() const { return v_->is_array(); }
  bool is_string() const { return v_->is_string(); }
  bool is_bool() const { return v_->is_bool(); }
  std::string_view str() const { return v_->get_string(); }
  bool boolean() const { return v_->get_bool(); }
  BoostView member(std::string_view key) const {
    return BoostView(v_->is_object() ? v_->get_object().if_contains(key) : nullptr);
  }
  BoostView element(std::size_t i) const {
    if (!v_->is_array() || i >= v_->get_array().size()) return BoostView();
    return BoostView(&v_->get_array()[i]);
  }
  std::size_t size() const { return v_->is_array() ? v_->get_array().size() : 0; }
  template <class F>
  void each_element(F&& f) const {
    for (const auto& e : v_->get_array()) f(BoostView(&e));
  }
  template <class F>
  void each_member(F&& f) const {
    for (const auto& kv : v_->get_object()) f(std::string_view(kv.key()), BoostView(&kv.value()));
  }
  std::optional<std::uint64_t> u64() const {
    if (v_->is_uint64()) return v_->get_uint64();
    return std::nullopt;
  }
  std::optional<std::int64_t> i64() const {
    if (v_->is_int64()) return v_->get_int64();
    return std::nullopt;
  }
  std::optional<double> dbl() const {
    if (v_->is_double()) return v_->get_double();
    return std::nullopt;
  }

 private:
  const boost::json::value* v_ = nullptr;
};

}  // namespace tessoray::live::parse::rules
