// Where YouTube is. The origin requests go to and the picture hosts accepted from answers
// are read from the environment at start, so development and tests can point them at a
// local server; plain http is accepted only for loopback origins.
#pragma once
#include <string>
#include <vector>

namespace tessoray::live::hosts {

// The https origin of YouTube's main web host ("https://www.youtube.com"), or the
// TESSORAY_YOUTUBE_ORIGIN override.
const std::string& web_origin();
// The host of the main web host as users write it in links ("www.youtube.com").
inline constexpr const char* kMainHost = "www.youtube.com";
// Host names of the five picture domains (TESSORAY_YOUTUBE_IMAGE_HOSTS, comma separated,
// replaces them).
const std::vector<std::string>& picture_domains();
// The first label of YouTube's cookie-consent host.
inline constexpr const char* kConsentPrefix = "consent.";
inline constexpr const char* kConsentHost = "consent.youtube.com";
// The public video whose embed page carries the web client's key.
inline constexpr const char* kKeyVideo = "jNQXAC9IVRw";

// Validates an origin override: https, or http on a loopback host. Empty when refused.
std::string checked_origin(const std::string& text);

}  // namespace tessoray::live::hosts
