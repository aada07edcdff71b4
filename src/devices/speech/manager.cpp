/*
 * Shares speech recognition among plugins and the app through at most one held phrase session and
 * one held caption session. Owners' wishes are recorded under mu_ first, and sessions are then
 * started or dropped to fit them. Starts run without mu_, so each one checks the wishes again
 * before its session is kept. Session events come back through the sink to handle_event, which
 * records errors, matches heard phrases to their owners and calls the listener.
 */
#include "devices/speech/manager.hpp"

#include <glib.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstdio>

namespace tessoray::devices::speech {
namespace json = boost::json;

// Brings text to the form phrases are compared in: letters, digits and apostrophes kept, other
// marks dropped, whitespace runs made one space, ends trimmed, lower case. "  Don't STOP, now! "
// becomes "don't stop now", while "re-start" becomes "restart" because the hyphen leaves no space.
// Text with nothing to keep gives an empty string.
std::string normalize_phrase(std::string_view text) {
  std::string kept;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    gunichar c = g_utf8_get_char_validated(p, end - p);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      ++p;  // a byte that isn't UTF-8 is no letter
      continue;
    }
    const char* next = g_utf8_next_char(p);
    if (g_unichar_isspace(c)) kept += ' ';
    else if (g_unichar_isalnum(c) || c == '\'') kept.append(p, next);
    p = next;
  }
  std::string joined;
  std::size_t i = 0;
  while (i < kept.size()) {
    while (i < kept.size() && kept[i] == ' ') ++i;
    std::size_t j = kept.find(' ', i);
    if (j == std::string::npos) j = kept.size();
    if (j > i) {
      if (!joined.empty()) joined += ' ';
      joined.append(kept, i, j - i);
    }
    i = j;
  }
  gchar* lower = g_utf8_strdown(joined.data(), static_cast<gssize>(joined.size()));
  std::string out(lower);
  g_free(lower);
  return out;
}

SpeechManager::SpeechManager(SessionStarter starter, std::function<std::optional<std::string>()> language)
    : starter_(std::move(starter)), language_(std::move(language)) {}

// The sink holds the manager weakly, so a session keeping it can't keep the manager alive, and an
// event arriving after the manager is gone is dropped. The manager must be owned by a shared_ptr
// for weak_from_this to work.
Sink SpeechManager::sink() {
  std::weak_ptr<SpeechManager> weak = weak_from_this();
  return [weak](SpeechEvent e) {
    if (auto m = weak.lock()) m->handle_event(std::move(e));
  };
}

// Call with mu_ held. Sorting and removing duplicates lets listen_phrases compare two unions
// directly: lists {"stop", "go"} and {"go"} give {"go", "stop"}.
std::vector<std::string> SpeechManager::union_locked() const {
  std::vector<std::string> all;
  for (const auto& [id, list] : phrase_lists_) all.insert(all.end(), list.phrases.begin(), list.phrases.end());
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  return all;
}

std::expected<void, std::string> SpeechManager::update_listening(const std::string& owner, const std::string& name,
                                                                 bool on) {
  {
    std::unique_lock l(mu_);
    if (on) caption_owners_[owner] = name;
    else caption_owners_.erase(owner);
    if (caption_owners_.empty()) {
      // A start still running sees no owners when it stores and lets its session go.
      caption_session_.reset();
      // status_json, reached through notify_status, takes mu_ itself, so the lock must go first.
      l.unlock();
      notify_status();
      return {};
    }
  }
  // One caption start at a time: a second caller finds the first one's session held.
  std::lock_guard start(caption_start_mu_);
  {
    std::unique_lock l(mu_);
    // Checked again because the owners may have left while this call waited for its turn. Turning
    // captions off for one owner while others remain also ends here when a session is held,
    // leaving it running.
    if (caption_owners_.empty() || caption_session_) {
      l.unlock();
      notify_status();
      return {};
    }
  }
  // No phrase list means a caption session. mu_ is free during this slow call, so status and
  // stop_all needn't wait for it.
  auto started = starter_(sink(), std::nullopt);
  if (!started) {
    {
      std::lock_guard l(mu_);
      error_ = started.error();
      caption_owners_.erase(owner);
    }
    notify_status();
    return std::unexpected(started.error());
  }
  {
    std::lock_guard l(mu_);
    // The owners may all have left while it started: then the new session goes at once.
    if (!caption_owners_.empty()) caption_session_ = std::move(*started);
  }
  notify_status();
  return {};
}

// Replaces the plugin's whole list; an empty one removes it. Phrases are stored as given but
// compared with normalised speech, so only those already in normalize_phrase's form can match.
std::expected<void, std::string> SpeechManager::set_phrases(const std::string& plugin, const std::string& name,
                                                            std::vector<std::string> phrases) {
  {
    std::lock_guard l(mu_);
    if (phrases.empty()) phrase_lists_.erase(plugin);
    else phrase_lists_[plugin] = PhraseList{name, std::move(phrases)};
  }
  return listen_phrases();
}

