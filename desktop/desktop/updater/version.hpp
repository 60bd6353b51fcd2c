#pragma once
// Semantic versions as releases are numbered (major.minor.patch, then an
// optional pre-release after "-" and build metadata after "+"), ordered by
// semantic versioning's precedence: build metadata plays no part, and a
// pre-release comes before its release.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop::updater {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // the dot-separated identifiers
  std::string build;             // kept for printing only

  // The text as semantic versioning prints it.
  std::string text() const;
};

// The version a text spells, none for anything else (a leading "v", blanks,
// leading zeros in a number, empty identifiers, a number past 64 bits, more
// than 256 bytes).
std::optional<Version> parse_version(std::string_view text);

// Precedence: negative, zero or positive.
std::strong_ordering compare(const Version& a, const Version& b);
inline bool newer(const Version& candidate, const Version& current) {
  return compare(candidate, current) > 0;
}

}  // namespace desktop::updater
