#pragma once
// Semantic versions: parsing and ordering by precedence.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers, without the '-'
  std::vector<std::string> build;  // build metadata identifiers, without the '+'

  std::string text() const;
};

// Parses "MAJOR.MINOR.PATCH[-PRE][+BUILD]" strictly: no leading zeros in numbers or numeric
// pre-release identifiers, no empty identifiers, only [0-9A-Za-z-] in identifiers.
std::optional<SemVer> parse_semver(std::string_view text);

// Orders by precedence (major, minor, patch; a release ranks above its pre-releases; pre-release
// identifiers one by one), then lets the build metadata decide, compared the same way as
// pre-release identifiers, a version without build metadata first.
std::strong_ordering compare(const SemVer& a, const SemVer& b);

// Precedence only: build metadata is ignored, as semantic versioning prescribes.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);

inline std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  return compare(a, b);
}
inline bool operator==(const SemVer& a, const SemVer& b) {
  return compare(a, b) == 0;
}

}  // namespace quorvane
