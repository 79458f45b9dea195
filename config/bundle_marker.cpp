// The bundle-type marker stored in the program file. The packaging step
// overwrites its last three characters with the code of the package it made
// (tools/set_bundle_type.cpp); this build says "APP".
#include "config/app_config.hpp"

namespace config {
namespace {

// Volatile, so the compiler reads it from the program file instead of
// folding the text into the code that reads it.
[[gnu::used]] volatile const char kBundleMarker[] = "VLR_BUNDLE_TYPE_MARKER::APP";
static_assert(sizeof(kBundleMarker) == kBundleMarkerLength + 1);

}  // namespace

std::string bundle_type_marker() {
  std::string marker(kBundleMarkerLength, '\0');
  for (std::size_t i = 0; i < kBundleMarkerLength; ++i) marker[i] = kBundleMarker[i];
  return marker;
}

std::optional<BundleType> current_bundle_type() { return decode_bundle_type(bundle_type_marker()); }

}  // namespace config
