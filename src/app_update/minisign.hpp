// Detached minisign signatures (Ed25519), verified with OpenSSL.
//
// A public-key file is an untrusted-comment line and a key line; a signature
// file is an untrusted-comment line, the signature line, a trusted-comment
// line and the global signature line. Both algorithms are accepted: "ED"
// signs the BLAKE2b-512 digest of the data, the older "Ed" the data itself.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace app_update::minisign {

// The texts of every refusal, as the update install reports them.
inline constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
inline constexpr std::string_view kUnsupportedAlgorithm =
    "This signature algorithm is not supported by this implementation";
inline constexpr std::string_view kUnexpectedKeyId =
    "The signature was created with a different key than the one provided";
inline constexpr std::string_view kVerificationFailed = "The signature verification failed";

using KeyId = std::array<uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = true;  // "ED" (BLAKE2b-512 of the data) or legacy "Ed"
  KeyId key_id{};
  std::array<uint8_t, 64> signature{};
  std::string untrusted_comment;
  std::string trusted_comment;
  std::array<uint8_t, 64> global_signature{};
};

// Reads the text of a public-key file (comment line, key line).
base::Result<PublicKey> decode_public_key(std::string_view text);
// Reads the text of a signature file (four lines).
base::Result<Signature> decode_signature(std::string_view text);

// Checks that `signature` was made by `key` over `data` and that its trusted
// comment is authentic: the key identifiers must match, the signature must
// hold over the data (or its BLAKE2b-512 digest) and the global signature
// over the signature bytes followed by the trusted comment.
base::Status verify(const PublicKey& key, const Signature& signature, std::string_view data);

// The value of the first tab-separated field of `trusted_comment` that begins
// with "version:", without that prefix; nullopt when there is none.
std::optional<std::string> signed_version(std::string_view trusted_comment);

}  // namespace app_update::minisign
