// Base64 with the standard alphabet and padding (RFC 4648 section 4).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

std::string base64_encode(std::string_view bytes);

// Strict decoding: the length must be a multiple of four, every character
// must belong to the alphabet, padding may only end the text, and unused
// bits of the last group must be zero. Anything else gives nullopt.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace base
