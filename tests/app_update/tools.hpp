// Test helpers of the app_update suites: throw-away minisign keys made with
// the minisign tool, and packages to sign and install.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace test {

// Runs a program (looked up in PATH) with `args`, its output discarded;
// returns its exit status, or -1 when it could not run.
int run_program(const std::vector<std::string>& args);

struct MinisignKey {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;
  std::string public_text() const;    // the public-key file's text
  std::string public_base64() const;  // that text in Base64, as the build setting holds it
};

// A new key pair without a password in `dir`, its files named after `name`.
MinisignKey make_minisign_key(const std::filesystem::path& dir, const std::string& name);

// Signs `file` and returns the signature file's text. With a trusted comment
// minisign writes it as given, otherwise its own ("timestamp:...\tfile:...").
std::string minisign_sign(const MinisignKey& key, const std::filesystem::path& file,
                          const std::optional<std::string>& trusted_comment = std::nullopt,
                          bool legacy = false);

// Whether `minisign -V` accepts `signature_file` for `file` with the public
// key file `public_file`.
bool minisign_accepts(const std::filesystem::path& public_file, const std::filesystem::path& file,
                      const std::filesystem::path& signature_file);

// A stand-in AppImage: an ELF header followed by `payload`.
std::string fake_elf(const std::string& payload);

// A throw-away authority (its certificate as PEM, returned) and a server
// certificate it signs for the host name `name` only, written into `dir`
// (made with the openssl tool).
std::string make_ca_for_name(const std::filesystem::path& dir, const std::string& name,
                             std::filesystem::path& cert_file, std::filesystem::path& key_file);

// A gzip-compressed tar archive holding `files` (name, content), in order.
std::string make_tar_gz(const std::vector<std::pair<std::string, std::string>>& files);

}  // namespace test