std::expected<void, std::string> SpeechManager::listen_phrases() {
  std::lock_guard start(phrase_start_mu_);
  for (;;) {
    std::vector<std::string> wanted;
    {
      std::lock_guard l(mu_);
      // The old session goes before the new one starts, so two phrase sessions are never held
      // together.
      phrase_session_.reset();
      wanted = union_locked();
    }
    if (wanted.empty()) {
      notify_status();
      return {};
    }
    auto started = starter_(sink(), wanted);
    if (!started) {
      {
        std::lock_guard l(mu_);
        error_ = started.error();
      }
      notify_status();
      return std::unexpected(started.error());
    }
    {
      std::lock_guard l(mu_);
      // Lists changed while it started (a plugin left, stop all): listen for what is wanted now.
      if (union_locked() == wanted) {
        phrase_session_ = std::move(*started);
        error_.reset();
      } else {
        continue;  // the new session is released on leaving this scope
      }
    }
    notify_status();
    return {};
  }
}

void SpeechManager::forget_owner(const std::string& plugin) {
  bool had_phrases = false, had_captions = false;
  {
    std::lock_guard l(mu_);
    had_phrases = phrase_lists_.erase(plugin) > 0;
    had_captions = caption_owners_.erase(plugin) > 0;
  }
  // The remaining lists get a fresh session, or none if they are empty. A failed start is still
  // kept in error_.
  if (had_phrases) (void)listen_phrases();
  if (had_captions) {
    {
      std::lock_guard l(mu_);
      if (caption_owners_.empty()) caption_session_.reset();
    }
    notify_status();
  }
}

// Doesn't wait for a start in progress: a caption start then finds no owners, and a phrase start
// finds its union changed, loops and ends with nothing wanted.
void SpeechManager::stop_all() {
  {
    std::lock_guard l(mu_);
    phrase_lists_.clear();
    caption_owners_.clear();
    phrase_session_.reset();
    caption_session_.reset();
  }
  notify_status();
}

json::value SpeechManager::status_json() {
  std::lock_guard l(mu_);
  std::vector<std::string> names;
  for (const auto& [id, list] : phrase_lists_) names.push_back(list.name);
  for (const auto& [id, name] : caption_owners_) names.push_back(name);
  // A plugin using both phrases and captions is listed once.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  json::array plugins;
  for (auto& n : names) plugins.emplace_back(n);
  json::object o;
  o["available"] = true;
  std::optional<std::string> lang = language_ ? language_() : std::nullopt;
  o["language"] = lang ? json::value(*lang) : json::value(nullptr);
  o["listening"] = phrase_session_.has_value() || caption_session_.has_value();
  o["captions"] = caption_session_.has_value();
  o["plugins"] = std::move(plugins);
  o["error"] = error_ ? json::value(*error_) : json::value(nullptr);
  return o;
}

void SpeechManager::set_listener(std::function<void(const SpeechEvent&)> listener) {
  std::lock_guard l(listener_mu_);
  listener_ = std::make_shared<std::function<void(const SpeechEvent&)>>(std::move(listener));
}

void SpeechManager::notify_status() {
  std::shared_ptr<std::function<void(const SpeechEvent&)>> listener;
  {
    std::lock_guard l(listener_mu_);
    // Copied under the lock and called outside it, so the listener may be replaced during a call
    // without being destroyed under it.
    listener = listener_;
  }
  if (!listener) return;
  (*listener)(SpeechEvent{Status{status_json()}});
}

void SpeechManager::handle_event(SpeechEvent e) {
  if (auto* err = std::get_if<Error>(&e)) {
    if (err->text) std::fprintf(stderr, "[speech] %s\n", err->text->c_str());
    {
      std::lock_guard l(mu_);
      // An error event without text clears the stored error.
      error_ = err->text;
    }
    notify_status();
    return;
  }
  if (auto* heard = std::get_if<Heard>(&e)) {
    heard->phrase = normalize_phrase(heard->phrase);
    heard->ids.clear();
    {
      std::lock_guard l(mu_);
      for (const auto& [id, list] : phrase_lists_)
        if (std::find(list.phrases.begin(), list.phrases.end(), heard->phrase) != list.phrases.end())
          heard->ids.push_back(id);
    }
    // Speech that no current list contains exactly is dropped, including a phrase whose list was
    // removed after it was heard.
    if (heard->ids.empty()) return;
  }
  std::shared_ptr<std::function<void(const SpeechEvent&)>> listener;
  {
    std::lock_guard l(listener_mu_);
    listener = listener_;
  }
  if (listener) (*listener)(e);
}

}  // namespace tessoray::devices::speech
