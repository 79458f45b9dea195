// The address of the application's update feed.
#pragma once

#include <string_view>

namespace app_update {

// "https://" + the download host + "/updates/latest.json", fixed at build
// time (CMake cache variable VLR_UPDATE_FEED_URL). A build may carry a blank
// text here, meaning that it has no update feed.
extern const std::string_view UPDATE_FEED_URL;

}  // namespace app_update
