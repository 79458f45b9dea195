/*
 * Reads and writes JSON text. Reader holds the text and a position pos_ that peek moves past
 * whitespace, and offers small pull steps: begin_array and next_element, begin_object, next_key,
 * colon and end_object, plus string, boolean and number. value() and skip_value() combine these
 * into a recursive descent whose depth is bounded in enter. Errors carry a line and column unless
 * the mode is Standalone. Objects read into a Value have repeated keys merged, as Value::set would
 * leave them. Writer appends to out_ and keeps a stack of per-level counts to place commas and, in
 * Pretty style, newlines and indents.
 */
#include "json/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <functional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/text.hpp"

namespace json {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// Takes an int so peek's end-of-text value of -1 can be passed; it is simply not a digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Returns -1 for anything that is not a hex digit, which hex4 turns into an "invalid escape"
// error.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes one code point as UTF-8 in one to four bytes. For example, 0xE9 gives 0xC0|(0xE9>>6) =
// 0xC3, then 0x80|(0xE9&0x3F) = 0xA9. string_token never passes a surrogate here, so the largest
// value it passes is 0x10FFFF.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A string shown inside a message: quoted, with quotes, backslashes and
// control characters escaped.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// Whether a number token that overflowed a double is in fact too small (it
// then reads as zero) rather than too large.
bool is_underflow(std::string_view token) {
  std::size_t i = 0;
  if (i < token.size() && token[i] == '-') ++i;
  // position ends up as the power of ten of the leading significant digit. For "00123" the first
  // non-zero digit is met with int_digits = 2, so position = -2, and the line below adds 5 - 1,
  // giving 2, as in 1.23e2.
  long long position = 0;  // decimal exponent of the first non-zero digit
  bool found = false;
  long long int_digits = 0;
  while (i < token.size() && is_digit(token[i])) {
    if (!found && token[i] != '0') {
      found = true;
      position = -int_digits;  // adjusted below once the length is known
    }
    ++int_digits;
    ++i;
  }
  if (found) position += int_digits - 1;
  if (i < token.size() && token[i] == '.') {
    ++i;
    long long frac = 0;
    while (i < token.size() && is_digit(token[i])) {
      ++frac;
      // With no significant integer digit, the k-th fraction digit is worth 10^-k. So "0.00012"
      // gives position -4.
      if (!found && token[i] != '0') {
        found = true;
        position = -frac;
      }
      ++i;
    }
  }
  long long exp = 0;
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) neg = token[i++] == '-';
    while (i < token.size() && is_digit(token[i])) {
      // Stops growing the exponent at a billion, which avoids overflow of long long and still
      // decides the sign of the sum below.
      if (exp < 1'000'000'000) exp = exp * 10 + (token[i] - '0');
      ++i;
    }
    if (neg) exp = -exp;
  }
  // Example: "123e400" gives 2 + 400 >= 0, which is too large. "0.00012e-400" gives -4 - 400 < 0,
  // which is too small. A token whose digits are all zero also counts as too small.
  return !found || position + exp < 0;
}

