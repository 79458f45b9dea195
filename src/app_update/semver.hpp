// Semantic versions (Semantic Versioning 2.0.0) as the update feed announces
// them: the strict grammar, and precedence with build metadata as a final
// tie-break.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_update {

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers
  std::vector<std::string> build;  // build-metadata identifiers

  // Strict grammar: three decimal numbers without leading zeros (each fitting
  // 64 bits), then optionally "-" and pre-release identifiers, then optionally
  // "+" and build identifiers; nothing before or after.
  static std::optional<SemVer> parse(std::string_view text);

  // "major.minor.patch[-pre][+build]".
  std::string to_string() const;
};

// Precedence: major, minor, patch, then pre-release (a release is above its
// pre-releases; identifiers pairwise, numeric ones by value and below
// alphanumeric ones, more identifiers above fewer), then build metadata
// (none lowest; identifiers pairwise, numeric ones by value then shorter
// text first, below alphanumeric ones; a shorter list lower).
std::strong_ordering compare(const SemVer& left, const SemVer& right);

// The feed's version text with leading "v" characters removed, parsed
// strictly.
std::optional<SemVer> parse_feed_version(std::string_view text);

}  // namespace app_update
