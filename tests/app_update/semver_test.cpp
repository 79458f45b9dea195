/*
 * Tests SemVer parsing, feed-version parsing and ordering: parse must accept exactly the strict
 * grammar and print each accepted text back unchanged, parse_feed_version strips leading lowercase
 * v's before parsing, and compare must order a ladder of versions just as their positions in the
 * list order them.
 */
#include "app_update/semver.hpp"

#include <gtest/gtest.h>

namespace {

using app_update::SemVer;

TEST(SemVer, StrictGrammar) {
  const char* good[] = {"0.0.0", "1.2.3", "10.20.30", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7",
                        "1.0.0-x.7.z.92", "1.0.0-x-y-z.--", "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85",
                        "1.0.0+21AF26D3----117B344092BD", "1.0.0+001", "18446744073709551615.0.0"};
  for (auto text : good) {
    auto v = SemVer::parse(text);
    ASSERT_TRUE(v) << text;
    // The round trip shows to_string keeps every part as written, including build metadata with
    // leading zeros such as "1.0.0+001".
    EXPECT_EQ(v->to_string(), text);
  }
  const char* bad[] = {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "v1.2.3", " 1.2.3", "1.2.3 ",
                       "1.2.3-", "1.2.3+", "1.2.3-01", "1.2.3-a..b", "1.2.3+a..b", "1.2.3-a_b", "1.2.-3",
                       "18446744073709551616.0.0", "1.2.3-é", "a.b.c"};
  // The rejected texts cover leading zeros in numbers and in numeric pre-release identifiers,
  // empty identifiers, blanks, a major number one above the 64-bit unsigned maximum, underscores
  // and non-ASCII letters.
  for (auto text : bad) EXPECT_EQ(SemVer::parse(text), std::nullopt) << text;
}

TEST(SemVer, FeedVersionDropsLeadingLowercaseV) {
  EXPECT_EQ(app_update::parse_feed_version("v0.6.0")->to_string(), "0.6.0");
  // Every leading lowercase v is dropped, not just one, so "vv0.6.0-rc.1" still parses; an
  // uppercase V stays and makes the text invalid.
  EXPECT_EQ(app_update::parse_feed_version("vv0.6.0-rc.1")->to_string(), "0.6.0-rc.1");
  EXPECT_EQ(app_update::parse_feed_version("V0.6.0"), std::nullopt);
  EXPECT_EQ(app_update::parse_feed_version("v0.6"), std::nullopt);
  EXPECT_EQ(app_update::parse_feed_version("v"), std::nullopt);
}

// The ladder puts build-metadata variants after the plain release and orders them too (1, 01, 2,
// 10, then a, a.1), so compare separates versions that differ only in build metadata.
TEST(SemVer, PrecedenceInAscendingOrder) {
  // Each version is lower than the next one.
  const char* ascending[] = {
      "0.5.0-beta.1", "0.5.0", "0.5.0+1", "0.5.0+01", "0.5.0+2", "0.5.0+10", "0.5.0+a", "0.5.0+a.1",
      "0.5.1-2", "0.5.1-10", "0.5.1-alpha", "0.5.1-alpha.1", "0.5.1-alpha.beta", "0.5.1-beta",
      "0.5.1-beta.2", "0.5.1-beta.11", "0.5.1-rc.1", "0.5.1", "0.6.0", "0.10.0", "1.0.0",
      "18446744073709551615.0.0",
  };
  for (std::size_t i = 0; i < std::size(ascending); ++i) {
    for (std::size_t j = 0; j < std::size(ascending); ++j) {
      auto a = SemVer::parse(ascending[i]), b = SemVer::parse(ascending[j]);
      ASSERT_TRUE(a && b);
      // Every pair is compared, each with itself included, so the diagonal checks equality and
      // each off-diagonal pair checks one direction; i <=> j is the expected answer.
      EXPECT_EQ(app_update::compare(*a, *b), i <=> j) << ascending[i] << " vs " << ascending[j];
    }
  }
}

}  // namespace