// Object members as read become members as Value::set would have left
// them: a key given again passes its value to the key's first member, which
// keeps its place, and goes. Linear in the members for a few of them and
// otherwise n log n: the members are ordered by the hash of their key (and
// equal hashes by key), so equal keys meet without comparing every pair.
void merge_repeated_keys(Value::Object& members) {
  const std::size_t n = members.size();
  // Zero or one member cannot repeat a key.
  if (n < 2) return;
  std::vector<bool> drop(n);
  bool any = false;
  auto merge = [&](std::size_t first, std::size_t later) {
    members[first].second = std::move(members[later].second);
    drop[later] = true;
    any = true;
  };
  constexpr std::size_t kFew = 16;
  // For each member, the earliest member still kept with the same key receives its value. With
  // keys a, b, a, a, both later a's merge into member 0 in order, so it ends with the fourth
  // value.
  if (n <= kFew) {
    for (std::size_t i = 1; i < n; ++i)
      for (std::size_t k = 0; k < i; ++k)
        if (!drop[k] && members[k].first == members[i].first) {
          merge(k, i);
          break;
        }
  } else {
    std::vector<std::pair<std::size_t, std::size_t>> order;  // (hash of the key, index)
    order.reserve(n);
    const std::hash<std::string_view> hash;
    for (std::size_t i = 0; i < n; ++i) order.emplace_back(hash(members[i].first), i);
    // Pairs sort by hash and then by index, so members with equal hashes stay in reading order.
    std::sort(order.begin(), order.end());
    auto key_of = [&](const std::pair<std::size_t, std::size_t>& entry) -> const std::string& {
      return members[entry.second].first;
    };
    for (std::size_t i = 0; i < n;) {
      std::size_t j = i + 1;
      while (j < n && order[j].first == order[i].first) ++j;
      if (j - i > 1) {
        // Equal hashes: equal keys side by side, each run in reading order.
        std::stable_sort(order.begin() + static_cast<std::ptrdiff_t>(i), order.begin() + static_cast<std::ptrdiff_t>(j),
                         [&](const auto& a, const auto& b) { return key_of(a) < key_of(b); });
        for (std::size_t k = i; k < j;) {
          std::size_t m = k + 1;
          while (m < j && key_of(order[m]) == key_of(order[k])) ++m;
          // Later members pass their values on in reading order: the last wins.
          for (std::size_t q = k + 1; q < m; ++q) merge(order[k].second, order[q].second);
          k = m;
        }
      }
      i = j;
    }
  }
  // Without a merge nothing was dropped and the vector is left as it is.
  if (!any) return;
  std::size_t kept = 0;
  // Compacts the kept members forward in place, keeping their order, then trims the tail.
  for (std::size_t i = 0; i < n; ++i)
    if (!drop[i]) {
      if (kept != i) members[kept] = std::move(members[i]);
      ++kept;
    }
  members.erase(members.begin() + static_cast<std::ptrdiff_t>(kept), members.end());
}

}  // namespace

std::string format_double(double value) {
  // NaN and the infinities have no JSON form and are written as null.
  if (!std::isfinite(value)) return "null";
  char buf[64];
  // The scientific form from to_chars gives the shortest digits that read back to the same double.
  // They are laid out again below.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exponent = 0;
  // Skips the 'e' and a '+', which from_chars for int would not accept; a '-' is left for it to
  // read.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  int length = static_cast<int>(digits.size());
  // kk is the position of the decimal point. Examples: 100.0 gives digits "1" and kk 3, written
  // "100.0". 1.5 gives "15" and kk 1, written "1.5". 0.001 gives kk -2, written "0.001". 1e20
  // gives kk 21, which is past 16, so it is written "1e20".
  int kk = exponent + 1;  // position of the decimal point
  if (length <= kk && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

namespace detail {

// Gives the wording invalid_type uses for a number it met, with a float written by format_double.
std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned: return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::Signed: return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::Float: return "floating point `" + format_double(n.f) + "`";
  }
  return {};
}

}  // namespace detail

// Builds the message by the count of choices: "there are no variants", "expected `a`", "expected
// `a` or `b`", or "expected one of `a`, `b`, `c`".
std::string unknown_variant_message(std::string_view found, const std::vector<std::string_view>& words) {
  std::string out = "unknown variant `" + std::string(found) + "`, ";
  if (words.empty()) return out + "there are no variants";
  out += "expected ";
  if (words.size() == 1) return out + "`" + std::string(words[0]) + "`";
  if (words.size() == 2) return out + "`" + std::string(words[0]) + "` or `" + std::string(words[1]) + "`";
  out += "one of ";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += ", ";
    out += "`" + std::string(words[i]) + "`";
  }
  return out;
}

// ---------------------------------------------------------------------------
// Reader

Reader::Reader(std::string_view text, Mode mode) : text_(text), mode_(mode) {}

