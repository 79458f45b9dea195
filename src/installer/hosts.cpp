/*
 * Lists running processes from /proc and refuses an action while any listed host application is
 * among them. Names on both sides are normalised the same way, so a catalog entry "Host.exe"
 * matches a process named "host". A process whose short name may have been cut also contributes
 * its executable path and the first word of its command line. Normalising reduces those to their
 * file names.
 */
#include "installer/hosts.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include <algorithm>
#include <filesystem>

#include "base/owned.hpp"
#include "base/text.hpp"
#include "installer/package_internal.hpp"
#include "platform/system.hpp"

namespace installer {

namespace fs = std::filesystem;

namespace {

// The kernel keeps at most this many bytes of a process name (TASK_COMM_LEN
// less its NUL).
constexpr std::size_t kCommLength = 15;
// Enough of /proc/PID/cmdline for its first word, a program path.
constexpr std::size_t kCmdlinePrefix = PATH_MAX;

std::string strip_suffixes(std::string text, std::string_view suffix) {
  while (text.ends_with(suffix)) text.resize(text.size() - suffix.size());
  return text;
}

// At most the first `limit` bytes of a file under /proc; nothing when it
// cannot be read, which happens whenever its process ends meanwhile (a read
// then fails with ESRCH).
std::optional<std::string> read_proc_file(const fs::path& path, std::size_t limit) {
  const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  // The buffer starts at limit bytes and is shrunk to what was read. A file longer than limit is
  // cut to its first limit bytes.
  std::string text(limit, '\0');
  std::size_t size = 0;
  while (size < limit) {
    const ssize_t n = ::read(fd.get(), text.data() + size, limit - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  text.resize(size);
  return text;
}

}  // namespace

std::string normalise_host_name(std::string_view name) {
  // The path component is taken first, then the suffixes are removed, then the text is trimmed and
  // lower-cased: "/usr/bin/Host.exe" becomes "Host.exe", then "Host", then "host".
  std::string text(last_path_component(name).value_or(name));
  text = strip_suffixes(std::move(text), ".exe");
  text = strip_suffixes(std::move(text), ".app");
  return base::to_lower(base::trim(text));
}

std::vector<std::vector<std::string>> running_process_names() {
  std::vector<std::vector<std::string>> processes;
  const base::Owned<DIR, ::closedir> proc(::opendir("/proc"));
  if (!proc) return processes;
  while (dirent* entry = ::readdir(proc.get())) {
    std::string_view pid = entry->d_name;
    // Only all-digit entries are processes, so ".", ".." and other named entries are skipped.
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    fs::path dir = fs::path("/proc") / pid;
    // One byte over the name limit leaves room for the newline that comm ends with.
    std::optional<std::string> comm = read_proc_file(dir / "comm", kCommLength + 1);
    if (!comm) continue;  // the process ended meanwhile
    if (comm->ends_with('\n')) comm->pop_back();
    std::vector<std::string> names{base::from_utf8_lossy(*comm)};
    // Only a name exactly 15 bytes long may have been cut, so only then are the longer names
    // gathered.
    if (comm->size() == kCommLength) {
      std::error_code ec;
      std::string exe = fs::read_symlink(dir / "exe", ec).string();
      if (!ec) {
        // The kernel appends " (deleted)", 10 bytes, to the exe link of a replaced executable. It
        // is dropped so the file name still matches.
        if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - 10);
        names.push_back(base::from_utf8_lossy(exe));
      }
      if (std::optional<std::string> cmdline = read_proc_file(dir / "cmdline", kCmdlinePrefix); cmdline && !cmdline->empty()) {
        // Arguments are NUL-separated, so the first word runs to the first NUL, or to the end of
        // what was read when there is none.
        std::string first = cmdline->substr(0, cmdline->find('\0'));
        if (!first.empty()) names.push_back(base::from_utf8_lossy(first));
      }
    }
    processes.push_back(std::move(names));
  }
  return processes;
}

base::Status ensure_hosts_closed(const std::vector<std::string>& host_processes) {
  if (host_processes.empty()) return {};
  std::vector<std::string> wanted;
  wanted.reserve(host_processes.size());
  for (const auto& entry : host_processes) wanted.push_back(normalise_host_name(entry));

  std::vector<std::string> found;
  for (const auto& names : running_process_names()) {
    std::vector<std::string> normalised;
    for (const auto& name : names) normalised.push_back(normalise_host_name(name));
    // Each listed entry is tested against every name of this process. found drops repeats by exact
    // text, so two different entries that normalise alike are both named.
    for (std::size_t i = 0; i < host_processes.size(); ++i) {
      bool match = std::find(normalised.begin(), normalised.end(), wanted[i]) != normalised.end();
      if (match && std::find(found.begin(), found.end(), host_processes[i]) == found.end())
        found.push_back(host_processes[i]);
    }
  }
  if (found.empty()) return {};
  std::string message = "Close the running host applications before continuing: ";
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (i) message += ", ";
    message += found[i];
  }
  return base::fail(message);
}

}  // namespace installer
