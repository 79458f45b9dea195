/*
 * Checks how UiError::from_error turns a context label and a base::Error into a code, a summary
 * and details. The label is checked first: "activity" gives activity_log whatever the text says.
 * Otherwise the whole error chain is searched, ignoring letter case, for phrases in a fixed order,
 * and the first phrase found decides. When none is found, the "catalog" label falls back to
 * catalog_failed and the other labels shown to unknown. Details hold the full error text, and
 * to_json_string writes the optional catalog address and channel only when they are set.
 */
#include "models/ui_error.hpp"

#include <gtest/gtest.h>

namespace {

using models::UiError;

TEST(UiError, ClassificationTable) {
  struct Case {
    const char* context;
    const char* text;
    const char* code;
  };
  // Order decides when two phrases meet: the fourth case holds both "checksum mismatch" and "timed
  // out" and gets checksum_mismatch. Matching is by substring, so a phrase found inside a longer
  // word or an address also counts, as in the address case under catalog.
  const Case cases[] = {
      {"activity", "checksum mismatch", "activity_log"},  // the label wins over every phrase
      {"Activity", "nothing known", "unknown"},           // labels are exact
      {"plugin_action", "Checksum MISMATCH for x", "checksum_mismatch"},
      {"plugin_action", "checksum mismatch after the download timed out", "checksum_mismatch"},
      {"plugin_action", "Please close the running DaVinci Resolve", "host_running"},
      {"plugin_action", "The administrator prompt was cancelled", "elevation_cancelled"},
      {"release_notes", "Could not open the release notes", "release_notes"},
      {"release_notes", "Grain 1.0 has no release notes", "release_notes"},
      {"plugin_action", "Grain is already managed by this app", "already_managed"},
      {"plugin_action", "This install is paused until the catalog loads", "catalog_offline"},
      {"plugin_action", "No package for linux x86_64", "unsupported_platform"},
      {"versions", "unsupported platform", "unsupported_platform"},
      {"catalog", "failed to lookup address information: dns error", "network_unavailable"},
      {"catalog", "Connection refused", "network_unavailable"},
      {"catalog", "peer disconnected", "network_unavailable"},
      {"catalog", "operation timed out", "network_unavailable"},
      {"catalog", "https://dnsserver.example/index.json returned 404", "network_unavailable"},
      {"catalog", "Failed to parse JSON", "catalog_failed"},
      {"versions", "Failed to parse JSON", "unknown"},
      {"settings", "Failed to write settings", "unknown"},
      {"plugin_action", "CLOSE THE RUNNİNG host", "unknown"},  // İ lower-cases to i + dot above
      // What pkexec says without a system bus, and without an agent or a
      // terminal: "connect" reads as a network failure.
      {"plugin_action",
       "The plugin could not be installed: Error getting authority: Error initializing authority: Could not "
       "connect: No such file or directory",
       "network_unavailable"},
      {"plugin_action",
       "The plugin could not be installed: Error creating textual authentication agent: Error opening current "
       "controlling terminal for the process (`/dev/tty'): No such device or address",
       "unknown"},
  };
  for (const auto& c : cases) {
    UiError e = UiError::from_error(c.context, base::Error(c.text));
    EXPECT_EQ(e.code, c.code) << c.context << " / " << c.text;
    // details is the error's text unchanged, neither trimmed nor lower-cased.
    EXPECT_EQ(e.details, c.text);
  }
}

TEST(UiError, SummariesComeFromTheTable) {
  // Each row's text is enough to select one phrase, and the summary is the fixed sentence tied to
  // that phrase's code; "nothing" matches no phrase and gets the generic sentence.
  const std::pair<const char*, const char*> rows[] = {
      {"checksum mismatch", "The downloaded package did not match its expected checksum, so it was not installed."},
      {"close the running", "Close DaVinci Resolve before installing or updating this plugin."},
      {"administrator prompt was cancelled", "The administrator prompt was cancelled. Nothing was changed."},
      {"could not open the release notes", "Could not open the release notes."},
      {"has no release notes", "This version has no release notes link."},
      {"already managed by this app", "This plugin is already managed by this app."},
      {"paused until the catalog loads",
       "Install and update are paused until the catalog loads again. Remove and adopt still work."},
      {"no package", "This plugin does not offer a build for your operating system and processor."},
      {"dns", "Could not reach the plugin catalog. Check your internet connection."},
      {"nothing", "Something went wrong."},
  };
  for (auto [text, summary] : rows)
    EXPECT_EQ(UiError::from_error("plugin_action", base::Error(text)).summary, summary) << text;
  // These two labels carry summaries of their own even for text that matches no phrase.
  EXPECT_EQ(UiError::from_error("activity", base::Error("x")).summary, "Could not read the activity log.");
  EXPECT_EQ(UiError::from_error("catalog", base::Error("x")).summary, "Could not load the plugin catalog.");
}

TEST(UiError, DetailsHoldTheWholeChainAndPhrasesMatchAcrossIt) {
  // context() puts the outer message first and joins it to the cause with ": ", as the expected
  // details show.
  base::Error e = base::Error("Permission denied").context("Failed to read settings from /d/settings.json");
  UiError r = UiError::from_error("settings", e);
  EXPECT_EQ(r.details, "Failed to read settings from /d/settings.json: Permission denied");
  // Neither part of the chain holds a phrase, and settings has no fallback of its own, so the code
  // is unknown.
  EXPECT_EQ(r.code, "unknown");
  // A phrase found only in a cause still classifies.
  EXPECT_EQ(UiError::from_error("catalog", base::Error("Connection refused").context("Failed to fetch")).code,
            "network_unavailable");
}

TEST(UiError, JsonLeavesOutAbsentOptionalFields) {
  // The embedded quotes must come back escaped in the details value.
  UiError r = UiError::from_error("catalog", base::Error("bad \"thing\""));
  EXPECT_EQ(r.to_json_string(),
            R"({"code":"catalog_failed","summary":"Could not load the plugin catalog.","details":"bad \"thing\""})");
  r.catalog_url = "https://x/index.json";
  r.channel = settings::Channel::Beta;
  EXPECT_EQ(r.to_json_string(),
            R"({"code":"catalog_failed","summary":"Could not load the plugin catalog.","details":"bad \"thing\"",)"
            R"("catalogUrl":"https://x/index.json","channel":"beta"})");
}

}  // namespace
