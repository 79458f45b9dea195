// The user's preferences in "settings.json" in the data directory.
//
// There is no copy in memory: load() reads the file afresh each time. A
// missing or unparsable file reads as the defaults; a file that exists but
// cannot be read is an error. save() replaces the file atomically. Use
// update() for load-change-save: it holds a process-wide lock across the
// whole cycle, so concurrent changes never overwrite one another.
//
//   TRY(settings::update([&](settings::Settings& s) { s.theme = theme; }));
#pragma once

#include <concepts>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/error.hpp"
#include "json/json.hpp"
#include "settings/enums.hpp"

namespace settings {

struct Settings {
  std::optional<std::string> catalog_url;  // counts only in developer mode
  Channel channel = Channel::Stable;
  Theme theme = Theme::System;
  bool developer_mode = false;
  friend bool operator==(const Settings&, const Settings&) = default;
};

constexpr auto json_record(std::type_identity<Settings>) {
  using T = Settings;
  return json::record<T>("Settings", json::field("catalogUrl", &T::catalog_url),
                         json::field("channel", &T::channel, json::default_if_absent),
                         json::field("theme", &T::theme, json::default_if_absent),
                         json::field("developerMode", &T::developer_mode, json::default_if_absent));
}

base::Result<Settings> load();
base::Status save(const Settings& settings);

// Loads, lets `change` edit the record and saves it, all under the settings
// lock. A failing `change` saves nothing. Returns the record as saved.
base::Result<Settings> update(const std::function<base::Status(Settings&)>& change);

template <class F>
  requires std::is_void_v<std::invoke_result_t<F&, Settings&>>
base::Result<Settings> update(F&& change) {
  return update(std::function<base::Status(Settings&)>([&change](Settings& s) -> base::Status {
    change(s);
    return {};
  }));
}

// Readers of the "theme" and "channel" command arguments: a word of the
// list, or {"word": null}. The error is the reader's description, such as
// "unknown variant `Dark`, expected one of `system`, `light`, `dark`".
base::Result<Theme> theme_from_arg(const json::Value& value);
base::Result<Channel> channel_from_arg(const json::Value& value);

}  // namespace settings
