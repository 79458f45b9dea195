// Whether an install folder and a bundle name are safe to hand to the
// privileged scripts: the names, and who else could change the folders on
// the way while the scripts work in them as administrator.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "elevation/bundle_name.hpp"
#include "platform/accounts.hpp"

namespace elevation {

// Why another account could change the install folder while the scripts work
// in it as administrator (a race that would steer the copy, the ownership
// and mode change or the removal to another file), or none; for names that
// `bundle_location_problem` accepts. Resolved with lstat one component at a
// time, link targets included: every existing folder on the way must belong
// to root or to this account (the effective user) and must not let anyone
// else write to it. A folder's mode and access list count, after the list's
// mask: its others, a named account other than root and this account, and a
// named or owning group other than root's (gid 0) and the owner's private
// group must not have write access. A private group is named like its
// owner, is no other account's primary group, and no group entry with its
// id lists another account as a member. A folder writable by others with
// the sticky bit (/tmp) may hold the path, but must not be the install
// folder nor the folder in which the first missing folder of the path would
// be created. A symbolic link on the way must belong to root or to this
// account wherever it sits (in a folder only they can write to now, it may
// have been put there while the folder was open to others). Folders that do
// not exist yet are fine below a safe one (the script creates them), unless
// the folder where the script starts creating (the install folder when it
// exists) has a default access list that would hand such write access on.
// An existing bundle must belong to root or to this account and, as a
// folder, not let anyone else write to it. The text names the folder or
// link, the account or access at fault and the command that mends it
// (`chmod`, `setfacl`, `chown`, `mkdir`, or `rm` for a link, the path quoted
// for the shell, with `sudo` where only root may run it for this user); a
// path that cannot be checked
// (a system error, a file where a folder should be, too many links) gets
// the reason and no command. An access list that cannot be read to its
// end counts as one that cannot be checked. No command is given that would
// change a folder shared by design (sticky, and writable by its group or by
// others), or the home folder of an account other than root and this user
// (as `accounts` gives it, "/" counting as none) or anything in it, or that
// would name a path that is not valid UTF-8: the text gives the reason and
// asks for another install folder instead.
std::optional<std::string> location_access_problem(std::string_view install_path, std::string_view bundle_name,
                                                   const platform::AccountDatabase& accounts = platform::system_accounts());

// `bundle_location_problem`, then `location_access_problem`.
std::optional<std::string> privileged_location_problem(std::string_view install_path, std::string_view bundle_name);

}  // namespace elevation
