// The one way "/"-separated path texts are taken apart.
#pragma once

#include <string_view>
#include <vector>

namespace platform {

// The non-empty parts of a "/"-separated path text, in order, "." and ".."
// included: "/a//b/" gives "a" and "b", "/" and "" give none. They view
// `path`.
std::vector<std::string_view> path_parts(std::string_view path);

}  // namespace platform
