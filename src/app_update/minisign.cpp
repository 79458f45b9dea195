/*
 * Reads minisign public-key and signature files from text and checks signatures with OpenSSL's
 * Ed25519 and BLAKE2b-512. decode_public_key and decode_signature produce the fixed-size structs
 * that verify consumes. verify checks the data signature first, then the global signature that
 * binds the trusted comment to it. signed_version extracts a field from that comment, and its
 * result is authentic only for a signature that verify has accepted.
 */
#include "app_update/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <vector>

#include "base/base64.hpp"
#include "base/owned.hpp"

namespace app_update::minisign {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// The first `count` lines of `text` (split at "\n", one "\r" before a break
// dropped); nullopt when there are fewer. Like the minisign tool, whatever
// follows them is ignored.
std::optional<std::vector<std::string_view>> split_lines(std::string_view text, std::size_t count) {
  std::vector<std::string_view> lines;
  // A trailing "\n" leaves the text empty and ends the loop, so "a\n" yields one line, not an
  // empty second one. "a\r\nb" with count 2 yields {"a", "b"}.
  while (!text.empty() && lines.size() < count) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  if (lines.size() < count) return std::nullopt;
  lines.resize(count);
  return lines;
}

// Bad Base64 and a wrong decoded length both fail with the same kInvalidEncoding text.
base::Result<std::string> decode_exact(std::string_view base64, std::size_t size) {
  auto bytes = base::base64_decode(base64);
  if (!bytes || bytes->size() != size) return base::fail(std::string(kInvalidEncoding));
  return std::move(*bytes);
}

// Copies N bytes starting at offset without any bounds check. Callers rely on decode_exact's fixed
// sizes: 2 + 8 + 32 = 42 for a key and 2 + 8 + 64 = 74 for a signature.
template <std::size_t N>
std::array<uint8_t, N> take(std::string_view bytes, std::size_t offset) {
  std::array<uint8_t, N> out{};
  std::copy_n(reinterpret_cast<const uint8_t*>(bytes.data()) + offset, N, out.begin());
  return out;
}

// For Ed25519, OpenSSL verifies in one shot with no digest, so the message is passed whole and the
// signature is always 64 bytes. Any OpenSSL failure counts as "not verified".
bool ed25519_verify(const std::array<uint8_t, 32>& key, const uint8_t* sig, std::string_view message) {
  base::Owned<EVP_PKEY, EVP_PKEY_free> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey) return false;
  base::Owned<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig, 64, reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

std::optional<std::string> blake2b_512(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A failed digest, or one that is not 64 bytes long, yields nullopt, which verify reports as a
  // failed verification.
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_blake2b512(), nullptr) != 1 || length != 64)
    return std::nullopt;
  return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace

base::Result<PublicKey> decode_public_key(std::string_view text) {
  auto lines = split_lines(text, 2);
  // The comment line is free text (the minisign tool does not check it).
  if (!lines) return base::fail(std::string(kInvalidEncoding));
  // The key line decodes to a 2-byte algorithm tag, an 8-byte key id and a 32-byte key. Only the
  // "Ed" tag is accepted for keys.
  std::string bytes = TRY(decode_exact((*lines)[1], 42));
  if (bytes.compare(0, 2, "Ed") != 0) return base::fail(std::string(kUnsupportedAlgorithm));
  PublicKey key;
  key.key_id = take<8>(bytes, 2);
  key.key = take<32>(bytes, 10);
  return key;
}

base::Result<Signature> decode_signature(std::string_view text) {
  auto lines = split_lines(text, 4);
  if (!lines) return base::fail(std::string(kInvalidEncoding));
  auto& l = *lines;
  // The comment lines must carry their prefixes. The second and fourth lines are Base64 and must
  // decode to exactly 74 and 64 bytes.
  if (!l[0].starts_with(kUntrustedPrefix) || !l[2].starts_with(kTrustedPrefix))
    return base::fail(std::string(kInvalidEncoding));
  std::string bin = TRY(decode_exact(l[1], 74));
  std::string global = TRY(decode_exact(l[3], 64));
  Signature sig;
  if (bin.compare(0, 2, "ED") == 0) sig.prehashed = true;
  else if (bin.compare(0, 2, "Ed") == 0) sig.prehashed = false;
  else return base::fail(std::string(kUnsupportedAlgorithm));
  sig.key_id = take<8>(bin, 2);
  sig.signature = take<64>(bin, 10);
  sig.untrusted_comment = std::string(l[0].substr(kUntrustedPrefix.size()));
  sig.trusted_comment = std::string(l[2].substr(kTrustedPrefix.size()));
  sig.global_signature = take<64>(global, 0);
  return sig;
}

base::Status verify(const PublicKey& key, const Signature& signature, std::string_view data) {
  // Key ids are compared first, so signing with the wrong key gives kUnexpectedKeyId instead of
  // the generic verification failure.
  if (key.key_id != signature.key_id) return base::fail(std::string(kUnexpectedKeyId));
  std::string digest;
  std::string_view message = data;
  if (signature.prehashed) {
    auto hashed = blake2b_512(data);
    if (!hashed) return base::fail(std::string(kVerificationFailed));
    digest = std::move(*hashed);
    // `message` points into `digest`, which is declared outside the branch so that it outlives the
    // verification below.
    message = digest;
  }
  if (!ed25519_verify(key.key, signature.signature.data(), message))
    return base::fail(std::string(kVerificationFailed));
  // The global signature covers the 64 raw signature bytes followed by the trusted comment text.
  // This is why a trusted comment cannot be moved to a different signature.
  std::string global_message(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  global_message += signature.trusted_comment;
  if (!ed25519_verify(key.key, signature.global_signature.data(), global_message))
    return base::fail(std::string(kVerificationFailed));
  return {};
}

// For example, "timestamp:1\tversion:0.6.0\tfile:x" yields "0.6.0", and a bare "version:" field
// yields an empty string.
std::optional<std::string> signed_version(std::string_view trusted_comment) {
  constexpr std::string_view kPrefix = "version:";
  while (true) {
    std::size_t tab = trusted_comment.find('\t');
    std::string_view field = trusted_comment.substr(0, tab);
    if (field.starts_with(kPrefix)) return std::string(field.substr(kPrefix.size()));
    if (tab == std::string_view::npos) return std::nullopt;
    trusted_comment.remove_prefix(tab + 1);
  }
}

}  // namespace app_update::minisign
