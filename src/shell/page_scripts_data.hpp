// The texts of scripts/*.js, compiled in (generated page_scripts_data.cpp).
#pragma once

#include <string_view>

namespace shell {

extern const std::string_view kBridgeScript;
extern const std::string_view kLinkClickScript;

}  // namespace shell
