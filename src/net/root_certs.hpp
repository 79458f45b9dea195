// The public root certificates compiled into the program (generated at build
// time from the Mozilla list that Debian's ca-certificates ships).
#pragma once

#include <cstddef>
#include <string_view>

namespace net {

// Every certificate in PEM form, one after another.
std::string_view builtin_root_certificates();
// How many certificates that text holds.
std::size_t builtin_root_certificate_count();

}  // namespace net
