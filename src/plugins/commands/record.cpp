/*
 * Writes plugin records as JSON text by appending to one string, without building a JSON tree
 * first. plugin_listing_json and plugin_info_answer each start a buffer and pass it to
 * plugin_info_json, which hands nested parts to smaller writers and finishes with source_json. The
 * writers only append, so calls must come in the final order of the members, and a comma left out
 * or doubled breaks the whole answer. Texts from the records go through write_text, which escapes
 * them, and doubles through write_number. only_from stands apart: it checks which window sent a
 * command.
 */
#include "plugins/commands/record.hpp"

#include <charconv>
#include <cmath>

#include "plugins/manager/scaffold.hpp"
#include "util/text.hpp"

namespace tessoray::plugins::commands {

namespace {

// The key is copied without escaping, so it must be a fixed name with no quotes, backslashes or
// control characters.
void write_key(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

// An absent text becomes null, while a present but empty one becomes "".
void write_opt_text(std::string& out, const std::optional<std::string>& s) {
  if (s) write_text(out, *s);
  else out += "null";
}

// The largest 64-bit value has 20 digits, so 24 bytes always suffice and the result's error code
// needs no check.
void write_uint(std::string& out, std::uint64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

// The lowest value takes 20 characters with its minus sign, so the same buffer size is enough.
void write_int(std::string& out, std::int64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void write_bool(std::string& out, bool b) { out += b ? "true" : "false"; }

template <class List>
void write_texts(std::string& out, const List& list) {
  out += '[';
  bool first = true;
  for (auto& s : list) {
    if (!first) out += ',';
    first = false;
    write_text(out, s);
  }
  out += ']';
}

void write_stats(std::string& out, const RunStats& st) {
  out += "{\"events\":";
  write_uint(out, st.events);
  out += ",\"callbacks\":";
  write_uint(out, st.callbacks);
  out += ",\"errors\":";
  write_uint(out, st.errors);
  out += ",\"totalMs\":";
  write_number(out, st.total_ms);
  out += ",\"maxMs\":";
  write_number(out, st.max_ms);
  out += ",\"lastMs\":";
  write_number(out, st.last_ms);
  out += ",\"middlewareIn\":";
  write_uint(out, st.middleware_in);
  out += ",\"blocked\":";
  write_uint(out, st.blocked);
  out += ",\"modified\":";
  write_uint(out, st.modified);
  out += ",\"apiCalls\":{";
  bool first = true;
  for (auto& [name, n] : st.api_calls) {
    // Logging calls are left out of the counts. The test must come before the comma is written:
    // with log.info first and http.get second, `first` is still true at http.get and the object
    // starts without a stray comma.
    if (name.starts_with("log.")) continue;
    if (!first) out += ',';
    first = false;
    write_text(out, name);
    out += ':';
    write_uint(out, n);
  }
  out += "},\"memory\":";
  write_uint(out, st.memory);
  out += ",\"startedAt\":";
  write_uint(out, st.started_at);
  // The member is left out entirely when there are no metrics, so a reader must expect it to be
  // absent, not empty.
  if (!st.metrics.empty()) {
    out += ",\"metrics\":{";
    first = true;
    for (auto& [name, samples] : st.metrics) {
      if (!first) out += ',';
      first = false;
      write_text(out, name);
      out += ":[";
      bool first_sample = true;
      for (auto& [at, value] : samples) {
        if (!first_sample) out += ',';
        first_sample = false;
        // Each sample is a pair of time and value, so 1000 and 2.5 give [1000,2.5].
        out += '[';
        write_int(out, at);
        out += ',';
        write_number(out, value);
        out += ']';
      }
      out += ']';
    }
    out += '}';
  }
  out += '}';
}

void write_usage(std::string& out, const manager::PluginUsage& u) {
  out += "{\"subscriptions\":";
  write_texts(out, u.subscriptions);
  out += ",\"middleware\":";
  write_uint(out, u.middleware);
  out += ",\"timers\":";
  write_uint(out, u.timers);
  out += ",\"windows\":";
  write_texts(out, u.windows);
  out += ",\"panels\":";
  write_texts(out, u.panels);
  out += ",\"hasSettings\":";
  write_bool(out, u.has_settings);
  out += ",\"httpPending\":";
  write_uint(out, u.http_pending);
  out += '}';
}

}  // namespace

void write_number(std::string& out, double d) {
  // This has to come first: JSON has no infinity or NaN, and "inf" holds neither "." nor "e", so
  // it would otherwise leave as "inf.0".
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  out += s;
  // to_chars writes 12.0 as "12", which becomes "12.0" here. 0.5 already has its point, and 1e+30
  // has an exponent, where adding ".0" would spoil the number.
  if (s.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void write_text(std::string& out, std::string_view s) {
  // Most texts (ids, names, paths) need no escape at all: copied in one piece.
  bool plain = true;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up need no escape as such, but they may be broken UTF-8, so they go the
    // slower way where that is checked.
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) {
      plain = false;
      break;
    }
  }
  if (plain) {
    out += '"';
    out += s;
    out += '"';
  } else if (util::is_utf8(s)) {
    scaffold::write_json_string(s, out);
  } else {
    scaffold::write_json_string(util::repair_utf8_per_byte(s), out);
  }
}

// Writes no comma before or after itself; the caller has to place it.
void source_json(std::string& out, const std::optional<manager::InstalledFrom>& source) {
  write_key(out, "source");
  if (!source) {
    out += "null";
    return;
  }
  out += "{\"listingId\":";
  write_text(out, source->listing_id);
  out += ",\"version\":";
  write_text(out, source->version);
  out += ",\"publisher\":";
  write_text(out, source->publisher);
  out += ",\"verified\":";
  write_bool(out, source->verified);
  out += ",\"installedAt\":";
  write_uint(out, source->installed_at);
  out += '}';
}

void plugin_info_json(const manager::PluginInfo& p, std::string& out) {
  out += "{\"id\":";
  write_text(out, p.id);
  out += ",\"name\":";
  write_text(out, p.name);
  out += ",\"version\":";
  write_text(out, p.version);
  out += ",\"author\":";
  write_opt_text(out, p.author);
  out += ",\"description\":";
  write_opt_text(out, p.description);
  out += ",\"homepage\":";
  write_opt_text(out, p.homepage);
  out += ",\"dir\":";
  write_text(out, p.dir);
  out += ",\"main\":";
  write_text(out, p.main);
  out += ",\"enabled\":";
  write_bool(out, p.enabled);
  out += ",\"status\":";
  write_text(out, p.status);
  out += ",\"error\":";
  write_opt_text(out, p.error);
  out += ",\"permissions\":[";
  bool first = true;
  for (auto& r : p.permissions) {
    if (!first) out += ',';
    first = false;
    out += "{\"id\":";
    write_text(out, r.id);
    out += ",\"title\":";
    write_text(out, r.title);
    out += ",\"description\":";
    write_text(out, r.description);
    out += ",\"sensitive\":";
    write_bool(out, r.sensitive);
    out += ",\"granted\":";
    write_bool(out, r.granted);
    out += ",\"optional\":";
    write_bool(out, r.optional);
    out += '}';
  }
  out += "],\"stats\":";
  write_stats(out, p.stats);
  out += ",\"usage\":";
  write_usage(out, p.usage);
  out += ",\"loadedAt\":";
  if (p.loaded_at) write_int(out, *p.loaded_at);
  else out += "null";
  out += ",\"files\":[";
  first = true;
  for (auto& f : p.files) {
    if (!first) out += ',';
    first = false;
    out += "{\"path\":";
    write_text(out, f.path);
    out += ",\"size\":";
    write_uint(out, f.size);
    out += '}';
  }
  // The comma is for "source", which source_json writes without one.
  out += "],";
  source_json(out, p.source);
  out += '}';
}

std::string plugin_listing_json(const manager::PluginList& list) {
  std::string out;
  // A rough guess to save regrowing, 6400 bytes for three plugins; a longer answer still fits, as
  // the string grows.
  out.reserve(256 + list.plugins.size() * 2048);
  out += "{\"plugins\":[";
  bool first = true;
  for (auto& p : list.plugins) {
    if (!first) out += ',';
    first = false;
    plugin_info_json(p, out);
  }
  out += "],\"broken\":[";
  first = true;
  for (auto& b : list.broken) {
    if (!first) out += ',';
    first = false;
    out += "{\"dir\":";
    write_text(out, b.dir);
    out += ",\"folder\":";
    write_text(out, b.folder);
    out += ",\"error\":";
    write_text(out, b.error);
    out += '}';
  }
  out += "],\"dir\":";
  write_text(out, list.folder);
  out += ",\"sdkVersion\":1}";
  return out;
}

CommandOutput plugin_info_answer(manager::PluginInfo info) {
  std::string out;
  out.reserve(128);
  plugin_info_json(info, out);
  return CommandOutput::json_text(std::move(out));
}

// The label must match one of the names exactly, and an empty list refuses every window.
Result<void> only_from(CommandContext& c, std::initializer_list<std::string_view> windows) {
  for (auto w : windows)
    if (c.call().window == w) return {};
  return std::unexpected(AppError::message("Command " + c.name() + " not allowed by ACL"));
}

}  // namespace tessoray::plugins::commands
