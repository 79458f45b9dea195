// The walk along a path, judging each folder on the way.
#include "platform/folder_walk.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <iterator>
#include <utility>

#include "platform/path_parts.hpp"
#include "platform/remedy.hpp"
#include "platform/system.hpp"

namespace platform {

namespace {

// The symbolic links followed on the way to one path, at most (the kernel's
// own limit).
constexpr int kMaxLinks = 40;

std::string child_of(const std::string& folder, std::string_view name) {
  return (folder == "/" ? folder : folder + "/") + std::string(name);
}

WalkedFolder to_create(const std::string& path) { return {path, false, false, 0, 0, 0, -1}; }

}  // namespace

FolderWalk::FolderWalk(std::string_view path, WalkRules rules, const AccountDatabase& accounts)
    : rules_(std::move(rules)), accounts_(accounts), user_(::geteuid()), path_(path) {
  for (std::string_view part : path_parts(path)) normal_ += "/" + std::string(part);
}

WalkedFolder FolderWalk::existing(const std::string& path, const struct stat& st, int part) {
  return {path, true, false, st.st_uid, st.st_gid, st.st_mode, part};
}

std::optional<std::string> FolderWalk::walk() {
  std::optional<std::string> found = start_at_root();
  while (!found && !rest_.empty()) found = next_part();
  return found;
}

std::string FolderWalk::subject(const std::string& path, bool last) const {
  if (!last) return "the folder " + in_quotes(path) + " on the way to " + rules_.target;
  if (path == normal_) return rules_.target;
  return rules_.target + ", which leads to " + in_quotes(path) + ",";
}

std::string FolderWalk::on_the_way(const std::string& path) const {
  return in_quotes(path) + " on the way to " + rules_.target;
}

std::string FolderWalk::unreadable(const std::string& text, int error_number) {
  return text + " could not be checked: " + errno_error(error_number).to_string();
}

std::expected<std::optional<Grant>, int> FolderWalk::writer(const WalkedFolder& folder, acl_type_t type) const {
  return foreign_write(folder.path, type, folder.owner, folder.group, folder.mode, user_, accounts_);
}

std::optional<std::string> FolderWalk::unreachable(std::string text) {
  if (!rules_.stops_where_unreachable) return text;
  rest_.clear();
  return std::nullopt;
}

std::optional<std::string> FolderWalk::start_at_root() {
  struct stat st {};
  if (::lstat("/", &st) != 0) return unreachable(unreadable(on_the_way("/"), errno));
  const std::vector<std::string_view> parts = path_parts(path_);
  rest_.clear();
  for (std::size_t i = 0; i < parts.size(); ++i) rest_.push_back({std::string(parts[i]), static_cast<int>(i)});
  return enter(existing("/", st));
}

// Takes the existing folder `folder` on the path, or refuses it; a folder
// the rules mend is looked at again, once (as it is then, or as it would be
// in a check that changes nothing).
std::optional<std::string> FolderWalk::enter(WalkedFolder folder, bool mended) {
  if (!trusted(folder.owner))
    return subject(folder.path, at_target()) + " is" +
           owner_text(folder.owner, folder.path, folder.mode, "", accounts_, rules_.instead);
  // A sticky folder that others may write to by its mode (their entry of
  // its access list, where it has one) is shared whatever else its list says.
  if ((folder.mode & S_ISVTX) && (folder.mode & S_IWOTH)) {
    folder.shared = true;
    folders_.push_back(std::move(folder));
    return std::nullopt;
  }
  const auto writers = writer(folder, ACL_TYPE_ACCESS);
  if (!writers) return unreadable(on_the_way(folder.path), writers.error());
  const std::optional<Grant>& grant = *writers;
  if (grant && !(folder.mode & S_ISVTX)) {
    const Mended mend = !mended && rules_.mend ? rules_.mend(folder, folders_) : Mended::no;
    if (mend == Mended::would) {
      folder.mode &= ~mode_t{S_IWGRP | S_IWOTH};
      return enter(std::move(folder), true);
    }
    if (mend == Mended::yes) {
      struct stat st {};
      if (::lstat(folder.path.c_str(), &st) != 0) return unreadable(on_the_way(folder.path), errno);
      if (!S_ISDIR(st.st_mode)) return on_the_way(folder.path) + " is not a folder";
      return enter(existing(folder.path, st, folder.part), true);
    }
    return subject(folder.path, at_target()) +
           write_text(*grant, folder.path, folder.owner, folder.mode, accounts_, rules_.instead);
  }
  folder.shared = grant.has_value();
  folders_.push_back(std::move(folder));
  return std::nullopt;
}

// Takes the next part of the path.
std::optional<std::string> FolderWalk::next_part() {
  const Part taken = std::move(rest_.front());
  rest_.pop_front();
  const std::string& part = taken.text;
  if (part == ".") return std::nullopt;
  if (part == "..") {
    if (folders_.size() > 1) folders_.pop_back();
    return std::nullopt;
  }
  const WalkedFolder& here = folders_.back();
  const std::string path = child_of(here.path, part);
  if (!here.exists) {
    folders_.push_back(to_create(path));
    return std::nullopt;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return missing(path, part, errno);
  if (S_ISLNK(st.st_mode)) return follow(path, st);
  if (!S_ISDIR(st.st_mode)) return unreachable(on_the_way(path) + " is not a folder");
  return enter(existing(path, st, taken.index));
}

// A part that `lstat` did not find: created later, unless the rules refuse
// that in a sticky shared folder.
std::optional<std::string> FolderWalk::missing(const std::string& path, std::string_view part, int error_number) {
  if (error_number != ENOENT) return unreachable(unreadable(on_the_way(path), error_number));
  const WalkedFolder& here = folders_.back();
  if (here.shared && rules_.creation_in_shared)
    if (std::optional<std::string> refused = rules_.creation_in_shared(here, path, part)) return refused;
  folders_.push_back(to_create(path));
  return std::nullopt;
}

// The link `path`: its target takes its place in the rest of the path. One
// of another account's is refused wherever it sits, naming the link, not
// where it leads.
std::optional<std::string> FolderWalk::follow(const std::string& path, const struct stat& st) {
  if (!trusted(st.st_uid)) {
    const std::string owner = link_owner_text(st.st_uid, path, folders_.back().owner, accounts_, rules_.instead);
    if (at_target()) return rules_.target + " is a symbolic link" + owner;
    return "the symbolic link " + in_quotes(path) + " on the way to " + rules_.target + " is" + owner;
  }
  if (++links_ > kMaxLinks) {
    if (at_target() && path == normal_)
      return unreachable(rules_.target + " leads through too many levels of symbolic links");
    return unreachable("the symbolic link " + in_quotes(path) + " on the way to " + rules_.target +
                       " leads through too many levels of symbolic links");
  }
  char target[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof target)
    return unreachable(unreadable(on_the_way(path), n < 0 ? errno : ENAMETOOLONG));
  const std::string_view text(target, static_cast<std::size_t>(n));
  std::deque<Part> through;
  for (std::string_view part : path_parts(text)) through.push_back({std::string(part), -1});
  rest_.insert(rest_.begin(), std::make_move_iterator(through.begin()), std::make_move_iterator(through.end()));
  if (text.starts_with('/')) folders_.resize(1);
  return std::nullopt;
}

}  // namespace platform