base::Error Reader::at(std::size_t index, std::string message) const {
  if (mode_ == Mode::Standalone) return base::Error(std::move(message));
  // Finds the line by counting newlines from the start up to the index, which is done only when an
  // error is built. The column is the distance from the line's start, so error_next reports a
  // character at pos_ that begins a line as column 1.
  index = std::min(index, text_.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < index; ++i)
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  return base::Error(std::move(message) + " at line " + std::to_string(line) + " column " +
                     std::to_string(index - line_start));
}

base::Error Reader::error_here(std::string message) const { return at(pos_, std::move(message)); }
base::Error Reader::error_next(std::string message) const { return at(pos_ + 1, std::move(message)); }

base::Error Reader::invalid_value(std::string_view found, std::string_view expected) const {
  return error_here("invalid value: " + std::string(found) + ", expected " + std::string(expected));
}

// Moves pos_ past whitespace but not past the returned character. It returns that character as an
// unsigned byte, or -1 at the end of the text.
int Reader::peek() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
  return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
}

// pos_ moves even past a wrong character, so the error position falls just after it.
base::Status Reader::ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a value"));
    if (text_[pos_++] != expected) return std::unexpected(error_here("expected ident"));
  }
  return {};
}

base::Status Reader::enter() {
  // The depth is checked before the bracket is consumed. Each enter must be matched by leave,
  // which happens when next_element reads ']' or end_object reads '}'.
  if (depth_ >= MAX_DEPTH) return std::unexpected(error_next("recursion limit exceeded"));
  ++depth_;
  ++pos_;
  // true means the next element or key needs no comma before it.
  first_.push_back(true);
  return {};
}

void Reader::leave() {
  --depth_;
  first_.pop_back();
}

// A scalar is consumed so it can be quoted in the message, and the error then points after it. A
// malformed scalar returns its own error instead. Brackets are only named and are not consumed.
base::Error Reader::invalid_type(std::string_view expected) {
  std::string found;
  int c = peek();
  if (c == 'n') {
    ++pos_;
    if (auto s = ident("ull"); !s) return s.error();
    found = "null";
  } else if (c == 't' || c == 'f') {
    ++pos_;
    if (auto s = ident(c == 't' ? "rue" : "alse"); !s) return s.error();
    found = c == 't' ? "boolean `true`" : "boolean `false`";
  } else if (c == '-' || is_digit(c)) {
    auto n = number_token();
    if (!n) return n.error();
    found = detail::describe_number(*n);
  } else if (c == '"') {
    ++pos_;
    auto s = string_token();
    if (!s) return s.error();
    found = "string " + debug_quoted(*s);
  } else if (c == '[') {
    found = "sequence";
  } else if (c == '{') {
    found = "map";
  } else if (c < 0) {
    return error_next("EOF while parsing a value");
  } else {
    return error_next("expected value");
  }
  return error_here("invalid type: " + found + ", expected " + std::string(expected));
}

base::Result<bool> Reader::take_null() {
  // Returns false without consuming anything when no null is next. Text such as "nul" is an error.
  if (peek() != 'n') return false;
  ++pos_;
  TRY(ident("ull"));
  return true;
}

base::Result<std::string> Reader::string(std::string_view expected) {
  int c = peek();
  if (c == '"') {
    ++pos_;
    return string_token();
  }
  if (c < 0) return std::unexpected(error_next("EOF while parsing a value"));
  return std::unexpected(invalid_type(expected));
}

base::Result<bool> Reader::boolean(std::string_view expected) {
  int c = peek();
  if (c == 't' || c == 'f') {
    ++pos_;
    TRY(ident(c == 't' ? "rue" : "alse"));
    return c == 't';
  }
  if (c < 0) return std::unexpected(error_next("EOF while parsing a value"));
  return std::unexpected(invalid_type(expected));
}

base::Result<Number> Reader::number(std::string_view expected) {
  int c = peek();
  if (c == '-' || is_digit(c)) return number_token();
  if (c < 0) return std::unexpected(error_next("EOF while parsing a value"));
  return std::unexpected(invalid_type(expected));
}

