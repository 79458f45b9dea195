// The ends of the folder checks' refusals (the install folder's, and the
// folders on the way to the program's own): who is at fault, and the
// command that mends the folder, its path quoted for the shell, or why no
// command is given.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/access_list.hpp"
#include "platform/accounts.hpp"

namespace platform {

// `text` in double quotes, as refusals name paths and names.
std::string in_quotes(std::string_view text);

// No command is given where it would change a folder shared by design
// (sticky, and writable by its group or by others), or the home folder of an
// account other than root and this user (as `accounts` gives it, "/" and a
// folder that is also root's or this user's home counting as none) or
// anything in it, nor where the path it names is not valid UTF-8 (the text
// shown would name another path): the reason instead, and `instead`, the
// advice to use another folder ("use another install folder"). Paths that
// commands change are free of links; `mode` is the mode of the file changed.

// The end of a refusal of the file `path` of another account `owner`, with
// the command that gives it to root (`options` for chown: "-R" for a
// bundle).
std::string owner_text(uid_t owner, const std::string& path, mode_t mode, std::string_view options,
                       const AccountDatabase& accounts, std::string_view instead);

// The end of a refusal of the symbolic link `path` of another account
// `owner`, in a folder of `folder_owner`, with the command that removes it
// (where it leads is not named: another account chose that).
std::string link_owner_text(uid_t owner, const std::string& path, uid_t folder_owner,
                            const AccountDatabase& accounts, std::string_view instead);

// The advice that removes the symbolic link `path` in a folder of
// `folder_owner`: "; remove it: rm 'PATH'", or why no command is given.
std::string remove_link_text(const std::string& path, uid_t folder_owner, const AccountDatabase& accounts,
                             std::string_view instead);

// The advice that takes write access for group and others away from the
// folder `path` of `owner`.
std::string chmod_text(const std::string& path, uid_t owner, mode_t mode, const AccountDatabase& accounts,
                       std::string_view instead);

// The end of a refusal for write access that another account has, through
// `grant`, to the existing folder `path` of `owner`, with the command that
// takes it away.
std::string write_text(const Grant& grant, const std::string& path, uid_t owner, mode_t mode,
                       const AccountDatabase& accounts, std::string_view instead);

// The same for write access that the default access list of the folder
// `path` hands on to what the install script creates in it.
std::string inherited_write_text(const Grant& grant, const std::string& path, uid_t owner, mode_t mode,
                                 const AccountDatabase& accounts, std::string_view instead);

// The advice for a sticky shared folder in which the install script would
// create `created` (free of links), the first missing folder of
// `install_path`: create the install folder first.
std::string create_first_text(std::string_view install_path, const std::string& created,
                              const AccountDatabase& accounts, std::string_view instead);

}  // namespace platform
