/*
 * Computes the SHA-256 of a file with OpenSSL's EVP interface and compares it with the expected
 * hex digest. sha256_file reads the file in 1 MiB blocks and returns lower-case hex.
 * verify_checksum compares ignoring ASCII case, so an upper-case expected digest also matches.
 */
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/owned.hpp"
#include "installer/package.hpp"
#include "platform/system.hpp"

namespace installer {

namespace {

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  // A length mismatch fails first, so a 64-character digest never matches a shorter or longer
  // text.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

base::Result<std::string> sha256_file(const std::filesystem::path& path) {
  const platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return base::fail(platform::errno_error(errno));

  base::Owned<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return base::fail("SHA-256 is not available");

  // Streamed in large blocks: the digest is the same as over the whole file
  // held in memory, without holding it.
  std::vector<unsigned char> buffer(1 << 20);
  for (;;) {
    ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
    if (n < 0) {
      // A read interrupted by a signal is retried rather than failing the checksum.
      if (errno == EINTR) continue;
      return base::fail(platform::errno_error(errno));
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n)) != 1)
      return base::fail("SHA-256 computation failed");
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return base::fail("SHA-256 computation failed");

  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // Each byte gives two characters, high nibble first: 0x3f becomes "3f". SHA-256's 32 bytes
    // therefore give 64 characters.
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xF]);
  }
  return hex;
}

base::Status verify_checksum(const std::filesystem::path& archive, std::string_view expected) {
  std::string actual = TRY_CTX(sha256_file(archive), "Failed to read the downloaded package");
  if (!ascii_equal_ignoring_case(expected, actual))
    return base::fail("Checksum mismatch. Expected " + std::string(expected) + ", got " + actual);
  return {};
}

}  // namespace installer