// Needs pos_ to be on a '-' or a digit, which every caller checks with peek first.
base::Result<Number> Reader::number_token() {
  std::size_t start = pos_;
  bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  auto next = [&]() -> int { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; };
  int c = next();
  if (c == '0') {
    ++pos_;
    // A leading zero may not be followed by more digits, so "01" is refused. A '-' with no digit
    // after it is refused in the else branch below.
    if (is_digit(next())) return std::unexpected(error_next("invalid number"));
  } else if (is_digit(c)) {
    while (is_digit(next())) ++pos_;
  } else {
    return std::unexpected(error_here("invalid number"));
  }
  bool is_float = false;
  auto digits = [&]() -> base::Status {
    // At least one digit must follow '.' or an exponent, so "1." and "1e" are errors.
    if (!is_digit(next()))
      return std::unexpected(error_next(next() < 0 ? "EOF while parsing a value" : "invalid number"));
    while (is_digit(next())) ++pos_;
    return {};
  };
  if (next() == '.') {
    is_float = true;
    ++pos_;
    TRY(digits());
  }
  if (next() == 'e' || next() == 'E') {
    is_float = true;
    ++pos_;
    if (next() == '+' || next() == '-') ++pos_;
    TRY(digits());
  }
  std::string_view token = text_.substr(start, pos_ - start);
  Number n;
  if (!is_float) {
    std::string_view mag = negative ? token.substr(1) : token;
    std::uint64_t u = 0;
    auto [p, ec] = std::from_chars(mag.data(), mag.data() + mag.size(), u);
    (void)p;
    if (ec == std::errc()) {
      if (!negative) {
        n.kind = Number::Kind::Unsigned;
        n.u = u;
        return n;
      }
      // Negatives go down to -2^63. For "-9223372036854775808", u = 2^63, and 0 - u wraps to the
      // same bit pattern, which is INT64_MIN. "-0" and larger magnitudes fall through to a double,
      // so "-0" reads as -0.0.
      if (u != 0 && u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        n.kind = Number::Kind::Signed;
        n.i = static_cast<std::int64_t>(0 - u);
        return n;
      }
    }
    // Too large for an integer, or negative zero: a double.
  }
  double f = 0;
  auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), f);
  (void)p;
  // When from_chars reports out of range, is_underflow decides the case. "1e-400" becomes a signed
  // zero, while "1e400" is an error.
  if (ec == std::errc::result_out_of_range) {
    if (!is_underflow(token)) return std::unexpected(error_here("number out of range"));
    f = negative ? -0.0 : 0.0;
  } else if (ec != std::errc()) {
    return std::unexpected(error_here("invalid number"));
  }
  n.kind = Number::Kind::Float;
  n.f = f;
  return n;
}

