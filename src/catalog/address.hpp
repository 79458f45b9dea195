// Catalog addresses: what kind an address text is, and how the relative
// references inside catalog documents are joined to the address of the
// document that holds them.
//
// Addresses are classified by exact, case-sensitive prefixes and are never
// trimmed, normalised or percent-decoded: "http://" and "https://" are web
// addresses, a leading "file://" is dropped and the rest read as a local
// path, anything else is a local path (relative to the working directory).
#pragma once

#include <string>
#include <string_view>

namespace catalog {

bool is_web_address(std::string_view address);
// The local path an address that is not a web address names: the text after
// a leading "file://", else the whole text.
std::string_view local_path_of(std::string_view address);

// `reference` resolved against `base`:
// 1. a reference beginning with "http://", "https://", "file://" or "/" is
//    returned as it is;
// 2. against a web base: the base up to its last "/", then "/", then the
//    reference (nothing normalised, "./" and "../" stay);
// 3. against a local base (with or without "file://"): the reference joined
//    to the parent folder of the base path, as a plain path; when the base
//    path has no parent (empty or "/"), the reference itself.
std::string resolve_url(std::string_view base, std::string_view reference);

}  // namespace catalog
