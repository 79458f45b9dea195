/*
 * Reads the update feed's JSON into a FeedDocument through the json_read overloads, rejecting
 * repeated keys, malformed URLs, versions that are not strict semantic versions and dates that are
 * not RFC 3339. Unknown keys are skipped, and required fields are checked only after the whole
 * object has been read, so an error can come from anywhere in it. After reading, platform_keys
 * builds the ordered list of keys for the architecture this build targets, and select_entry uses
 * that list to pick one FeedEntry from the document's "platforms" map, or falls back to the
 * top-level entry.
 */
#include "app_update/feed.hpp"

#include "app_update/url.hpp"

namespace app_update {
namespace {

// Renders text as a JSON string literal, so that error messages show a rejected value the way it
// appeared in the feed.
std::string quoted(std::string_view text) {
  std::string out;
  json::append_quoted(out, text);
  return out;
}

// Any string for which url_scheme finds a scheme is accepted; the error names the rejected string
// and says that a valid URL was expected.
base::Status read_url(json::Reader& r, std::string& out) {
  out = TRY(r.string());
  if (!url_scheme(out)) return std::unexpected(r.invalid_value("string " + quoted(out), "a valid URL"));
  return {};
}

// A string member, or none for null.
base::Result<std::optional<std::string>> optional_string(json::Reader& r) {
  // take_null consumes a JSON null; any other value must be a string, so a number or an object
  // fails here.
  if (TRY(r.take_null())) return std::optional<std::string>();
  return std::optional<std::string>(TRY(r.string()));
}

// The error is placed at the reader's current position, just after the repeated key's value has
// started.
base::Error duplicate(json::Reader& r, std::string_view key) {
  return r.error_here("duplicate field `" + std::string(key) + "`");
}

// Reads exactly `count` decimal digits from position `at`. It fails when the text is too short or
// any character is not a digit, and in that case `value` may be partly filled. For example,
// digits("2025-01", 0, 4, y) sets y to 2025.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  if (text.size() < at + count) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian leap years: 2024 and 2000 are leap years, 1900 is not.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // month must already be 1 to 12 for the table index. The caller's check puts the month range
  // test before this call, so short-circuiting guarantees it.
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// "2025-01-15T10:00:00Z", "2025-01-15t10:00:00.25+05:30" (RFC 3339 section 5.6).
bool is_rfc3339(std::string_view t) {
  int year, month, day, hour, minute, second;
  // Requiring at least 20 characters makes every index up to 19 valid. "2025-01-15T10:00:00Z" is
  // exactly 20 characters long.
  if (t.size() < 20 || !digits(t, 0, 4, year) || t[4] != '-' || !digits(t, 5, 2, month) || t[7] != '-' ||
      !digits(t, 8, 2, day) || (t[10] != 'T' && t[10] != 't') || !digits(t, 11, 2, hour) || t[13] != ':' ||
      !digits(t, 14, 2, minute) || t[16] != ':' || !digits(t, 17, 2, second))
    return false;
  // A second value of 60 allows for a leap second.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 60)
    return false;
  std::size_t i = 19;
  // A fraction needs at least one digit, so "10:00:00.Z" fails. If the digits run to the end of
  // the text, the zone is empty and fails both tests below.
  if (t[i] == '.') {
    std::size_t start = ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == start) return false;
  }
  std::string_view zone = t.substr(i);
  if (zone == "Z" || zone == "z") return true;
  int oh, om;
  // A numeric offset must have exactly the form "+hh:mm" or "-hh:mm", with hours no greater than
  // 23 and minutes no greater than 59.
  return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits(zone, 1, 2, oh) && zone[3] == ':' &&
         digits(zone, 4, 2, om) && oh <= 23 && om <= 59;
}

}  // namespace

// Each known key may appear only once; other keys are skipped whatever their value. Missing fields
// are reported only after the closing brace has been read.
base::Status json_read(json::Reader& r, FeedEntry& entry) {
  TRY(r.begin_object("struct ReleaseEntry"));
  bool has_url = false, has_signature = false;
  // next_key yields nothing at the end of the object, which ends the loop.
  while (auto key = TRY(r.next_key())) {
    TRY(r.colon());
    if (*key == "url") {
      if (has_url) return std::unexpected(duplicate(r, *key));
      has_url = true;
      TRY(read_url(r, entry.url));
    } else if (*key == "signature") {
      if (has_signature) return std::unexpected(duplicate(r, *key));
      has_signature = true;
      entry.signature = TRY(r.string());
    } else {
      TRY(r.skip_value());
    }
  }
  TRY(r.end_object());
  if (!has_url) return std::unexpected(r.error_here("missing field `url`"));
  if (!has_signature) return std::unexpected(r.error_here("missing field `signature`"));
  return {};
}

