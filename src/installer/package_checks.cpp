/*
 * Checks a bundle folder against its catalog package, and resolves the local folder that a
 * bundleDir package names. verify_bundle first compares the folder's last name with bundle_name.
 * Only when metadata_ok finds Contents/Info.plist does it also compare CFBundleIdentifier there
 * with bundle_identifier.
 */
#include <sys/stat.h>

#include "base/text.hpp"
#include "catalog/address.hpp"
#include "installer/package.hpp"
#include "installer/package_internal.hpp"
#include "platform/files.hpp"

namespace installer {

namespace fs = std::filesystem;

base::Status verify_bundle(const fs::path& bundle, const models::PlatformPackage& package) {
  std::string name;
  // A path without a named last component, or one not valid UTF-8, leaves `name` empty, and the
  // error message then shows nothing after "contained".
  if (auto last = last_path_component(bundle.native()); last && base::is_valid_utf8(*last)) name = *last;
  if (name != package.bundle_name)
    return base::fail("Expected a bundle named " + package.bundle_name + ", but the package contained " + name);

  fs::path plist_path = bundle / "Contents" / "Info.plist";
  if (!platform::metadata_ok(plist_path)) return {};
  Plist root = TRY_CTX(read_plist(plist_path), "Failed to read the bundle's Info.plist");
  std::string identifier =
      TRY_CTX(plist_string(root.get(), "CFBundleIdentifier"), "Failed to read the bundle's Info.plist").value_or("");
  if (identifier != package.bundle_identifier)
    return base::fail("Bundle identifier mismatch. Expected " + package.bundle_identifier + ", found " + identifier);
  return {};
}

base::Result<fs::path> local_source_path(const models::PlatformPackage& package) {
  if (!package.download_url) return base::fail("This package has no source path");
  std::string path(catalog::local_path_of(*package.download_url));
  struct stat st;
  // stat follows symbolic links, so a link to a folder passes as a folder.
  if (::stat(path.c_str(), &st) != 0) return base::fail("Source bundle not found at " + path);
  // A bundle package names a folder; a device, FIFO or plain file is refused
  // before anything reads from it.
  if (!S_ISDIR(st.st_mode)) return base::fail(base::Error("Not a folder").context("Failed to read " + path));
  return fs::path(path);
}

}  // namespace installer
