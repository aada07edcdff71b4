// Where OBS is and whether to connect at start (obs.json), and OBS's password (the
// credential store, never a file).
#pragma once
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "core/appdata.hpp"

namespace tessoray::obs {

struct ObsSettings {
  std::string host = "127.0.0.1";
  std::uint16_t port = 4455;
  bool autoConnect = false;
  static ObsSettings default_settings() { return {}; }
  bool operator==(const ObsSettings&) const = default;
};

// The strict reading of obs.json's text: any fault gives the defaults whole.
ObsSettings parse_obs_settings(std::string_view text);
// The indented text written to obs.json (no line break at the end).
std::string obs_settings_text(const ObsSettings& s);

class ObsStore {
 public:
  virtual ~ObsStore() = default;
  virtual ObsSettings read_obs_settings() = 0;
  // Replaces obs.json whole; the failure is returned so that callers can say so.
  virtual Status write_obs_settings(const ObsSettings& s) = 0;
  virtual std::optional<std::string> read_password() = 0;
  // None or empty deletes the stored password.
  virtual void save_password(const std::optional<std::string>& password) = 0;
};

inline constexpr const char* kPasswordUser = "obs-password";

// obs.json in a folder and the credential "obs-password". Saves are serialised, so two
// saves at the same moment never share the temporary file.
class FileObsStore final : public ObsStore {
 public:
  explicit FileObsStore(std::filesystem::path obs_json) : path_(std::move(obs_json)) {}
  ObsSettings read_obs_settings() override;
  Status write_obs_settings(const ObsSettings& s) override;
  std::optional<std::string> read_password() override;
  void save_password(const std::optional<std::string>& password) override;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::mutex save_mu_;
};

}  // namespace tessoray::obs
