// The names of a bundle location: one folder name for the bundle, an
// absolute install folder.
#include "elevation/bundle_name.hpp"

#include <vector>

#include "platform/path_parts.hpp"
#include "platform/remedy.hpp"

namespace elevation {

// The name is checked before the folder, so a bad name is reported even when the folder is also
// bad, and only the first problem found is returned.
std::optional<std::string> bundle_location_problem(std::string_view install_path, std::string_view bundle_name) {
  // For example, "Foo.ofx.bundle" passes, while "a/Foo.ofx.bundle" fails on its "/" and
  // "-Foo.ofx.bundle" fails on its leading dash.
  if (bundle_name.empty() || bundle_name == "." || bundle_name == ".." || bundle_name.starts_with('-') ||
      bundle_name.find('/') != std::string_view::npos || bundle_name.find('\0') != std::string_view::npos ||
      !bundle_name.ends_with(".ofx.bundle"))
    return "the bundle name " + platform::in_quotes(bundle_name) + " is not a single folder name ending in \".ofx.bundle\"";
  bool sound = install_path.starts_with('/') && install_path.find('\0') == std::string_view::npos;
  const std::vector<std::string_view> parts = platform::path_parts(install_path);
  for (std::string_view part : parts)
    if (part == "." || part == "..") sound = false;
  // A path that splits into no components is refused in the same way as an unsound one.
  if (!sound || parts.empty())
    return "the install folder " + platform::in_quotes(install_path) +
           " is not an absolute path other than \"/\" without \".\" or \"..\" components";
  return std::nullopt;
}

}  // namespace elevation