// "version" and "name" share one flag, so an object that holds both is rejected as a duplicate
// `version`.
base::Status json_read(json::Reader& r, FeedDocument& doc) {
  TRY(r.begin_object("struct RemoteRelease"));
  bool has_version = false, has_notes = false, has_pub_date = false, has_platforms = false;
  bool has_url = false, has_signature = false;
  std::optional<std::string> url, signature;
  while (auto key = TRY(r.next_key())) {
    TRY(r.colon());
    if (*key == "version" || *key == "name") {
      if (has_version) return std::unexpected(duplicate(r, "version"));
      has_version = true;
      std::string text = TRY(r.string());
      // Leading "v" characters are dropped before the strict parse, so "v0.6.0" is accepted.
      auto version = parse_feed_version(text);
      if (!version)
        return std::unexpected(r.invalid_value("string " + quoted(text), "a semantic version (major.minor.patch)"));
      doc.version = std::move(*version);
    } else if (*key == "notes") {
      if (has_notes) return std::unexpected(duplicate(r, *key));
      has_notes = true;
      doc.notes = TRY(optional_string(r));
    } else if (*key == "pub_date") {
      if (has_pub_date) return std::unexpected(duplicate(r, *key));
      has_pub_date = true;
      doc.pub_date = TRY(optional_string(r));
      // A null pub_date is accepted; only a string value is checked.
      if (doc.pub_date && !is_rfc3339(*doc.pub_date))
        return std::unexpected(r.invalid_value("string " + quoted(*doc.pub_date), "an RFC 3339 date and time"));
    } else if (*key == "platforms") {
      if (has_platforms) return std::unexpected(duplicate(r, *key));
      has_platforms = true;
      TRY(json::read(r, doc.platforms));
    } else if (*key == "url") {
      if (has_url) return std::unexpected(duplicate(r, *key));
      has_url = true;
      // A null top-level url leaves `url` empty. That matters only when the document has no
      // "platforms".
      if (!TRY(r.take_null())) {
        std::string text;
        TRY(read_url(r, text));
        url = std::move(text);
      }
    } else if (*key == "signature") {
      if (has_signature) return std::unexpected(duplicate(r, *key));
      has_signature = true;
      signature = TRY(optional_string(r));
    } else {
      TRY(r.skip_value());
    }
  }
  TRY(r.end_object());
  if (!has_version) return std::unexpected(r.error_here("missing field `version`"));
  // When "platforms" is present, the top-level url and signature are ignored and `entry` stays
  // empty. Without it, both must be present and not null.
  if (!doc.platforms) {
    if (!url) return std::unexpected(r.error_here("the `url` field was not set on the updater response"));
    if (!signature) return std::unexpected(r.error_here("the `signature` field was not set on the updater response"));
    doc.entry = FeedEntry{std::move(*url), std::move(*signature)};
  }
  return {};
}

base::Result<FeedDocument> read_feed(const json::Value& value) { return json::from_value<FeedDocument>(value); }

// The architecture is chosen at compile time from the compiler's predefined macros. On x86_64 with
// "appimage" the result is {"linux-x86_64-appimage", "linux-x86_64"}; with an empty bundle type or
// "unknown" it is {"linux-x86_64"}.
std::vector<std::string> platform_keys(std::string_view bundle_type) {
#if defined(__x86_64__)
  constexpr std::string_view arch = "x86_64";
#elif defined(__aarch64__)
  constexpr std::string_view arch = "aarch64";
#elif defined(__i386__)
  constexpr std::string_view arch = "i686";
#elif defined(__arm__)
  constexpr std::string_view arch = "armv7";
#else
  constexpr std::string_view arch = "unknown";
#endif
  std::string base = "linux-" + std::string(arch);
  if (bundle_type.empty() || bundle_type == "unknown") return {base};
  return {base + "-" + std::string(bundle_type), base};
}

base::Result<FeedEntry> select_entry(const FeedDocument& document, const std::vector<std::string>& keys) {
  // For a document read by json_read, `entry` is always set when `platforms` is absent.
  if (!document.platforms) return *document.entry;
  for (const auto& key : keys)
    if (auto it = document.platforms->find(key); it != document.platforms->end()) return it->second;
  std::string list = "[";
  // Keys {"a", "b"} are shown as ["a", "b"].
  for (std::size_t i = 0; i < keys.size(); ++i) list += (i ? ", \"" : "\"") + keys[i] + "\"";
  list += "]";
  return base::fail("None of the fallback platforms `" + list + "` were found in the response `platforms` object");
}

}  // namespace app_update
