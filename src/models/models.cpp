/*
 * Reads the catalog documents as whole JSON texts and turns a base::Error into a UiError for
 * display. from_error lets the activity context win first, then looks for fixed phrases in the
 * lower-cased error text through an ordered rule table, and only then falls back on the context.
 * The full error text is kept as the details in every case.
 */
#include <array>

#include "base/text.hpp"
#include "models/catalog.hpp"
#include "models/records.hpp"
#include "models/ui_error.hpp"

namespace models {

base::Result<PluginCatalogIndex> read_index(std::string_view text) { return json::from_str<PluginCatalogIndex>(text); }

base::Result<PluginManifest> read_manifest(std::string_view text) { return json::from_str<PluginManifest>(text); }

namespace {

struct Rule {
  std::array<std::string_view, 3> phrases;  // any one matches; empty slots unused
  std::string_view code;
  std::string_view summary;
};

// Tried in order on the lower-cased details; the first match wins.
constexpr Rule RULES[] = {
    {{"checksum mismatch"},
     "checksum_mismatch",
     "The downloaded package did not match its expected checksum, so it was not installed."},
    {{"close the running"}, "host_running", "Close DaVinci Resolve before installing or updating this plugin."},
    {{"administrator prompt was cancelled"},
     "elevation_cancelled",
     "The administrator prompt was cancelled. Nothing was changed."},
    {{"could not open the release notes"}, "release_notes", "Could not open the release notes."},
    {{"has no release notes"}, "release_notes", "This version has no release notes link."},
    {{"already managed by this app"}, "already_managed", "This plugin is already managed by this app."},
    {{"paused until the catalog loads"},
     "catalog_offline",
     "Install and update are paused until the catalog loads again. Remove and adopt still work."},
    {{"no package", "unsupported platform"},
     "unsupported_platform",
     "This plugin does not offer a build for your operating system and processor."},
    {{"dns", "connect", "timed out"},
     "network_unavailable",
     "Could not reach the plugin catalog. Check your internet connection."},
};

// Builds a UiError from the given code, summary and details, leaving its last two members empty.
UiError make(std::string_view code, std::string_view summary, std::string details) {
  return UiError{std::string(code), std::string(summary), std::move(details), std::nullopt, std::nullopt};
}

}  // namespace

UiError UiError::from_error(std::string_view context, const base::Error& error) {
  std::string details = error.to_string();
  if (context == "activity") return make("activity_log", "Could not read the activity log.", std::move(details));
  std::string lower = base::to_lower(details);
  // Rules are tried in table order, so a text holding both "checksum mismatch" and "timed out"
  // gets checksum_mismatch, and "connection refused" matches "connect" and gives
  // network_unavailable.
  for (const auto& rule : RULES)
    for (std::string_view phrase : rule.phrases)
      if (!phrase.empty() && lower.find(phrase) != std::string::npos)
        return make(rule.code, rule.summary, std::move(details));
  // Reached only when no phrase matched, so a catalog failure that timed out is reported as
  // network_unavailable rather than catalog_failed.
  if (context == "catalog") return make("catalog_failed", "Could not load the plugin catalog.", std::move(details));
  return make("unknown", "Something went wrong.", std::move(details));
}

// Compact form, with no white space between tokens.
std::string UiError::to_json_string() const { return json::to_string(*this); }

}  // namespace models
