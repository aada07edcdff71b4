// The speech manager: who listens for phrases and who wants live captions, the two sessions
// that serve them, and the status the pages see. It keeps nothing on disk.
#pragma once
#include <boost/json/value.hpp>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devices/speech/session.hpp"

namespace tessoray::devices::speech {

// Keep letters, digits, white space and apostrophes, split at white space, join with single
// spaces, lower-case: the same rule for what plugins list and for what is heard.
std::string normalize_phrase(std::string_view text);

inline constexpr const char* kAppOwner = "tessoray";
inline constexpr const char* kAppOwnerName = "Live captions";

struct PhraseList {
  std::string name;
  std::vector<std::string> phrases;
};

// Starts a session: phrases, or captions when none.
using SessionStarter =
    std::function<std::expected<SpeechSession, std::string>(Sink sink, std::optional<std::vector<std::string>> phrases)>;

class SpeechManager : public std::enable_shared_from_this<SpeechManager> {
 public:
  // `language` gives the recogniser's language tag, or none when it can't be read.
  SpeechManager(SessionStarter starter, std::function<std::optional<std::string>()> language);

  std::expected<void, std::string> update_listening(const std::string& owner, const std::string& name, bool on);
  std::expected<void, std::string> set_phrases(const std::string& plugin, const std::string& name,
                                               std::vector<std::string> phrases);
  std::expected<void, std::string> listen_phrases();
  void forget_owner(const std::string& plugin);
  void stop_all();
  boost::json::value status_json();
  void notify_status();
  void handle_event(SpeechEvent e);
  // Installed once by the setup step; events before it are dropped.
  void set_listener(std::function<void(const SpeechEvent&)> listener);

 private:
  Sink sink();
  std::vector<std::string> union_locked() const;

  SessionStarter starter_;
  std::function<std::optional<std::string>()> language_;

  std::mutex mu_;  // the state
  std::optional<SpeechSession> phrase_session_;
  std::optional<SpeechSession> caption_session_;
  std::optional<std::string> error_;
  std::map<std::string, PhraseList> phrase_lists_;
  std::map<std::string, std::string> caption_owners_;

  // Starts of one kind run one at a time, so a late start can't overwrite a newer one.
  std::mutex phrase_start_mu_;
  std::mutex caption_start_mu_;

  std::mutex listener_mu_;
  std::shared_ptr<std::function<void(const SpeechEvent&)>> listener_;
};

}  // namespace tessoray::devices::speech
