#include "app_update/verify.hpp"

#include <algorithm>
#include <cstdint>

#include "app_update/minisign.hpp"
#include "base/base64.hpp"

namespace app_update {
namespace {

// Well-formed UTF-8 (RFC 3629): no overlong forms, surrogates or values
// above U+10FFFF.
bool is_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = uint8_t(s[i]);
    std::size_t extra;
    uint32_t min, cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    if (s.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      auto d = uint8_t(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

base::Result<std::string> decode_text(std::string_view base64, std::string_view not_base64,
                                      std::string_view not_text) {
  auto bytes = base::base64_decode(base64);
  if (!bytes) return base::fail(std::string(not_base64));
  if (!is_utf8(*bytes)) return base::fail(std::string(not_text));
  return std::move(*bytes);
}

}  // namespace

std::string signed_version_mismatch(std::string_view signed_version, std::string_view announced_version) {
  return "The update was signed for version " + std::string(signed_version) +
         " but the update endpoint announced version " + std::string(announced_version) +
         ". The endpoint response may have been tampered with to force installing a different release.";
}

base::Status verify_update_signature(std::string_view pubkey_base64, std::string_view signature_base64,
                                     std::string_view package, std::string_view announced_version) {
  std::string key_text = TRY(decode_text(pubkey_base64, kPublicKeyNotBase64, kPublicKeyNotText));
  minisign::PublicKey key = TRY(minisign::decode_public_key(key_text));
  std::string sig_text = TRY(decode_text(signature_base64, kSignatureNotBase64, kSignatureNotText));
  minisign::Signature signature = TRY(minisign::decode_signature(sig_text));
  TRY(minisign::verify(key, signature, package));
  if (auto version = minisign::signed_version(signature.trusted_comment)) {
    std::string_view v = *version;
    v.remove_prefix(std::min(v.find_first_not_of('v'), v.size()));
    if (v != announced_version) return base::fail(signed_version_mismatch(v, announced_version));
  }
  return {};
}

}  // namespace app_update
