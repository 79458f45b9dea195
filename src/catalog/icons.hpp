// Plugin icons for the page: local icon files become self-contained "data:"
// addresses; web and data addresses pass through. An icon that cannot be
// read, is larger than MAX_ICON_BYTES or is not a recognised image is dropped
// with one "Skipping icon ..." line on standard error.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace catalog {

inline constexpr std::size_t MAX_ICON_BYTES = 524288;

// The media type of an icon by its leading bytes (PNG, JPEG, GIF, WebP), or
// for a file named *.svg holding UTF-8 text with "<svg" and no "<script"
// (ASCII letters compared in any case); nullopt for anything else.
std::optional<std::string> image_mime(std::string_view path, std::string_view bytes);

// The address the page gets for an icon address (see above).
std::optional<std::string> present_icon(const std::optional<std::string>& address);

}  // namespace catalog
