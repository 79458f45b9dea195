// Text helpers: Unicode lower-casing and trimming (ICU, independent of the
// process locale), UTF-8 validation and lossy decoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every ill-formed sequence replaced by U+FFFD, one replacement
// per maximal ill-formed subpart (the Unicode "best practice" also used by
// WHATWG decoders).
std::string from_utf8_lossy(std::string_view bytes);

// Full Unicode lower-casing with the root locale ("İ" becomes "i̇", "ΑΣ"
// becomes "ασ"). Ill-formed input is decoded lossily first.
std::string to_lower(std::string_view text);

// `text` without leading and trailing characters of the Unicode White_Space
// property (blank, tab, line breaks, NBSP, ideographic space, ...).
std::string_view trim(std::string_view text);

// True when `text` is empty or holds only White_Space characters.
bool is_blank(std::string_view text);

// Number of Unicode scalar values in well-formed UTF-8 `text`.
std::size_t char_count(std::string_view text);

// The first `n` scalar values of well-formed UTF-8 `text` (all of it when it
// is shorter).
std::string_view take_chars(std::string_view text, std::size_t n);

// A byte count for messages: in GiB or MiB when it is a whole number of
// them ("32 MiB", "4 GiB"), else in bytes ("1000 bytes").
std::string byte_size_text(std::uint64_t bytes);

// `text` as one argument of the shell, whatever it holds: in single quotes,
// each single quote written as '\''.
std::string shell_quoted(std::string_view text);

}  // namespace base
