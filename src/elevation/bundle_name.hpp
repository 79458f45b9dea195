// Whether a catalog's install folder and bundle name are sound names to hand
// to the privileged scripts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace elevation {

// Why a bundle location must not be handed to the privileged scripts, or
// none when it is sound: the bundle name must be one folder name ending in
// ".ofx.bundle" (not starting with "-", no "/" or NUL), the install folder an
// absolute path other than "/" without "." or ".." components or NUL bytes.
// The scripts copy into and delete that location as administrator.
std::optional<std::string> bundle_location_problem(std::string_view install_path, std::string_view bundle_name);

}  // namespace elevation
