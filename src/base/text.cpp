/*
 * UTF-8 helpers. Validation and lossy repair share one decoder of single sequences, case lowering
 * and trimming go through ICU, and the remaining helpers work on bytes directly. Invalid input is
 * repaired before it reaches ICU's case mapper, while trim simply stops at the first ill-formed
 * sequence on either side.
 */
#include "base/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include "base/owned.hpp"

namespace base {
namespace {

// Length of the well-formed sequence starting at `p`, or 0 when the bytes at
// `p` do not start one. `max_subpart` receives the length of the maximal
// ill-formed subpart to replace when the sequence is ill-formed.
std::size_t sequence_length(const unsigned char* p, std::size_t n, std::size_t* max_subpart) {
  unsigned char b0 = p[0];
  if (b0 < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  // Lead bytes C0, C1 and F5-FF never start a sequence. The narrowed second-byte ranges after E0,
  // ED, F0 and F4 refuse overlong forms, surrogates, and code points past U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    *max_subpart = 1;
    return 0;
  }
  std::size_t i = 1;
  for (; i < need; ++i) {
    if (i >= n) break;
    unsigned char b = p[i];
    unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) break;
  }
  if (i == need) return need;
  *max_subpart = i;
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size(), i = 0;
  while (i < n) {
    std::size_t bad = 0;
    std::size_t len = sequence_length(p + i, n - i, &bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string from_utf8_lossy(std::string_view bytes) {
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size(), i = 0;
  std::string out;
  out.reserve(n);
  while (i < n) {
    std::size_t bad = 0;
    std::size_t len = sequence_length(p + i, n - i, &bad);
    if (len) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      // The UTF-8 encoding of U+FFFD, the replacement character.
      out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
  return out;
}

std::string to_lower(std::string_view text) {
  std::string input = is_valid_utf8(text) ? std::string(text) : from_utf8_lossy(text);
  UErrorCode status = U_ZERO_ERROR;
  const Owned<UCaseMap, ucasemap_close> map(ucasemap_open("", U_FOLD_CASE_DEFAULT, &status));
  // If the case map cannot be opened, the text comes back repaired but not lowered.
  if (U_FAILURE(status)) return input;
  // The first guess is the input size plus 16 bytes. On overflow ICU reports the needed length,
  // and the second attempt uses exactly that.
  std::string out(input.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    int32_t len = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), input.data(),
                                       static_cast<int32_t>(input.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(len), '\0');
      continue;
    }
    if (U_FAILURE(status)) return input;
    out.resize(static_cast<std::size_t>(len));
    return out;
  }
  return input;
}

std::string_view trim(std::string_view text) {
  auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t len = static_cast<int32_t>(text.size());
  int32_t start = 0;
  while (start < len) {
    int32_t next = start;
    UChar32 c;
    U8_NEXT(s, next, len, c);
    // ICU's White_Space property covers more than ASCII, such as U+00A0. An ill-formed sequence
    // gives c < 0 and ends the trim on that side.
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    start = next;
  }
  int32_t end = len;
  while (end > start) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(s, start, prev, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    end = prev;
  }
  return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  // Counts the bytes that are not continuation bytes (10xxxxxx), so "é" as C3 A9 counts as one.
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++count;
  return count;
}

std::string_view take_chars(std::string_view text, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // Cuts before the (n+1)-th lead byte, so n = 0 gives an empty view and an n past the count
      // gives the whole text.
      if (count == n) return text.substr(0, i);
      ++count;
    }
  }
  return text;
}

std::string byte_size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20, kGiB = std::uint64_t{1} << 30;
  // An exact multiple picks the largest unit. 1 GiB gives "1 GiB", 1.5 GiB gives "1536 MiB", and
  // 1000 gives "1000 bytes".
  if (bytes >= kGiB && bytes % kGiB == 0) return std::to_string(bytes / kGiB) + " GiB";
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

std::string shell_quoted(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // Inside single quotes nothing is special, so each quote closes the string, is escaped, and
      // reopens it: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace base
