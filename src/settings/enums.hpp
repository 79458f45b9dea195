// The two enumerations of the settings, also used by page records and the
// error record. Written as their lower-case words; read from such a word or
// from a one-member object {"word": null}.
#pragma once

#include <type_traits>

#include "json/json.hpp"

namespace settings {

enum class Theme { System, Light, Dark };
enum class Channel { Stable, Beta };

constexpr auto json_enum(std::type_identity<Theme>) {
  return json::enumeration<Theme>({{"system", Theme::System}, {"light", Theme::Light}, {"dark", Theme::Dark}});
}
constexpr auto json_enum(std::type_identity<Channel>) {
  return json::enumeration<Channel>({{"stable", Channel::Stable}, {"beta", Channel::Beta}});
}

}  // namespace settings
