// Whether another account could change an install folder while the
// privileged scripts work in it: platform::FolderWalk along the path, then
// what only an install folder needs.
#include "elevation/location.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ranges>
#include <vector>

#include "platform/access_list.hpp"
#include "platform/folder_walk.hpp"
#include "platform/remedy.hpp"

namespace elevation {

namespace {

using platform::AccountDatabase;
using platform::FolderWalk;
using platform::Grant;
using platform::in_quotes;
using platform::WalkedFolder;

// Said where no command can mend a folder.
constexpr std::string_view kInstead = "use another install folder";

std::string child_of(const std::string& folder, std::string_view name) {
  return (folder == "/" ? folder : folder + "/") + std::string(name);
}

std::string shared_text(std::string_view name) {
  return " is writable by its group or by others (the sticky bit does not stop them from creating " +
         in_quotes(name) + " first)";
}

// Who could change the install folder while the scripts work in it as
// administrator (see location_access_problem in the header): the walk along
// the path, then what only an install folder needs. A sticky shared folder
// may hold an existing entry of the path (others cannot rename or remove
// it), but nothing may be created in it: another account could take the
// name first. What the script creates takes its access list from the
// default list of the folder it is created in, and folders created in it
// hand that list on.
class Walk {
 public:
  Walk(std::string_view install_path, std::string_view bundle_name, const AccountDatabase& accounts)
      : bundle_name_(bundle_name), walk_(install_path, rules(install_path, accounts), accounts) {}

  // The refusal, or none.
  std::optional<std::string> problem() {
    std::optional<std::string> found = walk_.walk();
    if (!found) found = shared_install_folder();
    if (!found) found = inherited_write();
    if (!found) found = existing_bundle();
    return found;
  }

 private:
  platform::WalkRules rules(std::string_view install_path, const AccountDatabase& accounts) {
    platform::WalkRules rules;
    rules.target = "the install folder " + in_quotes(install_path);
    rules.creation_in_shared = [this, install_path, &accounts](const WalkedFolder& shared, const std::string& created,
                                                                std::string_view name) -> std::optional<std::string> {
      return walk_.subject(shared.path, false) + shared_text(name) +
             platform::create_first_text(install_path, created, accounts, kInstead);
    };
    rules.instead = kInstead;
    return rules;
  }

  const AccountDatabase& accounts() const { return walk_.accounts(); }
  bool trusted(uid_t owner) const { return owner == 0 || owner == ::geteuid(); }

  // An existing install folder that is sticky and shared.
  std::optional<std::string> shared_install_folder() const {
    const WalkedFolder& last = walk_.folders().back();
    if (!last.shared) return std::nullopt;
    return walk_.subject(last.path, true) + shared_text(bundle_name_) +
           platform::chmod_text(last.path, last.owner, last.mode, accounts(), kInstead);
  }

  // Write access that the default list of the folder where the script starts
  // creating (the install folder, or the last folder on the way that exists;
  // "/" always does) hands on.
  std::optional<std::string> inherited_write() const {
    const std::vector<WalkedFolder>& folders = walk_.folders();
    const WalkedFolder& start = *std::ranges::find_if(folders | std::views::reverse, &WalkedFolder::exists);
    const auto writers = walk_.writer(start, ACL_TYPE_DEFAULT);
    if (!writers) return FolderWalk::unreadable(walk_.on_the_way(start.path), writers.error());
    const std::optional<Grant>& grant = *writers;
    if (!grant) return std::nullopt;
    return walk_.subject(start.path, folders.back().exists) +
           platform::inherited_write_text(*grant, start.path, start.owner, start.mode, accounts(), kInstead);
  }

  // An existing bundle in the install folder.
  std::optional<std::string> existing_bundle() const {
    const WalkedFolder& last = walk_.folders().back();
    if (!last.exists) return std::nullopt;
    const std::string path = child_of(last.path, bundle_name_);
    const std::string bundle = "the bundle " + in_quotes(path);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return std::nullopt;
      return FolderWalk::unreadable(bundle, errno);
    }
    if (!trusted(st.st_uid))
      return bundle + " is" + platform::owner_text(st.st_uid, path, st.st_mode, "-R", accounts(), kInstead);
    if (!S_ISDIR(st.st_mode)) return std::nullopt;
    const auto writers = walk_.writer(FolderWalk::existing(path, st), ACL_TYPE_ACCESS);
    if (!writers) return FolderWalk::unreadable(bundle, writers.error());
    const std::optional<Grant>& grant = *writers;
    if (!grant) return std::nullopt;
    return bundle + platform::write_text(*grant, path, st.st_uid, st.st_mode, accounts(), kInstead);
  }

  const std::string_view bundle_name_;
  FolderWalk walk_;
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
