/*
 * Checks an update's minisign signature against the configured public key, both given as Base64 of
 * their text files. Each is strictly Base64-decoded, required to be UTF-8, and then read by the
 * minisign reader. The key is always read before the signature, so a broken key is the error
 * reported even when the signature is broken too. The package-free check and the full verification
 * share this reading step and its messages.
 */
#include "app_update/verify.hpp"

#include <algorithm>
#include <cstdint>

#include "app_update/minisign.hpp"
#include "base/base64.hpp"
#include "base/text.hpp"

namespace app_update {
namespace {

base::Result<std::string> decode_text(std::string_view base64, std::string_view not_base64,
                                      std::string_view not_text) {
  // Each stage has its own message, so a bad outer encoding is told apart from bad content.
  auto bytes = base::base64_decode(base64);
  if (!bytes) return base::fail(std::string(not_base64));
  if (!base::is_valid_utf8(*bytes)) return base::fail(std::string(not_text));
  return std::move(*bytes);
}

// The key, then the signature, each decoded and read.
base::Result<std::pair<minisign::PublicKey, minisign::Signature>> read_key_and_signature(
    std::string_view pubkey_base64, std::string_view signature_base64) {
  std::string key_text = TRY(decode_text(pubkey_base64, kPublicKeyNotBase64, kPublicKeyNotText));
  minisign::PublicKey key = TRY(minisign::decode_public_key(key_text));
  std::string sig_text = TRY(decode_text(signature_base64, kSignatureNotBase64, kSignatureNotText));
  minisign::Signature signature = TRY(minisign::decode_signature(sig_text));
  return std::pair{key, std::move(signature)};
}

}  // namespace

std::string signed_version_mismatch(std::string_view signed_version, std::string_view announced_version) {
  return "The update was signed for version " + std::string(signed_version) +
         " but the update endpoint announced version " + std::string(announced_version) +
         ". The endpoint response may have been tampered with to force installing a different release.";
}

base::Status check_update_signer(std::string_view pubkey_base64, std::string_view signature_base64) {
  auto [key, signature] = TRY(read_key_and_signature(pubkey_base64, signature_base64));
  // Only the key ids are compared here; whether the signature matches any bytes is left to
  // verify_update_signature.
  if (signature.key_id != key.key_id) return base::fail(std::string(minisign::kUnexpectedKeyId));
  return {};
}

base::Status verify_update_signature(std::string_view pubkey_base64, std::string_view signature_base64,
                                     std::string_view package, std::string_view announced_version) {
  auto [key, signature] = TRY(read_key_and_signature(pubkey_base64, signature_base64));
  TRY(minisign::verify(key, signature, package));
  // The trusted comment is consulted only after minisign::verify has succeeded.
  if (auto version = minisign::signed_version(signature.trusted_comment)) {
    std::string_view v = *version;
    // Leading 'v's are dropped, so "v1.2.3" compares as "1.2.3". A version made only of 'v's
    // leaves find_first_not_of at npos, which min clamps to the size, giving an empty string.
    v.remove_prefix(std::min(v.find_first_not_of('v'), v.size()));
    if (v != announced_version) return base::fail(signed_version_mismatch(v, announced_version));
  }
  return {};
}

}  // namespace app_update
