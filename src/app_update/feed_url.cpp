/*
 * Defines the update feed address from a build-time macro.
 */
#include "app_update/feed_url.hpp"

namespace app_update {

const std::string_view UPDATE_FEED_URL = VLR_UPDATE_FEED_URL;

}  // namespace app_update