// Needs the opening quote to be already consumed. It leaves pos_ just past the closing quote.
base::Result<std::string> Reader::string_token() {
  std::string out;
  const std::size_t n = text_.size();
  while (true) {
    std::size_t run = pos_;
    // Copies runs of plain bytes in one append and stops at a quote, a backslash or a byte below
    // 0x20. Such a byte is refused below.
    while (run < n && text_[run] != '"' && text_[run] != '\\' && static_cast<unsigned char>(text_[run]) >= 0x20)
      ++run;
    out.append(text_.substr(pos_, run - pos_));
    pos_ = run;
    if (pos_ >= n) return std::unexpected(error_here("EOF while parsing a string"));
    char c = text_[pos_++];
    if (c == '"') break;
    if (c != '\\') return std::unexpected(error_here("control character (\\u0000-\\u001F) found while parsing a string"));
    if (pos_ >= n) return std::unexpected(error_here("EOF while parsing a string"));
    char e = text_[pos_++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto hex4 = [&]() -> base::Result<std::uint32_t> {
          // With fewer than four characters left, pos_ moves to the end so the error points there.
          if (pos_ + 4 > n) {
            pos_ = n;
            return std::unexpected(error_here("EOF while parsing a string"));
          }
          std::uint32_t v = 0;
          bool ok = true;
          for (int i = 0; i < 4; ++i) {
            // All four characters are read before a bad one is reported, so the error falls after
            // the whole escape.
            int h = hex_value(text_[pos_ + static_cast<std::size_t>(i)]);
            if (h < 0) ok = false;
            v = v * 16 + static_cast<std::uint32_t>(h < 0 ? 0 : h);
          }
          pos_ += 4;
          if (!ok) return std::unexpected(error_here("invalid escape"));
          return v;
        };
        std::uint32_t cp = TRY(hex4());
        // A trailing surrogate that comes first, with no leading surrogate before it, is refused.
        if (cp >= 0xDC00 && cp <= 0xDFFF)
          return std::unexpected(error_here("lone leading surrogate in hex escape"));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          for (char want : {'\\', 'u'}) {
            if (pos_ >= n) return std::unexpected(error_next("EOF while parsing a string"));
            if (text_[pos_++] != want) return std::unexpected(error_here("unexpected end of hex escape"));
          }
          std::uint32_t low = TRY(hex4());
          if (low < 0xDC00 || low > 0xDFFF)
            return std::unexpected(error_here("lone leading surrogate in hex escape"));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default: return std::unexpected(error_here("invalid escape"));
    }
  }
  // Escapes always produce valid UTF-8, but raw bytes copied from the text may not, so the whole
  // result is checked once.
  if (!base::is_valid_utf8(out)) return std::unexpected(error_here("invalid unicode code point"));
  return out;
}

base::Status Reader::begin_array(std::string_view expected) {
  int c = peek();
  if (c == '[') return enter();
  if (c < 0) return std::unexpected(error_next("EOF while parsing a value"));
  return std::unexpected(invalid_type(expected));
}

// Returns true when an element follows. It returns false after consuming ']' and calling leave. So
// "[]" is empty, "[1 2]" fails for the missing comma, and "[1,]" fails with a trailing comma.
base::Result<bool> Reader::next_element() {
  int c = peek();
  if (c < 0) return std::unexpected(error_next("EOF while parsing a list"));
  if (c == ']') {
    ++pos_;
    leave();
    return false;
  }
  if (first_.back()) {
    first_.back() = false;
    return true;
  }
  if (c != ',') return std::unexpected(error_next("expected `,` or `]`"));
  ++pos_;
  c = peek();
  if (c == ']') return std::unexpected(error_next("trailing comma"));
  if (c < 0) return std::unexpected(error_next("EOF while parsing a value"));
  return true;
}

base::Status Reader::begin_object(std::string_view expected) {
  int c = peek();
  if (c == '{') return enter();
  if (c < 0) return std::unexpected(error_next("EOF while parsing a value"));
  return std::unexpected(invalid_type(expected));
}

// Returns nullopt at '}' without consuming it, and the caller must then call end_object. After
// each key the caller must call colon and read or skip one value.
base::Result<std::optional<std::string>> Reader::next_key() {
  int c = peek();
  if (c == '}') return std::nullopt;
  if (c < 0) return std::unexpected(error_next("EOF while parsing an object"));
  if (first_.back()) {
    first_.back() = false;
  } else if (c == ',') {
    ++pos_;
    c = peek();
  } else {
    return std::unexpected(error_next("expected `,` or `}`"));
  }
  if (c == '"') {
    ++pos_;
    return string_token();
  }
  // A '}' right after a comma means a trailing comma; the '}' check above only covers a close with
  // no comma before it.
  if (c == '}') return std::unexpected(error_next("trailing comma"));
  if (c < 0) return std::unexpected(error_next("EOF while parsing a value"));
  return std::unexpected(error_next("key must be a string"));
}

base::Status Reader::colon() {
  int c = peek();
  if (c == ':') {
    ++pos_;
    return {};
  }
  if (c < 0) return std::unexpected(error_next("EOF while parsing an object"));
  return std::unexpected(error_next("expected `:`"));
}

