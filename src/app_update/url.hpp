// Absolute URLs of the update feed and its package addresses.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace app_update {

// The scheme of `text` (lower-cased) when it is an absolute URL; otherwise
// the URL parser's message.
base::Result<std::string> url_scheme(std::string_view text);

}  // namespace app_update
