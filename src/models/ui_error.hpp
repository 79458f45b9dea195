// The error record every failed command answers with, and the
// classification that gives it a stable code and a sentence for the user.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.hpp"
#include "json/json.hpp"
#include "settings/enums.hpp"

namespace models {

struct UiError {
  std::string code;
  std::string summary;
  std::string details;
  // Set only by the dashboard command; left out of the JSON when absent.
  std::optional<std::string> catalog_url;
  std::optional<settings::Channel> channel;

  // Classifies `error` under the command's context label ("catalog",
  // "versions", "activity", "release_notes", "settings", "plugin_action"):
  // details = the error's one-line chain; code and summary from the first
  // matching row of the classification table. Never fails.
  static UiError from_error(std::string_view context, const base::Error& error);

  // Compact JSON: code, summary, details, then catalogUrl and channel when set.
  std::string to_json_string() const;

  friend bool operator==(const UiError&, const UiError&) = default;
};

constexpr auto json_record(std::type_identity<UiError>) {
  using T = UiError;
  return json::record<T>("UiError", json::field("code", &T::code), json::field("summary", &T::summary),
                         json::field("details", &T::details),
                         json::field("catalogUrl", &T::catalog_url, json::omit_if_none),
                         json::field("channel", &T::channel, json::omit_if_none));
}

}  // namespace models
