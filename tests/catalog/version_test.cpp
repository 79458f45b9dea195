/*
 * Checks the lenient version parser, the comparison that falls back to raw bytes when either text
 * does not parse, and the stable newest-first sort that must survive the inconsistent order this
 * fallback creates. show() renders a parse result canonically, or as "nothing", so each parse case
 * is one string comparison.
 */
#include "catalog/version.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {

std::string show(const std::optional<catalog::SemanticVersion>& v) {
  if (!v) return "nothing";
  std::string out = std::to_string(v->major) + "." + std::to_string(v->minor) + "." + std::to_string(v->patch);
  // Pre-release identifiers follow "-" and build identifiers follow "+", each joined by dots.
  for (std::size_t i = 0; i < v->pre_release.size(); ++i) out += (i ? "." : "-") + v->pre_release[i];
  for (std::size_t i = 0; i < v->build.size(); ++i) out += (i ? "." : "+") + v->build[i];
  return out;
}

TEST(ParseVersion, LenientReading) {
  // Surrounding whitespace, including non-ASCII spaces, and repeated leading v or V are dropped,
  // and missing parts become 0. Leading zeros, empty identifiers, a fourth part and a major above
  // 2^64−1 are rejected. An over-long numeric pre-release is kept.
  const std::pair<std::string, std::string> cases[] = {
      {"1.2.3", "1.2.3"},
      {" V1.2.3 ", "1.2.3"},
      {"\xE2\x80\x83\t1.2.3\xC2\xA0\n", "1.2.3"},  // em space, no-break space
      {"V2", "2.0.0"},
      {"vv1.4", "1.4.0"},
      {"1.2-beta.1", "1.2.0-beta.1"},
      {"1+build.5", "1.0.0+build.5"},
      {"1-2", "1.0.0-2"},
      {"1.2+b-1", "1.2.0+b-1"},
      {"2.0.0-rc.1+exp.7", "2.0.0-rc.1+exp.7"},
      {"1.0.0-x-y.0+001", "1.0.0-x-y.0+001"},
      {"18446744073709551615.0.0", "18446744073709551615.0.0"},
      {"1.0.0-99999999999999999999999", "1.0.0-99999999999999999999999"},
      {"1.2.3.4", "nothing"},
      {"1.02", "nothing"},
      {"01.2.3", "nothing"},
      {"1.0.0-01", "nothing"},
      {"1..2", "nothing"},
      {"1.", "nothing"},
      {"v", "nothing"},
      {"", "nothing"},
      {"1.2.x", "nothing"},
      {"latest", "nothing"},
      {"1.0.0 beta", "nothing"},
      {"1.2.3-", "nothing"},
      {"1.2.3+", "nothing"},
      {"1.2.3-a..b", "nothing"},
      {"1.2.3-a_b", "nothing"},
      {"18446744073709551616.0.0", "nothing"},  // does not fit in 64 bits
      {"x1.2.3", "nothing"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(show(catalog::parse_version(text)), expected) << text;
}

// Reduces an ordering to -1, 0 or 1 so the expected sign can be negated for the reversed check.
int sign(std::weak_ordering o) { return o < 0 ? -1 : o > 0 ? 1 : 0; }

TEST(CompareVersions, PrecedenceBuildMetadataAndByteFallback) {
  struct Case {
    const char* left;
    const char* right;
    int expected;
  };
  // Build metadata takes part: any build ranks above none, numbers rank below words and compare
  // numerically, and a prefix list ranks lower. If either side fails to parse, the raw texts
  // compare by unsigned bytes.
  const Case cases[] = {
      {"1.10", "1.9", 1},
      {"1.0.0-alpha", "1.0.0", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-2", "1.0.0-10", -1},
      {"1.0.0-99999999999999999999998", "1.0.0-99999999999999999999999", -1},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"1.2", "1.2.0", 0},
      {"V1.2", "1.2.0", 0},
      {"1.2.0+a", "1.2.0", 1},
      {"1.2.0+1", "1.2.0+01", -1},
      {"1.2.0+2", "1.2.0+10", -1},
      {"1.2.0+9", "1.2.0+a", -1},
      {"1.2.0+a", "1.2.0+a.1", -1},
      {"1.2.0+b", "1.2.0+a.1", 1},
      {"1.2.0-rc.1+z", "1.2.0", -1},  // pre-release decides before build
      {"1.10.0.1", "1.9", -1},        // bytes: the first does not parse
      {"custom", "2.0.0", 1},
      {"custom", "custom", 0},
      {" custom", "custom", -1},
      {"", "0", -1},
      {"abc", "ab", 1},
      {"\xC3\xA9", "z", 1},  // bytes compare unsigned
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sign(catalog::compare_versions(c.left, c.right)), c.expected) << c.left << " vs " << c.right;
    // The reversed pair must give the opposite sign.
    EXPECT_EQ(sign(catalog::compare_versions(c.right, c.left)), -c.expected) << c.right << " vs " << c.left;
  }
}

TEST(StableSortVersions, NewestFirstKeepingTiesInOrder) {
  // 1.5, 1.5.0 and V1.5 are equal, so they keep their input order, and 1.10.0 leads because parts
  // compare as numbers.
  std::vector<std::string> items = {"1.0.0", "1.5", "1.10.0", "1.5.0", "0.9", "V1.5"};
  catalog::stable_sort_versions(items, [](const std::string& a, const std::string& b) {
    return catalog::compare_versions(b, a) < 0;
  });
  EXPECT_EQ(items, (std::vector<std::string>{"1.10.0", "1.5", "1.5.0", "V1.5", "1.0.0", "0.9"}));
}

TEST(StableSortVersions, InconsistentOrderStillKeepsEveryItem) {
  // Parseable and unparseable texts mixed: the byte fallback makes cycles
  // (1.10.0.1 < 1.9 by bytes, 1.9 < 1.10 by precedence, 1.10 < 1.10.0.1 by bytes).
  const std::vector<std::string> pool = {"1.10.0.1", "1.9", "1.10", "custom", "2.0.0", "V1.5", "1.5.0", "",
                                         "latest",   "0.1", "1.0.0-rc.1", "1.0.0+b", "10", "9.x", " 3"};
  // The fixed seed makes the 200 random lists repeatable.
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> items;
    const std::size_t count = 1 + random() % 40;
    for (std::size_t i = 0; i < count; ++i) items.push_back(pool[random() % pool.size()]);
    std::vector<std::string> sorted = items;
    catalog::stable_sort_versions(sorted, [](const std::string& a, const std::string& b) {
      return catalog::compare_versions(b, a) < 0;
    });
    // Sorting input and output by plain text and comparing them proves the result is a
    // permutation, whatever order the sort produced.
    std::sort(items.begin(), items.end());
    std::vector<std::string> check = sorted;
    std::sort(check.begin(), check.end());
    EXPECT_EQ(check, items);
  }
}

}  // namespace
