/*
 * Checks the text helpers in base. These cover strict UTF-8 validation, lossy decoding that puts a
 * replacement mark in place of bad bytes, and lower-casing and trimming by Unicode rules whatever
 * the process locale is. They also cover counting and cutting text by scalar values, and writing a
 * byte count in the largest unit it fits exactly. Each test walks a table of inputs and expected
 * results, and prints the input when a case fails.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>
#include <unicode/uloc.h>

#include <clocale>

namespace {

// Overlong forms, surrogates, values above U+10FFFF, sequences cut short and stray bytes must all
// be rejected, while the empty string counts as valid.
TEST(Utf8, ValidatesStrictly) {
  const std::pair<const char*, bool> cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},  // é € 😀
      {"\xF4\x8F\xBF\xBF", true},                      // U+10FFFF
      {"\xC0\xAF", false},                             // overlong
      {"\xE0\x80\xAF", false},                         // overlong
      {"\xED\xA0\x80", false},                         // surrogate
      {"\xF4\x90\x80\x80", false},                     // above U+10FFFF
      {"\xC3", false},                                 // cut short
      {"\x80", false},                                 // stray continuation
      {"\xFF", false},
  };
  for (auto [bytes, valid] : cases) EXPECT_EQ(base::is_valid_utf8(bytes), valid) << bytes;
}

// One mark stands for each maximal ill-formed subpart. A well-begun sequence that is only cut
// short gives a single mark, even when a plain character follows it. A surrogate sequence breaks
// at its second byte, so each of its three bytes gives a mark of its own. Two stray continuation
// bytes give two marks.
TEST(Utf8, LossyDecodingReplacesEachMaximalBadSubpart) {
  const std::pair<const char*, const char*> cases[] = {
      {"ok \xC3\xA9", "ok \xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                          // one truncated sequence, one mark
      {"\xE2\x82" "A", "\xEF\xBF\xBD" "A"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three marks
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {"\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(base::from_utf8_lossy(in), out) << in;
}

TEST(Text, LowerCasesFullyWithTheRootLocaleWhateverTheProcessLocale) {
  // A Turkish default locale (C library or ICU) must not change the result.
  std::setlocale(LC_ALL, "tr_TR.UTF-8");
  UErrorCode status = U_ZERO_ERROR;
  uloc_setDefault("tr_TR", &status);
  ASSERT_TRUE(U_SUCCESS(status));
  const std::pair<const char*, const char*> cases[] = {
      {"Checksum MISMATCH", "checksum mismatch"},
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},   // İ -> i + combining dot above
      {"IDIOT", "idiot"},
      {"\xCE\x91\xCE\xA3", "\xCE\xB1\xCF\x82"},  // ΑΣ -> ας (final sigma)
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},  // ÉTÉ
      {"", ""},
  };
  for (auto [in, out] : cases) EXPECT_EQ(base::to_lower(in), out) << in;
  // Once the defaults are restored, the last check shows that invalid bytes are decoded lossily
  // before lower-casing.
  std::setlocale(LC_ALL, "C");
  uloc_setDefault("en_US", &status);
  EXPECT_EQ(base::to_lower("A\xFF"), "a\xEF\xBF\xBD");
}

// Trimming follows the Unicode White_Space property, so vertical tab, form feed, NEL and the line
// separator are removed. The zero-width space lacks the property, so it stays.
TEST(Text, TrimsUnicodeWhiteSpace) {
  const std::pair<const char*, const char*> cases[] = {
      {"  a b \t\r\n", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},    // NBSP, ideographic space
      {"\xE2\x80\xA8x\xC2\x85", "x"},    // line separator, NEL
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero-width space is not White_Space
      {" \v\f ", ""},
      {"", ""},
  };
  for (auto [in, out] : cases) EXPECT_EQ(base::trim(in), out) << in;
  EXPECT_TRUE(base::is_blank(" \xC2\xA0 "));
  EXPECT_FALSE(base::is_blank(" . "));
}

// The sample is 1 + 2 + 4 bytes but three scalar values. take_chars never splits a sequence, and
// asking for more values than exist returns the whole string.
TEST(Text, CountsAndTakesScalarValues) {
  EXPECT_EQ(base::char_count("a\xC3\xA9\xF0\x9F\x98\x80"), 3u);
  EXPECT_EQ(base::take_chars("a\xC3\xA9\xF0\x9F\x98\x80z", 3), "a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(base::take_chars("ab", 5), "ab");
  EXPECT_EQ(base::take_chars("ab", 0), "");
}

// A unit is used only when the count is an exact multiple of it. So 1048577 stays in bytes, and
// 1536 MiB is not written as 1.5 GiB. 1000 bytes is not a multiple of 1024, so it stays in bytes
// too. One byte takes the singular.
TEST(Text, ByteSizesInTheLargestWholeUnit) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 bytes"},           {1, "1 byte"},         {1000, "1000 bytes"},       {1 << 20, "1 MiB"},
      {32u << 20, "32 MiB"},    {(1u << 20) + 1, "1048577 bytes"}, {1536u << 20, "1536 MiB"},
      {4ull << 30, "4 GiB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(base::byte_size_text(bytes), text);
}

}  // namespace
