/*
 * Works out which video or channel a typed or pasted text names, or returns the sentence that
 * tells the user what is wrong. parse_live_link and parse_channel_input both trim the text and try
 * its bare form before they read it as a link through normalise_url, host_of and segments_of. Only
 * the form is judged and nothing is fetched, so an accepted id or handle may still name nothing
 * that exists.
 */
#include "live/input.hpp"

#include <glib.h>

#include <boost/url/parse.hpp>

#include "live/hosts.hpp"
#include "live/parse.hpp"
#include "util/text.hpp"

namespace tessoray::live::input {

// Empty text gives false, so callers need a length check of their own, as is_video_id has.
bool has_non_id_char(std::string_view s) {
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return true;
  return false;
}

bool is_video_id(std::string_view s) { return s.size() == 11 && !has_non_id_char(s); }

namespace {
// The limits count code points, not bytes: "é" is one although it takes two bytes in UTF-8.
// Letters and digits of other scripts pass through GLib's test, and 0xB7 is the middle dot.
bool name_chars(std::string_view s, std::size_t min, std::size_t max) {
  auto cps = util::scalars_of(s);
  if (cps.size() < min || cps.size() > max) return false;
  for (char32_t c : cps) {
    if (c == 0xFFFD) return false;
    if (c == '-' || c == '.' || c == '_' || c == 0xB7) continue;
    if (!g_unichar_isalnum(static_cast<gunichar>(c))) return false;
  }
  return true;
}
}  // namespace

// Expects the handle without its "@", which would be refused as a character; callers cut it off
// first.
bool is_handle(std::string_view s) { return name_chars(s, 3, 30); }
bool is_channel_name(std::string_view s) { return name_chars(s, 1, 100); }

std::optional<boost::urls::url> normalise_url(std::string_view text) {
  if (text.size() > 2048) return std::nullopt;
  for (char32_t c : util::scalars_of(text)) {
    if (util::is_control(c) || util::is_white_space(c)) return std::nullopt;
  }
  std::string s = text.find("://") != std::string_view::npos ? std::string(text) : "https://" + std::string(text);
  auto u = boost::urls::parse_absolute_uri(s);
  if (!u) return std::nullopt;
  if (u->scheme() != "https" && u->scheme() != "http") return std::nullopt;
  // Text before an "@" can look like the host, so a link with a user part is refused.
  if (u->has_userinfo()) return std::nullopt;
  // Makes an owning copy, because the parsed view points into s, which ends with this function.
  return boost::urls::url(*u);
}

// Lower-cases ASCII letters so that is_web_host and is_short_host can compare exactly.
std::string host_of(const boost::urls::url& u) {
  std::string h = u.host();
  for (auto& c : h)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return h;
}

// Splits before decoding, so "%2F" stays inside its segment. Empty segments are dropped:
// "/live//abc/" gives "live" and "abc".
std::vector<std::string> segments_of(const boost::urls::url& u) {
  std::vector<std::string> out;
  for (auto seg : boost::urls::url_view(u).encoded_segments()) {
    if (seg.empty()) continue;
    std::string decoded = seg.decode();
    out.push_back(util::repair_utf8_per_run(decoded));
  }
  return out;
}

// Compares whole names, so a longer host that merely starts or ends with one of these is refused.
bool is_web_host(std::string_view h) {
  return h == "youtube.com" || h == "www.youtube.com" || h == "m.youtube.com" || h == "music.youtube.com" ||
         h == "gaming.youtube.com" || h == "youtube-nocookie.com" || h == "www.youtube-nocookie.com";
}
bool is_short_host(std::string_view h) { return h == "youtu.be" || h == "www.youtu.be"; }

std::string link_message() {
  // GCC 12 false positive: the move out of the sum copies from the small-string buffer only for short texts.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
  return std::string("That doesn't look like a YouTube live stream link. Paste the address of the stream, like https://") +
         hosts::kMainHost + "/watch?v=\xE2\x80\xA6";
#pragma GCC diagnostic pop
}

std::expected<std::string, std::string> parse_live_link(std::string_view text) {
  std::string t = parse::trim(text);
  if (t.empty()) return std::unexpected(kEmptyLinkMessage);
  if (is_video_id(t)) return t;
  auto u = normalise_url(t);
  if (!u) return std::unexpected(link_message());
  std::string host = host_of(*u);
  auto segs = segments_of(*u);
  std::optional<std::string> candidate;
  if (is_short_host(host)) {
    if (!segs.empty()) candidate = segs[0];
  } else if (is_web_host(host)) {
    if (segs.empty()) return std::unexpected(link_message());
    const auto& first = segs[0];
    if (first == "watch" || first == "live_chat") {
      // The first "v" parameter decides. One without a value gives an empty candidate, which the
      // check at the end refuses.
      for (auto p : boost::urls::url_view(*u).params())
        if (p.key == "v") {
          candidate = p.has_value ? p.value : std::string();
          break;
        }
    } else if (first == "v" || first == "live" || first == "embed" || first == "shorts") {
      if (segs.size() > 1) candidate = segs[1];
    } else if (first == "c" || first == "channel" || first == "user" || first.starts_with("@")) {
      return std::unexpected(kChannelLinkMessage);
    }
  }
  // The one gate for candidates from all the link forms, so the branches above needn't check the
  // id themselves.
  if (candidate && is_video_id(*candidate)) return *candidate;
  return std::unexpected(link_message());
}

std::expected<ChannelRef, std::string> parse_channel_input(std::string_view text) {
  std::string t = parse::trim(text);
  if (t.empty()) return std::unexpected(kChannelEmpty);
  // Tried before the handle forms, so a text that fits both is taken as an id.
  if (parse::is_channel_id(t)) return ChannelRef{ChannelRef::Kind::Id, t, {}};
  if (t.starts_with('@')) {
    if (is_handle(std::string_view(t).substr(1))) return ChannelRef{ChannelRef::Kind::Handle, t.substr(1), {}};
    return std::unexpected(kChannelBad);
  }
  // A handle may hold a "." too, but without the "@" it marks the text as a link: "@some.name" is
  // a handle, while "some.name" is read as a host and refused.
  if (t.find_first_of("/.:") != std::string::npos) {
    auto u = normalise_url(t);
    if (!u || !is_web_host(host_of(*u))) return std::unexpected(kChannelBad);
    auto segs = segments_of(*u);
    if (segs.empty()) return std::unexpected(kChannelBad);
    const auto& first = segs[0];
    if (first == "channel") {
      if (segs.size() > 1 && parse::is_channel_id(segs[1])) return ChannelRef{ChannelRef::Kind::Id, segs[1], {}};
      return std::unexpected(kChannelBad);
    }
    // Further segments are ignored, so "/@name/live" still gives the handle "name".
    if (first.starts_with('@')) {
      auto h = first.substr(1);
      if (is_handle(h)) return ChannelRef{ChannelRef::Kind::Handle, h, {}};
      return std::unexpected(kChannelBad);
    }
    if (first == "c" || first == "user") {
      // Keeps which path form was used: "/c/Name" gives the value "Name" with the prefix "c".
      if (segs.size() > 1 && is_channel_name(segs[1])) return ChannelRef{ChannelRef::Kind::Legacy, segs[1], first};
      return std::unexpected(kChannelBad);
    }
    if (first == "watch" || first == "embed" || first == "shorts" || first == "live")
      return std::unexpected(kChannelVideo);
    return std::unexpected(kChannelBad);
  }
  if (is_handle(t)) return ChannelRef{ChannelRef::Kind::Handle, t, {}};
  return std::unexpected(kChannelBad);
}

}  // namespace tessoray::live::input