base::Status Reader::end_object() {
  int c = peek();
  if (c == '}') {
    ++pos_;
    leave();
    return {};
  }
  if (c < 0) return std::unexpected(error_next("EOF while parsing an object"));
  // These cases arise only when end_object is called before next_key has returned nullopt.
  if (c == ',') return std::unexpected(error_next("trailing comma"));
  return std::unexpected(error_next("trailing characters"));
}

base::Result<Value> Reader::value() {
  int c = peek();
  switch (c) {
    case -1: return std::unexpected(error_next("EOF while parsing a value"));
    // c is 'n' here, so take_null either returns true or fails.
    case 'n': TRY(take_null()); return Value();
    case 't':
    case 'f': return Value(TRY(boolean("a boolean")));
    case '"': ++pos_; return Value(TRY(string_token()));
    case '[': {
      TRY(begin_array());
      Value::Array items;
      while (TRY(next_element())) items.push_back(TRY(value()));
      return Value(std::move(items));
    }
    case '{': {
      TRY(begin_object());
      Value::Object members;
      while (auto key = TRY(next_key())) {
        TRY(colon());
        Value member = TRY(value());
        members.emplace_back(std::move(*key), std::move(member));
      }
      TRY(end_object());
      // Repeated keys are merged only after the object is fully read, keeping each key's first
      // position.
      merge_repeated_keys(members);
      return Value(std::move(members));
    }
    default:
      if (c == '-' || is_digit(c)) {
        Number n = TRY(number_token());
        switch (n.kind) {
          case Number::Kind::Unsigned: return Value(n.u);
          case Number::Kind::Signed: return Value(n.i);
          case Number::Kind::Float: return Value(n.f);
        }
      }
      // Also reached for stray characters such as ']', ':' or '}' where a value should start.
      return std::unexpected(error_next("expected value"));
  }
}

// Containers and strings are checked without building anything. Other scalars go through value(),
// and the result is dropped.
base::Status Reader::skip_value() {
  int c = peek();
  if (c == '[') {
    TRY(begin_array());
    while (TRY(next_element())) TRY(skip_value());
    return {};
  }
  if (c == '{') {
    TRY(begin_object());
    while (TRY(next_key())) {
      TRY(colon());
      TRY(skip_value());
    }
    return end_object();
  }
  if (c == '"') {
    ++pos_;
    TRY(string_token());
    return {};
  }
  TRY(value());
  return {};
}

base::Status Reader::finish() {
  // Only whitespace may follow the value, so "1 2" fails here.
  if (peek() >= 0) return std::unexpected(error_next("trailing characters"));
  return {};
}

base::Result<Value> parse(std::string_view text) {
  Reader r(text);
  Value v = TRY(r.value());
  TRY(r.finish());
  return v;
}

// ---------------------------------------------------------------------------
// Value

std::optional<std::uint64_t> Value::as_u64() const {
  if (auto* u = std::get_if<std::uint64_t>(&data_)) return *u;
  return std::nullopt;
}

std::optional<std::int64_t> Value::as_i64() const {
  // Unsigned values above INT64_MAX cannot be returned as signed and give nullopt.
  if (auto* u = std::get_if<std::uint64_t>(&data_)) {
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(*u);
    return std::nullopt;
  }
  if (auto* i = std::get_if<std::int64_t>(&data_)) return *i;
  return std::nullopt;
}

std::optional<double> Value::as_f64() const {
  // Integers are converted, and above 2^53 the result may round.
  if (auto* u = std::get_if<std::uint64_t>(&data_)) return static_cast<double>(*u);
  if (auto* i = std::get_if<std::int64_t>(&data_)) return static_cast<double>(*i);
  if (auto* f = std::get_if<double>(&data_)) return *f;
  return std::nullopt;
}

// Finds the first member with the key by a linear scan. It returns null when the value is not an
// object or the key is absent.
const Value* Value::find(std::string_view key) const {
  if (auto* o = as_object())
    for (const auto& [k, v] : *o)
      if (k == key) return &v;
  return nullptr;
}

