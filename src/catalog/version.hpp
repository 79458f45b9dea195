// Version texts as people write them (1.2, V2.0.1, 1.3-beta), read as
// semantic versions and ordered.
//
// `parse_version` trims white space, drops every leading "v"/"V" and reads
// the rest as a Semantic Versioning 2.0.0 version; failing that, it pads a
// core of one or two numbers with ".0" (1.2-beta.1 reads as 1.2.0-beta.1).
// `compare_versions` orders two texts by semantic-version precedence with
// build metadata as the last key; when either text does not parse, the two
// texts are compared byte by byte instead. Mixing the two rules can make the
// order inconsistent (A < B < C < A), so lists are sorted with
// `stable_sort_versions`, which finishes and keeps every item whatever the
// comparison says.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace catalog {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::vector<std::string> build;

  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// The strict Semantic Versioning 2.0.0 grammar, nothing before or after.
std::optional<SemanticVersion> parse_strict_version(std::string_view text);
// The lenient reading described above.
std::optional<SemanticVersion> parse_version(std::string_view text);

// Precedence of two parsed versions, build metadata last.
std::weak_ordering compare_semantic(const SemanticVersion& left, const SemanticVersion& right);
// Order of two version texts; total, never fails.
std::weak_ordering compare_versions(std::string_view left, std::string_view right);

// Stable merge sort by `before(a, b)` ("a goes first"). Safe with an
// inconsistent comparison: it always finishes and returns every item once.
template <class T, class Before>
void stable_sort_versions(std::vector<T>& items, Before before) {
  if (items.size() < 2) return;
  std::vector<T> scratch;
  scratch.reserve(items.size());
  for (std::size_t width = 1; width < items.size(); width *= 2) {
    scratch.clear();
    for (std::size_t lo = 0; lo < items.size(); lo += 2 * width) {
      const std::size_t mid = std::min(lo + width, items.size());
      const std::size_t hi = std::min(lo + 2 * width, items.size());
      std::size_t a = lo, b = mid;
      while (a < mid && b < hi) {
        // Take from the right run only when it strictly goes first.
        if (before(items[b], items[a])) scratch.push_back(std::move(items[b++]));
        else scratch.push_back(std::move(items[a++]));
      }
      while (a < mid) scratch.push_back(std::move(items[a++]));
      while (b < hi) scratch.push_back(std::move(items[b++]));
    }
    items.swap(scratch);
  }
}

}  // namespace catalog
