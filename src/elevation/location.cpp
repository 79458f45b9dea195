// Whether another account could change an install folder while the
// privileged scripts work in it: the walk along the path.
#include "elevation/location.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <ranges>
#include <vector>

#include "platform/access_list.hpp"
#include "platform/path_parts.hpp"
#include "platform/remedy.hpp"
#include "platform/system.hpp"

namespace elevation {

namespace {

using platform::AccountDatabase;
using platform::Grant;
using platform::in_quotes;

// The symbolic links followed on the way to one install folder, at most
// (the kernel's own limit).
constexpr int kMaxLinks = 40;

std::string child_of(const std::string& folder, std::string_view name) {
  return (folder == "/" ? folder : folder + "/") + std::string(name);
}

// A folder on the resolved path.
struct Folder {
  std::string path;  // free of links
  bool exists;       // false: the install script creates it
  bool shared;       // writable by others, with the sticky bit
  uid_t owner;
  gid_t group;
  mode_t mode;
};

Folder existing(const std::string& path, const struct stat& st) {
  return {path, true, false, st.st_uid, st.st_gid, st.st_mode};
}

Folder to_create(const std::string& path) { return {path, false, false, 0, 0, 0}; }

// Who could change the install folder while the scripts work in it as
// administrator (see location_access_problem in the header). Path lookups go
// only through folders already found safe, which no other account can
// change, so checking by path stays true until the scripts run. A link
// counts as an entry of its folder: where only trusted accounts can write,
// nobody else can replace it, whoever owns it; in a sticky shared folder its
// owner could, so it must belong to a trusted account. Its target is then
// walked like the rest of the path. A sticky shared folder may hold an
// existing entry of the path (others cannot rename or remove it), but nothing
// may be created in it: another account could take the name first. What the
// script creates takes its access list from the default list of the folder
// it is created in, and folders created in it hand that list on.
class Walk {
 public:
  Walk(std::string_view install_path, std::string_view bundle_name, const AccountDatabase& accounts)
      : install_path_(install_path),
        bundle_name_(bundle_name),
        accounts_(accounts),
        install_folder_("the install folder " + in_quotes(install_path)) {
    for (std::string_view part : platform::path_parts(install_path)) normal_ += "/" + std::string(part);
  }

  // The refusal, or none.
  std::optional<std::string> problem() {
    std::optional<std::string> found = start_at_root();
    while (!found && !rest_.empty()) found = next_part();
    if (!found) found = shared_install_folder();
    if (!found) found = inherited_write();
    if (!found) found = existing_bundle();
    return found;
  }

 private:
  bool trusted(uid_t owner) const { return owner == 0 || owner == user_; }
  bool last_part() const { return rest_.empty(); }

  // The subject of a refusal: the install folder (where the resolved path
  // ends) or a folder on the way to it.
  std::string subject(const std::string& path, bool last) const {
    if (!last) return "the folder " + in_quotes(path) + " on the way to " + install_folder_;
    if (path == normal_) return install_folder_;
    return install_folder_ + ", which leads to " + in_quotes(path) + ",";
  }
  std::string on_the_way(const std::string& path) const {
    return in_quotes(path) + " on the way to " + install_folder_;
  }
  static std::string unreadable(const std::string& text, int error_number) {
    return text + " could not be checked: " + platform::errno_error(error_number).to_string();
  }
  static std::string shared_text(std::string_view name) {
    return " is writable by its group or by others (the sticky bit does not stop them from creating " +
           in_quotes(name) + " first)";
  }

  // Who other than root and this user may write to the existing `folder`
  // through its access list (`type` ACL_TYPE_ACCESS) or default list
  // (ACL_TYPE_DEFAULT), or the system's error number.
  std::expected<std::optional<Grant>, int> writer(const Folder& folder, acl_type_t type) const {
    return foreign_write(folder.path, type, folder.owner, folder.group, folder.mode, user_, accounts_);
  }

  std::optional<std::string> start_at_root() {
    struct stat st {};
    if (::lstat("/", &st) != 0) return unreadable(on_the_way("/"), errno);
    const std::vector<std::string_view> parts = platform::path_parts(install_path_);
    rest_.assign(parts.begin(), parts.end());
    return enter(existing("/", st));
  }

  // Takes the existing folder `folder` on the path, or refuses it.
  std::optional<std::string> enter(Folder folder) {
    if (!trusted(folder.owner))
      return subject(folder.path, last_part()) + " is" +
             owner_text(folder.owner, folder.path, folder.mode, "", accounts_);
    const auto writers = writer(folder, ACL_TYPE_ACCESS);
    if (!writers) return unreadable(on_the_way(folder.path), writers.error());
    const std::optional<Grant>& grant = *writers;
    if (grant && !(folder.mode & S_ISVTX))
      return subject(folder.path, last_part()) + write_text(*grant, folder.path, folder.owner, folder.mode, accounts_);
    folder.shared = grant.has_value();
    folders_.push_back(std::move(folder));
    return std::nullopt;
  }