Value& Value::set(std::string_view key, Value value) {
  // A value that is not an object is replaced by an empty object, and its previous content is
  // lost.
  if (!as_object()) data_ = Object{};
  auto& o = *as_object();
  for (auto& [k, v] : o)
    if (k == key) {
      // An existing key keeps its place and gets the new value. The returned reference is valid
      // until the members change.
      v = std::move(value);
      return v;
    }
  o.emplace_back(std::string(key), std::move(value));
  return o.back().second;
}

// ---------------------------------------------------------------------------
// Writer

void append_quoted(std::string& out, std::string_view s) {
  std::string repaired;
  // Bytes that are not valid UTF-8 are replaced by a lossy conversion before quoting.
  if (!base::is_valid_utf8(s)) {
    repaired = base::from_utf8_lossy(s);
    s = repaired;
  }
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\b': esc = "\\b"; break;
      case '\f': esc = "\\f"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\t': esc = "\\t"; break;
      default:
        // Bytes from 0x20 up, DEL and non-ASCII included, are copied later as part of a run. The
        // quote and backslash are caught by their own cases first.
        if (c >= 0x20) continue;
    }
    out.append(s.substr(run, i - run));
    run = i + 1;
    if (esc) {
      out += esc;
    } else {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  out.append(s.substr(run));
  out += '"';
}

void Writer::newline_indent(std::size_t depth) {
  out_ += '\n';
  out_.append(depth * 2, ' ');
}

void Writer::before_value() {
  if (stack_.empty()) return;
  // The key has already written the comma and the indent for this value.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  auto& level = stack_.back();
  // Each entry after the first at this level is preceded by a comma.
  if (level.count++) out_ += ',';
  if (style_ == Style::Pretty) newline_indent(stack_.size());
}

void Writer::close(char bracket) {
  std::size_t count = stack_.back().count;
  stack_.pop_back();
  // An empty container closes on its own line as "[]" or "{}". A non-empty one puts the bracket on
  // a new line at the parent's indent.
  if (style_ == Style::Pretty && count) newline_indent(stack_.size());
  out_ += bracket;
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::integer(std::int64_t i) {
  before_value();
  out_ += std::to_string(i);
}

void Writer::unsigned_integer(std::uint64_t u) {
  before_value();
  out_ += std::to_string(u);
}

void Writer::floating(double f) {
  before_value();
  out_ += format_double(f);
}

void Writer::string(std::string_view s) {
  before_value();
  append_quoted(out_, s);
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  stack_.push_back({});
}

// Must be called between begin_object and end_object, once before each member's value. It counts
// the member here and sets after_key_, so the value that follows adds no comma or indent of its
// own.
void Writer::key(std::string_view k) {
  auto& level = stack_.back();
  if (level.count++) out_ += ',';
  if (style_ == Style::Pretty) newline_indent(stack_.size());
  append_quoted(out_, k);
  out_ += style_ == Style::Pretty ? ": " : ":";
  after_key_ = true;
}

void Writer::end_object() { close('}'); }

void Writer::begin_array() {
  before_value();
  out_ += '[';
  stack_.push_back({});
}

void Writer::end_array() { close(']'); }

void Writer::value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: null(); break;
    case Value::Kind::Bool: boolean(*v.as_bool()); break;
    case Value::Kind::Unsigned: unsigned_integer(*v.as_u64()); break;
    case Value::Kind::Signed: integer(*v.as_i64()); break;
    // A non-finite float goes through format_double and is written as null.
    case Value::Kind::Float: floating(*v.as_f64()); break;
    case Value::Kind::String: string(*v.as_string()); break;
    case Value::Kind::Array:
      begin_array();
      for (const auto& e : *v.as_array()) value(e);
      end_array();
      break;
    case Value::Kind::Object:
      begin_object();
      // Members are written in their stored order; repeated keys could only appear if they were
      // stored that way.
      for (const auto& [k, e] : *v.as_object()) {
        key(k);
        value(e);
      }
      end_object();
      break;
  }
}

}  // namespace json
