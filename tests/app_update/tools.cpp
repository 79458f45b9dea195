/*
 * Implements the test helpers by running external tools as child processes: run_program spawns a
 * program found through PATH with all three standard streams on /dev/null and returns its exit
 * status, and the key, signature, certificate and archive helpers build argument lists for
 * minisign, openssl and tar on top of it. Each helper that needs a tool to succeed throws
 * std::runtime_error when it exits non-zero, and returns the produced file's contents read back
 * from disk.
 */
#include "app_update/tools.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "base/base64.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace test {

int run_program(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The const_cast is needed because posix_spawnp takes char* const[]; the pointers stay valid
  // because `args` is borrowed unchanged for the whole call.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input comes from /dev/null too, so a tool that tries to prompt reads end of file
  // instead of waiting on the terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // A spawn failure, such as a program missing from PATH, a failed wait and a death by signal all
  // give -1, which no real exit status can be.
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string MinisignKey::public_text() const { return read_file(public_file); }
std::string MinisignKey::public_base64() const { return base::base64_encode(public_text()); }

MinisignKey make_minisign_key(const std::filesystem::path& dir, const std::string& name) {
  // Both files sit in `dir` named after `name`; for example "release" gives release.pub and
  // release.key.
  MinisignKey key{dir / (name + ".pub"), dir / (name + ".key")};
  // -f allows overwriting an existing key pair of that name, and -W leaves the secret key without
  // a password, so minisign asks nothing on input.
  if (run_program({"minisign", "-G", "-f", "-W", "-p", key.public_file.string(), "-s",
                   key.secret_file.string()}) != 0)
    throw std::runtime_error("minisign -G failed");
  return key;
}

std::string minisign_sign(const MinisignKey& key, const std::filesystem::path& file,
                          const std::optional<std::string>& trusted_comment, bool legacy) {
  // The signature is written beside the signed file as its name plus ".minisig", and the text
  // returned is read back right after signing.
  std::filesystem::path sig = file.string() + ".minisig";
  std::vector<std::string> args = {"minisign", "-S", "-s", key.secret_file.string(), "-m", file.string(),
                                   "-x", sig.string()};
  // -l asks for a legacy signature, made over the file itself rather than over its hash.
  if (legacy) args.push_back("-l");
  if (trusted_comment) {
    args.push_back("-t");
    args.push_back(*trusted_comment);
  }
  if (run_program(args) != 0) throw std::runtime_error("minisign -S failed");
  return read_file(sig);
}

bool minisign_accepts(const std::filesystem::path& public_file, const std::filesystem::path& file,
                      const std::filesystem::path& signature_file) {
  // Output is discarded, so only exit status 0 counts as acceptance; a minisign that cannot be run
  // also reads as a rejection.
  return run_program({"minisign", "-V", "-q", "-p", public_file.string(), "-m", file.string(), "-x",
                      signature_file.string()}) == 0;
}

std::string fake_elf(const std::string& payload) {
  std::string elf = "\x7f" "ELF\x02\x01\x01";
  // The header is padded with zero bytes to 64 bytes, so the payload always starts at offset 64;
  // for example "release 0.5.0" gives a 77-byte file.
  elf.resize(64, '\0');
  return elf + payload;
}

std::string make_ca_for_name(const std::filesystem::path& dir, const std::string& name,
                             std::filesystem::path& cert_file, std::filesystem::path& key_file) {
  auto p = [&](const char* file) { return (dir / file).string(); };
  // The extension file, read by the third step, gives the server certificate a subject alternative
  // name for `name` and marks it as no authority.
  write_file(dir / "server.ext", "subjectAltName=DNS:" + name + "\nbasicConstraints=CA:FALSE\n");
  // The steps must run in this order: a self-signed P-256 authority valid for two days, then a key
  // and signing request for the server, then the authority signing that request with the
  // extensions.
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       p("ca.key"), "-out", p("ca.pem"), "-days", "2", "-subj", "/CN=Name Test CA", "-addext",
       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       p("server.key"), "-out", p("server.csr"), "-subj", "/CN=" + name},
      {"openssl", "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
       "-CAcreateserial", "-out", p("server.pem"), "-days", "2", "-extfile", p("server.ext")},
  };
  for (const auto& step : steps)
    if (run_program(step) != 0) throw std::runtime_error("openssl failed");
  // The out-parameters are set only once every step has succeeded; after a throw they keep their
  // earlier values.
  cert_file = dir / "server.pem";
  key_file = dir / "server.key";
  return read_file(dir / "ca.pem");
}

std::string make_tar_gz(const std::vector<std::pair<std::string, std::string>>& files) {
  TempDir dir;
  // With --no-recursion and each name listed, the archive holds exactly the given entries in the
  // given order, and a directory entry brings nothing beneath it.
  std::vector<std::string> args = {"tar", "--no-recursion", "-czf", (dir / "out.tar.gz").string(), "-C", (dir / "in").string()};
  std::filesystem::create_directories(dir / "in");
  for (const auto& [name, content] : files) {
    // A name ending in "/" becomes a directory and its content is ignored.
    if (name.ends_with("/")) std::filesystem::create_directories(dir / "in" / name);
    else write_file(dir / "in" / name, content);
    args.push_back(name);
  }
  if (run_program(args) != 0) throw std::runtime_error("tar failed");
  return read_file(dir / "out.tar.gz");
}

}  // namespace test
