/*
 * Parses, prints and orders semantic versions. parse splits off the build metadata at the first
 * "+", then the pre-release at the first "-" of what remains, and reads the three core numbers
 * last. compare orders versions by the core numbers, then the pre-release list, then the build
 * list, and the helpers here rank identifiers pairwise.
 */
#include "app_update/semver.hpp"

#include <algorithm>

namespace app_update {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

std::optional<uint64_t> parse_number(std::string_view s) {
  // Leading zeros are rejected ("01"), but "0" alone is accepted. Overflow is checked before
  // multiplying: 18446744073709551615 is accepted and 18446744073709551616 is rejected.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t value = 0;
  for (char c : s) {
    uint64_t digit = uint64_t(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::vector<std::string>> parse_identifiers(std::string_view s, bool pre_release) {
  std::vector<std::string> out;
  while (true) {
    std::size_t dot = s.find('.');
    std::string_view ident = s.substr(0, dot);
    // Every dot-separated identifier must be non-empty and contain only ASCII letters, digits or
    // "-", so "1..2" and a trailing "." fail. A leading zero in a numeric identifier is refused
    // only in a pre-release; "01" is allowed in build metadata.
    if (ident.empty() || !std::all_of(ident.begin(), ident.end(), is_ident_char)) return std::nullopt;
    if (pre_release && all_digits(ident) && ident.size() > 1 && ident[0] == '0') return std::nullopt;
    out.emplace_back(ident);
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

// Compares two all-digit texts by numeric value, however long they are.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  // Leading zeros are stripped, and an all-zero text becomes empty. Then the longer text is the
  // larger number, and texts of equal length compare character by character. For example, "007"
  // against "10" becomes "7" against "10", which is less.
  auto strip = [](std::string_view s) {
    std::size_t i = s.find_first_not_of('0');
    return i == std::string_view::npos ? std::string_view() : s.substr(i);
  };
  std::string_view x = strip(a), y = strip(b);
  if (x.size() != y.size()) return x.size() <=> y.size();
  return x.compare(y) <=> 0;
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b, bool build) {
  bool da = all_digits(a), db = all_digits(b);
  if (da && db) {
    auto order = compare_numeric(a, b);
    // In build metadata, equal values are ordered by text length, so "1" comes before "01".
    // Pre-release identifiers cannot have leading zeros, so equal values there mean equal text.
    if (order != 0 || !build) return order;
    return a.size() <=> b.size();
  }
  if (da) return std::strong_ordering::less;
  if (db) return std::strong_ordering::greater;
  // Two alphanumeric identifiers compare by character code, so "Z" sorts below "a".
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b,
                                   bool build) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    auto order = compare_identifier(a[i], b[i], build);
    if (order != 0) return order;
  }
  // When all shared identifiers are equal, the longer list ranks higher.
  return a.size() <=> b.size();
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  // Build metadata is cut off first, so a "-" after the "+" stays in the build. For example,
  // "1.0.0-rc.1+build-5" has build {"build-5"} and pre-release {"rc", "1"}.
  std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    auto build = parse_identifiers(text.substr(plus + 1), false);
    if (!build) return std::nullopt;
    v.build = std::move(*build);
    text = text.substr(0, plus);
  }
  // The core numbers cannot contain "-", so the first one marks the start of the pre-release,
  // whose identifiers may themselves contain "-".
  std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    auto pre = parse_identifiers(text.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre = std::move(*pre);
    text = text.substr(0, dash);
  }
  uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto number = parse_number(text.substr(0, dot));
    if (!number) return std::nullopt;
    *parts[i] = *number;
    if (i < 2) text.remove_prefix(dot + 1);
  }
  return v;
}

std::string SemVer::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre.size(); ++i) out += (i ? "." : "-") + pre[i];
  for (std::size_t i = 0; i < build.size(); ++i) out += (i ? "." : "+") + build[i];
  return out;
}

std::strong_ordering compare(const SemVer& left, const SemVer& right) {
  if (auto o = left.major <=> right.major; o != 0) return o;
  if (auto o = left.minor <=> right.minor; o != 0) return o;
  if (auto o = left.patch <=> right.patch; o != 0) return o;
  // When only one side has a pre-release, the release ranks higher. When neither has one, the
  // empty lists compare equal and the build metadata decides.
  if (left.pre.empty() != right.pre.empty()) return left.pre.empty() ? std::strong_ordering::greater
                                                                    : std::strong_ordering::less;
  if (auto o = compare_lists(left.pre, right.pre, false); o != 0) return o;
  return compare_lists(left.build, right.build, true);
}

std::optional<SemVer> parse_feed_version(std::string_view text) {
  // Every leading "v" is removed, so "vv1.2.3" parses as 1.2.3. Text made only of "v" characters,
  // or empty text, becomes empty and fails to parse.
  std::size_t start = text.find_first_not_of('v');
  return SemVer::parse(start == std::string_view::npos ? std::string_view() : text.substr(start));
}

}  // namespace app_update
