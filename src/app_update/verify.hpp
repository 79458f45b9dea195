// The signature check of a downloaded update package.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace app_update {

// Texts for a key or signature whose outer encoding is broken.
inline constexpr std::string_view kSignatureNotBase64 = "The update signature is not valid Base64";
inline constexpr std::string_view kSignatureNotText = "The update signature could not be decoded as UTF-8 text";
inline constexpr std::string_view kPublicKeyNotBase64 = "The update public key is not valid Base64";
inline constexpr std::string_view kPublicKeyNotText = "The update public key could not be decoded as UTF-8 text";

// The refusal when the trusted comment names another version than the feed.
std::string signed_version_mismatch(std::string_view signed_version, std::string_view announced_version);

// Verifies `package` against `signature_base64` (Base64 of a minisign
// signature file) with `pubkey_base64` (Base64 of a minisign public-key
// file). In this order: the key is decoded and read, the signature is decoded
// and read, the signature and the global signature are checked, and a
// "version:" field in the trusted comment (leading "v" characters dropped)
// must equal `announced_version`; a comment without one is accepted.
base::Status verify_update_signature(std::string_view pubkey_base64, std::string_view signature_base64,
                                     std::string_view package, std::string_view announced_version);

// The checks of verify_update_signature that need no package, in its order
// and with its texts: the key and the signature are read, and the signature
// must name the key.
base::Status check_update_signer(std::string_view pubkey_base64, std::string_view signature_base64);

}  // namespace app_update
