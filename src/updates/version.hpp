// Versions in Semantic Versioning form and the rule that decides whether a build the feed
// names is offered to the running one.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessoray::updater {

struct Version {
  unsigned long long major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers
  std::vector<std::string> build;  // build metadata identifiers

  // Strict form: no leading zeros in numbers, no empty identifiers, nothing around it.
  static std::optional<Version> parse(std::string_view text);
};

// Precedence (major, minor, patch, then pre-release identifiers, a release above its
// pre-releases), with build metadata compared last as a tie-break (none below some).
int compare(const Version& a, const Version& b);

// Offered when the offered version is greater, or when the running one is a pre-release
// and the offered one is a release (so a beta build can go back to the stable channel).
// A text that is not a version is never offered.
bool should_offer(std::string_view running, std::string_view offered);

}  // namespace tessoray::updater
