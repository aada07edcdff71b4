// This PC's recogniser (PocketSphinx and the sound server's default recording source), for
// those who build one with other files or another source than the app's.
#pragma once
#include <filesystem>
#include <memory>
#include <string>

#include "devices/speech/session.hpp"

namespace tessoray::devices::speech {

struct PocketSphinxOptions {
  // The folder holding en-us/ (acoustic model, dictionary, language model).
  std::filesystem::path model_dir;
  // The recording source by name; empty: the server's default.
  std::string source;
};

// Where the installed model lives.
std::filesystem::path default_model_dir();
std::unique_ptr<Recogniser> make_pocketsphinx(PocketSphinxOptions o);

// A heard phrase's confidence from its posterior: high from 0.9, medium from 0.5, else low.
inline constexpr double kHighPosterior = 0.9;
inline constexpr double kMediumPosterior = 0.5;
// The keyphrase detection threshold for a phrase of `words` words.
std::string threshold(std::size_t words);

}  // namespace tessoray::devices::speech
