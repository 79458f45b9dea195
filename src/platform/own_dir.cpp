// The program's own folders: the check of each, and their creation.
#include "platform/own_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/stderr_line.hpp"
#include "platform/accounts.hpp"
#include "platform/files.hpp"
#include "platform/folder_walk.hpp"
#include "platform/path_parts.hpp"
#include "platform/platform.hpp"
#include "platform/remedy.hpp"

namespace platform {
namespace {

// Links followed at most on the way to a folder of the program's own, as the
// system follows them in a path.
constexpr int kMaxLinks = 40;

// `text` with its first letter small, to stand inside a sentence.
std::string inside_sentence(std::string_view text) {
  std::string out(text);
  if (!out.empty() && out.front() >= 'A' && out.front() <= 'Z') out.front() = static_cast<char>(out.front() - 'A' + 'a');
  return out;
}

// The parts of a walked path (counted from 0) that name ~/.local and
// ~/.local/share, the folders that other programs make under umask 002 and
// that the check of the program's own folders mends: where that path is the
// default way, the home (as HOME or the account database gives it) joined
// with .local/share. -1 else.
struct DefaultWay {
  int local = -1;
  int share = -1;
};

DefaultWay default_way(const std::string& path) {
  const std::optional<std::string> home = home_dir();
  if (!home) return {};
  std::vector<std::string_view> way = path_parts(*home);
  way.push_back(".local");
  way.push_back("share");
  if (path_parts(path) != way) return {};
  const int share = static_cast<int>(way.size()) - 1;
  return {share - 1, share};
}

// Whether the walk may mend `folder`, found after the folders `above`:
// ~/.local or ~/.local/share of the default way `way`, each reached by its
// own name in the folder before it (the home however it was reached, then
// ~/.local), not through a link, and the user's own.
bool mendable(const WalkedFolder& folder, const std::vector<WalkedFolder>& above, const DefaultWay& way) {
  if (way.local < 0 || folder.owner != ::geteuid()) return false;
  if (folder.part == way.local) return true;
  return folder.part == way.share && !above.empty() && above.back().part == way.local;
}

// Takes write access for group and others away from `folder` on the way to
// a folder of the program's own (`leads_to`, "the data folder PATH"),
// saying so on standard error; answers whether it did. The folders above it
// are safe already, so its path leads to the folder that the walk looked at.
// Threads that find the same folder take turns, so that it is said once.
bool make_not_writable_by_others(const WalkedFolder& folder, const std::string& leads_to) {
  static std::mutex turns;
  const std::lock_guard turn(turns);
  struct stat st;
  if (::lstat(folder.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != folder.owner) return false;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;  // another thread's turn did it
  if (::chmod(folder.path.c_str(), st.st_mode & 07777 & ~mode_t{S_IWGRP | S_IWOTH}) != 0) return false;
  base::write_stderr_line("The folder " + in_quotes(folder.path) + " on the way to " + leads_to +
                          " was writable by other accounts; their write access is removed (chmod go-w)");
  return true;
}

// Said where no command can mend a folder on the way.
constexpr std::string_view kInstead = "use another data folder (XDG_DATA_HOME)";

// The folders on the way to `at` (those above it, walked from "/"), which
// no other account may change (see FolderWalk), with the mending above
// (`change` false: a folder it would mend counts as mended, and nothing is
// changed). Errors begin with `named` ("The data folder PATH"); a path that
// cannot be looked at is no error here: nothing is reached through it.
base::Status check_way(const std::filesystem::path& at, const std::string& named, bool change) {
  std::error_code ec;
  std::string path = (at.is_absolute() ? at : std::filesystem::absolute(at, ec)).native();
  while (path.size() > 1 && path.ends_with('/')) path.pop_back();
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  const std::string above = slash == 0 ? std::string("/") : path.substr(0, slash);
  WalkRules rules;
  rules.target = "it";
  rules.ends_at_target = false;
  rules.stops_where_unreachable = true;
  rules.mend = [way = default_way(above), leads_to = inside_sentence(named), change](
                   const WalkedFolder& folder, const std::vector<WalkedFolder>& before) {
    if (!mendable(folder, before, way)) return Mended::no;
    if (!change) return Mended::would;
    return make_not_writable_by_others(folder, leads_to) ? Mended::yes : Mended::no;
  };
  rules.instead = kInstead;
  if (std::optional<std::string> refused = FolderWalk(above, std::move(rules), system_accounts()).walk())
    return base::fail(named + " is not used: " + *refused);
  return {};
}

// How the symbolic link `link` of another account at the name of a folder
// of the program's own is removed (the folder it is in was found safe).
std::string removal_of_link(const std::filesystem::path& link) {
  std::error_code ec;
  const std::filesystem::path path = link.is_absolute() ? link : std::filesystem::absolute(link, ec);
  struct stat folder;
  if (::lstat(path.parent_path().c_str(), &folder) != 0) return "";
  return remove_link_text(path.native(), folder.st_uid, system_accounts(), kInstead);
}

// The checks of open_own_dir; with `change` false, changing nothing (a
// folder it would mend or make private counts as done) and opening nothing.
base::Result<OwnDir> inspect_own_dir(const std::filesystem::path& dir, std::string_view subject, bool change) {
  const std::string named = std::string(subject) + " " + display_path(dir);
  std::filesystem::path at = dir.empty() ? std::filesystem::path(".") : dir;
  bool linked = false;
  for (int links = 0;; ++links) {
    TRY(check_way(at, named, change));
    // Opened as a path first, which needs no access to the folder itself
    // (only to the folders on the way): whose it is is known before
    // anything else, also for another account's folder that the user may
    // not read (0700, 0711), which would otherwise look like no folder.
    const UniqueFd found(open_retry(at.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (found.get() >= 0) {
      struct stat st;
      if (::fstat(found.get(), &st) != 0) return std::unexpected(errno_error(errno));
      if (!users_or_roots(st.st_uid))
        return base::fail(named + (linked ? " leads to " + display_path(at) + ", which" : "") + " belongs to " +
                          another_account(st.st_uid));
      if (!change) return OwnDir{};
      // The same folder opened for reading, through the descriptor (no
      // name that could lead elsewhere meanwhile).
      UniqueFd fd(openat_retry(found.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
      if (fd.get() < 0) return OwnDir{UniqueFd(), errno};
      if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0)
        return std::unexpected(
            errno_error(errno).context(named + " is open to other accounts and could not be made private"));
      return OwnDir{std::move(fd), 0};
    }
    // A symbolic link at the name shows as "Not a directory" (or as a loop).
    const int err = errno;
    if ((err != ENOTDIR && err != ELOOP) || links == kMaxLinks) return OwnDir{UniqueFd(), err};
    const UniqueFd link(open_retry(at.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (link.get() < 0 || ::fstat(link.get(), &st) != 0) return OwnDir{UniqueFd(), errno};
    if (S_ISDIR(st.st_mode)) continue;  // a folder took the link's place meanwhile
    if (!S_ISLNK(st.st_mode)) return OwnDir{UniqueFd(), err};
    if (!users_or_roots(st.st_uid))
      return base::fail(named + (linked ? " leads to the symbolic link " + display_path(at) + " of "
                                        : " is a symbolic link of ") +
                        another_account(st.st_uid) + removal_of_link(at));
    const std::string target = TRY(read_link_at(link.get(), ""));
    at = !target.empty() && target.front() == '/' ? std::filesystem::path(target) : at.parent_path() / target;
    linked = true;
  }
}

}  // namespace

base::Result<OwnDir> open_own_dir(const std::filesystem::path& dir, std::string_view subject) {
  return inspect_own_dir(dir, subject, true);
}

base::Status check_own_dir(const std::filesystem::path& dir, std::string_view subject) {
  TRY(inspect_own_dir(dir, subject, false));
  return {};
}

base::Status create_dir_all(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  auto is_dir = [&] {
    struct stat st;
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  int err = errno;
  if (err == ENOENT && dir.has_parent_path() && dir.parent_path() != dir) {
    TRY(create_dir_all(dir.parent_path()));
    if (::mkdir(dir.c_str(), 0700) == 0) return {};
    err = errno;
  }
  if (is_dir()) return {};  // existed already, or made meanwhile
  return std::unexpected(errno_error(err));
}

base::Status keep_own_dir_private(const std::filesystem::path& dir, std::string_view subject) {
  TRY(open_own_dir(dir, subject));
  return {};
}

base::Status create_own_dir(const std::filesystem::path& dir, std::string_view subject) {
  // The way there is checked before anything is made on it.
  TRY(keep_own_dir_private(dir, subject));
  TRY(create_dir_all(dir));
  return keep_own_dir_private(dir, subject);
}

}  // namespace platform
