/*
 * Reads version texts and orders them. parse_strict_version first cuts build metadata at the first
 * '+', then a pre-release at the first '-' of the rest, and requires three numeric core parts.
 * parse_version trims the text, strips leading v or V, and retries with a core padded to three
 * parts. compare_semantic orders by major, minor, patch, pre-release and then build.
 * compare_versions falls back to comparing bytes when either text does not parse.
 */
#include "catalog/version.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace catalog {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Empty parts are kept: "1..2" gives "1", "", "2", and "" gives one empty part. That is how an
// empty core part or identifier comes to be rejected later.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// A major, minor or patch number: no leading zero, fits in 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  // "0" is accepted and "01" is rejected.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // This test guarantees value * 10 + digit stays within UINT64_MAX. With 18446744073709551615
    // the last step has 1844674407370955161 against (MAX - 5) / 10 = 1844674407370955161, so it
    // passes. With a final 6 the bound drops to 1844674407370955160, so the parse fails.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::vector<std::string>> parse_identifiers(std::string_view text, bool pre_release) {
  std::vector<std::string> out;
  for (std::string_view id : split(text, '.')) {
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_identifier_char)) return std::nullopt;
    // The leading-zero ban applies only to numeric pre-release identifiers; build identifiers such
    // as "001" are allowed.
    if (pre_release && all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    out.emplace_back(id);
  }
  return out;
}

// Compares all-digit identifiers by value, however long.
std::weak_ordering compare_numeric(std::string_view a, std::string_view b) {
  // Leading zeros are stripped, and all zeros become empty, so "000" equals "0". After that a
  // longer string is larger, and equal lengths compare lexically: "10" beats "9".
  const auto strip = [](std::string_view s) {
    const std::size_t first = s.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view() : s.substr(first);
  };
  const std::string_view va = strip(a), vb = strip(b);
  if (va.size() != vb.size()) return va.size() <=> vb.size();
  return va.compare(vb) <=> 0;
}

std::weak_ordering compare_bytes(std::string_view a, std::string_view b) { return a.compare(b) <=> 0; }

std::weak_ordering compare_pre_release(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // When exactly one list is empty, that side ranks higher, so 1.0.0 is above 1.0.0-alpha. Two
  // empty lists are equal.
  if (a.empty() || b.empty()) return b.size() <=> a.size();  // none ranks above some
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool na = all_digits(a[i]), nb = all_digits(b[i]);
    std::weak_ordering order = std::weak_ordering::equivalent;
    // Numeric identifiers rank below alphanumeric ones, and two alphanumeric identifiers compare
    // by bytes. If one list is a prefix of the other, the longer list wins: "alpha" is below
    // "alpha.1".
    if (na && nb) order = compare_numeric(a[i], b[i]);
    else if (na != nb) order = na ? std::weak_ordering::less : std::weak_ordering::greater;
    else order = compare_bytes(a[i], b[i]);
    if (order != 0) return order;
  }
  return a.size() <=> b.size();
}

std::weak_ordering compare_build(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool na = all_digits(a[i]), nb = all_digits(b[i]);
    std::weak_ordering order = std::weak_ordering::equivalent;
    if (na && nb) {
      order = compare_numeric(a[i], b[i]);
      // Numbers equal in value are then ordered by length, so "01" ranks above "1" and different
      // texts do not tie.
      if (order == 0) order = a[i].size() <=> b[i].size();
    } else if (na != nb) {
      order = na ? std::weak_ordering::less : std::weak_ordering::greater;
    } else {
      order = compare_bytes(a[i], b[i]);
    }
    if (order != 0) return order;
  }
  return a.size() <=> b.size();
}

}  // namespace

std::optional<SemanticVersion> parse_strict_version(std::string_view text) {
  std::string_view build_text, pre_text;
  bool has_build = false, has_pre = false;
  // '+' is cut first so that a '-' inside build metadata, as in 1.0.0+build-5, stays in the build
  // part.
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    build_text = text.substr(plus + 1);
    text = text.substr(0, plus);
    has_build = true;
  }
  // Only the first '-' splits, so 1.0.0-rc-1 has the single pre-release identifier "rc-1".
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    pre_text = text.substr(dash + 1);
    text = text.substr(0, dash);
    has_pre = true;
  }
  const auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  SemanticVersion v;
  const auto major = parse_number(core[0]), minor = parse_number(core[1]), patch = parse_number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  if (has_pre) {
    auto ids = parse_identifiers(pre_text, true);
    if (!ids) return std::nullopt;
    v.pre_release = std::move(*ids);
  }
  if (has_build) {
    auto ids = parse_identifiers(build_text, false);
    if (!ids) return std::nullopt;
    v.build = std::move(*ids);
  }
  return v;
}

std::optional<SemanticVersion> parse_version(std::string_view text) {
  std::string_view rest = base::trim(text);
  while (!rest.empty() && (rest.front() == 'v' || rest.front() == 'V')) rest.remove_prefix(1);
  // The loop above removes every leading v, so "vV1.2" becomes "1.2".
  if (auto strict = parse_strict_version(rest)) return strict;

  // Padding applies only to the core before the first '+' or '-'. "1.2-beta.1" becomes
  // "1.2.0-beta.1", and "1" becomes "1.0.0". A core with four parts is not padded and still fails.
  const std::size_t cut = rest.find_first_of("+-");
  const std::string_view core = cut == std::string_view::npos ? rest : rest.substr(0, cut);
  const std::string_view suffix = cut == std::string_view::npos ? std::string_view() : rest.substr(cut);
  auto parts = split(core, '.');
  std::string padded(core);
  for (std::size_t n = parts.size(); n < 3; ++n) padded += ".0";
  padded += suffix;
  return parse_strict_version(padded);
}

std::weak_ordering compare_semantic(const SemanticVersion& left, const SemanticVersion& right) {
  if (auto c = left.major <=> right.major; c != 0) return c;
  if (auto c = left.minor <=> right.minor; c != 0) return c;
  if (auto c = left.patch <=> right.patch; c != 0) return c;
  if (auto c = compare_pre_release(left.pre_release, right.pre_release); c != 0) return c;
  // Build metadata is the last key, so 1.0.0+a and 1.0.0+b do not compare as equal.
  return compare_build(left.build, right.build);
}

std::weak_ordering compare_versions(std::string_view left, std::string_view right) {
  const auto l = parse_version(left);
  const auto r = parse_version(right);
  if (l && r) return compare_semantic(*l, *r);
  // For example, "abc" against "1.0" compares the raw texts, so "1.0" comes first.
  return compare_bytes(left, right);
}

}  // namespace catalog
