// The update feed document and the choice of this platform's package.
//
//   {"version": "0.6.0", "notes": "...", "pub_date": "2026-01-15T10:00:00Z",
//    "platforms": {"linux-x86_64-appimage": {"url": "https://...", "signature": "..."}}}
//
// "name" is accepted in place of "version"; without "platforms" the
// top-level "url" and "signature" are used. Keys not listed are ignored.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_update/semver.hpp"
#include "base/error.hpp"
#include "json/json.hpp"

namespace app_update {

struct FeedEntry {
  std::string url;        // the package address, an absolute URL
  std::string signature;  // Base64 of the package's minisign signature file
};

struct FeedDocument {
  SemVer version;  // leading "v" characters dropped
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<std::map<std::string, FeedEntry>> platforms;
  std::optional<FeedEntry> entry;  // the top-level "url" and "signature"
};

// Reads a feed document from a parsed JSON value. Errors are the JSON
// reader's texts, without positions; a document without "platforms" must
// have "url" ("the `url` field was not set on the updater response") and
// "signature" ("the `signature` field was not set on the updater response").
base::Result<FeedDocument> read_feed(const json::Value& value);

// Platform keys in order of preference: "linux-<arch>-<bundle type>" and
// "linux-<arch>"; only the second when the bundle type is "unknown".
std::vector<std::string> platform_keys(std::string_view bundle_type);

// The entry for the first of `keys` that the document's "platforms" holds,
// or its top-level entry when it has no "platforms". Fails with "None of
// the fallback platforms `[...]` were found in the response `platforms`
// object".
base::Result<FeedEntry> select_entry(const FeedDocument& document, const std::vector<std::string>& keys);

// The reader's entry point (found by argument-dependent lookup).
base::Status json_read(json::Reader& r, FeedEntry& entry);
base::Status json_read(json::Reader& r, FeedDocument& document);

}  // namespace app_update