  // Takes the next part of the path.
  std::optional<std::string> next_part() {
    const std::string part = std::move(rest_.front());
    rest_.pop_front();
    if (part == ".") return std::nullopt;
    if (part == "..") {
      if (folders_.size() > 1) folders_.pop_back();
      return std::nullopt;
    }
    const Folder& here = folders_.back();
    const std::string path = child_of(here.path, part);
    if (!here.exists) {
      folders_.push_back(to_create(path));
      return std::nullopt;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return missing(path, part, errno);
    if (S_ISLNK(st.st_mode)) return follow(path, st);
    if (!S_ISDIR(st.st_mode)) return on_the_way(path) + " is not a folder";
    return enter(existing(path, st));
  }

  // A part that `lstat` did not find: the script creates it, unless in a
  // sticky shared folder.
  std::optional<std::string> missing(const std::string& path, std::string_view part, int error_number) {
    if (error_number != ENOENT) return unreadable(on_the_way(path), error_number);
    const Folder& here = folders_.back();
    if (here.shared)
      return subject(here.path, false) + shared_text(part) + create_first_text(install_path_, path, accounts_);
    folders_.push_back(to_create(path));
    return std::nullopt;
  }

  // The link `path`: its target takes its place in the rest of the path.
  std::optional<std::string> follow(const std::string& path, const struct stat& st) {
    if (folders_.back().shared && !trusted(st.st_uid)) {
      const std::string owner = owner_text(st.st_uid, path, st.st_mode, "-h", accounts_);
      if (last_part()) return install_folder_ + " is a symbolic link" + owner;
      return "the symbolic link " + in_quotes(path) + " on the way to " + install_folder_ + " is" + owner;
    }
    if (++links_ > kMaxLinks) {
      if (last_part() && path == normal_) return install_folder_ + " leads through too many levels of symbolic links";
      return "the symbolic link " + in_quotes(path) + " on the way to " + install_folder_ +
             " leads through too many levels of symbolic links";
    }
    char target[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof target)
      return unreadable(on_the_way(path), n < 0 ? errno : ENAMETOOLONG);
    const std::string_view text(target, static_cast<std::size_t>(n));
    const std::vector<std::string_view> through = platform::path_parts(text);
    rest_.insert(rest_.begin(), through.begin(), through.end());
    if (text.starts_with('/')) folders_.resize(1);
    return std::nullopt;
  }

  // An existing install folder that is sticky and shared.
  std::optional<std::string> shared_install_folder() const {
    const Folder& last = folders_.back();
    if (!last.shared) return std::nullopt;
    return subject(last.path, true) + shared_text(bundle_name_) +
           chmod_text(last.path, last.owner, last.mode, accounts_);
  }

  // Write access that the default list of the folder where the script starts
  // creating (the install folder, or the last folder on the way that exists;
  // "/" always does) hands on.
  std::optional<std::string> inherited_write() const {
    const Folder& start = *std::ranges::find_if(folders_ | std::views::reverse, &Folder::exists);
    const auto writers = writer(start, ACL_TYPE_DEFAULT);
    if (!writers) return unreadable(on_the_way(start.path), writers.error());
    const std::optional<Grant>& grant = *writers;
    if (!grant) return std::nullopt;
    return subject(start.path, folders_.back().exists) +
           inherited_write_text(*grant, start.path, start.owner, start.mode, accounts_);
  }

  // An existing bundle in the install folder.
  std::optional<std::string> existing_bundle() const {
    if (!folders_.back().exists) return std::nullopt;
    const std::string path = child_of(folders_.back().path, bundle_name_);
    const std::string bundle = "the bundle " + in_quotes(path);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return std::nullopt;
      return unreadable(bundle, errno);
    }
    if (!trusted(st.st_uid)) return bundle + " is" + owner_text(st.st_uid, path, st.st_mode, "-R", accounts_);
    if (!S_ISDIR(st.st_mode)) return std::nullopt;
    const auto writers = writer(existing(path, st), ACL_TYPE_ACCESS);
    if (!writers) return unreadable(bundle, writers.error());
    const std::optional<Grant>& grant = *writers;
    if (!grant) return std::nullopt;
    return bundle + write_text(*grant, path, st.st_uid, st.st_mode, accounts_);
  }

  const std::string_view install_path_;
  const std::string_view bundle_name_;
  const AccountDatabase& accounts_;
  const uid_t user_ = ::geteuid();
  const std::string install_folder_;
  std::string normal_;              // the install path without empty parts
  std::deque<std::string> rest_;    // the parts still to walk
  std::vector<Folder> folders_;     // the resolved path so far
  int links_ = 0;                   // followed so far
};

}  // namespace

std::optional<std::string> location_access_problem(std::string_view install_path, std::string_view bundle_name,
                                                   const platform::AccountDatabase& accounts) {
  return Walk(install_path, bundle_name, accounts).problem();
}

std::optional<std::string> privileged_location_problem(std::string_view install_path, std::string_view bundle_name) {
  if (auto problem = bundle_location_problem(install_path, bundle_name)) return problem;
  return location_access_problem(install_path, bundle_name, platform::system_accounts());
}

}  // namespace elevation
