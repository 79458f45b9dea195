// The ends of the folder checks' refusals, with the commands that mend a
// folder.
#include "platform/remedy.hpp"

#include <acl/libacl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/owned.hpp"
#include "base/text.hpp"

namespace platform {

namespace {

// How a command that changes a file of `owner` starts for this user: only
// root and the owner may change a file's mode and access lists.
std::string as_owner_of(uid_t owner) {
  const uid_t user = ::geteuid();
  return user == 0 || owner == user ? "" : "sudo ";
}

// The same for a command only root may run (giving a file away, creating
// in a folder of root's).
std::string as_root() { return ::geteuid() == 0 ? "" : "sudo "; }

// Who a named entry, or the owner of a file, is: "the account "ann" (1001)",
// "the group 1002".
std::string grantee(const Grant& grant, const AccountDatabase& accounts) {
  std::optional<std::string> name;
  if (grant.tag == ACL_USER) {
    name = accounts.user_name(grant.id);
  } else {
    name = accounts.group_name(grant.id);
  }
  std::string id = std::to_string(grant.id);
  return (grant.tag == ACL_USER ? "the account " : "the group ") + (name ? in_quotes(*name) + " (" + id + ")" : id);
}

// A home folder as a path free of links where it exists, else with its
// "." and ".." components resolved as text; no trailing "/".
std::string home_path(const std::string& folder) {
  const base::Owned<char, ::free> real(::realpath(folder.c_str(), nullptr));
  std::string path = real ? std::string(real.get()) : std::filesystem::path(folder).lexically_normal().string();
  while (path.size() > 1 && path.ends_with('/')) path.pop_back();
  return path;
}

// Why a command must not change `path` (free of links) because of whose home
// folder it is or lies in, or none: the home folder of an account other than
// root and this user, or anything in it. "/" (an account without a home) and
// a folder that is also root's or this user's home count as no other
// account's home. Where the account database cannot be walked, any path
// might be in one.
std::optional<std::string> in_home_of_another(const std::string& path, const AccountDatabase& accounts) {
  const std::optional<std::vector<AccountDatabase::Home>> homes = accounts.homes();
  if (!homes)
    return "the account database could not be read to tell whether it would change another account's home folder";
  const uid_t user = ::geteuid();
  auto own = [user](uid_t uid) { return uid == 0 || uid == user; };
  std::vector<std::string> own_homes;
  for (const AccountDatabase::Home& home : *homes)
    if (own(home.uid) && home.folder.starts_with('/')) own_homes.push_back(home_path(home.folder));
  for (const AccountDatabase::Home& home : *homes) {
    if (own(home.uid) || !home.folder.starts_with('/')) continue;
    const std::string folder = home_path(home.folder);
    if (folder == "/" || std::ranges::find(own_homes, folder) != own_homes.end()) continue;
    if (path == folder || path.starts_with(folder + "/"))
      return "it would change the home folder of " + grantee(Grant{ACL_USER, home.uid}, accounts) +
             " or what it holds";
  }
  return std::nullopt;
}

// Whether a file of mode `mode` is a folder shared by design: sticky, and
// writable by its group or by others.
bool shared_by_design(mode_t mode) { return S_ISDIR(mode) && (mode & S_ISVTX) && (mode & (S_IWGRP | S_IWOTH)); }

// The end of a refusal: "; `what`: `command` `shown`" with `shown` quoted for
// the shell, the command changing the file `changed` (free of links) of mode
// `mode` (0 for one the command creates). No command where it would change a
// folder shared by design, or another account's home folder or anything in
// it, nor where `shown` is not valid UTF-8 (the text shown would name another
// path): the reason instead, and `instead`, the advice to use another folder.
std::string advice(std::string_view what, const std::string& command, std::string_view shown,
                   const std::string& changed, mode_t mode, const AccountDatabase& accounts, std::string_view instead) {
  std::optional<std::string> why;
  if (shared_by_design(mode)) {
    why = "it would change a folder shared with other accounts by design (sticky and writable by them)";
  } else {
    why = in_home_of_another(changed, accounts);
  }
  if (!why && !base::is_valid_utf8(shown))
    why = "the path it would name is not valid UTF-8 and could not be shown exactly";
  if (why) return "; no command is given, as " + *why + ": " + std::string(instead);
  return "; " + std::string(what) + ": " + command + " " + base::shell_quoted(shown);
}

}  // namespace

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::string owner_text(uid_t owner, const std::string& path, mode_t mode, std::string_view options,
                       const AccountDatabase& accounts, std::string_view instead) {
  return " owned by " + grantee(Grant{ACL_USER, owner}, accounts) +
         advice("give it to root",
                as_root() + "chown " + (options.empty() ? "" : std::string(options) + " ") + "root:root", path, path,
                mode, accounts, instead);
}

std::string link_owner_text(uid_t owner, const std::string& path, uid_t folder_owner,
                            const AccountDatabase& accounts, std::string_view instead) {
  return " owned by " + grantee(Grant{ACL_USER, owner}, accounts) +
         remove_link_text(path, folder_owner, accounts, instead);
}

std::string remove_link_text(const std::string& path, uid_t folder_owner, const AccountDatabase& accounts,
                             std::string_view instead) {
  // Removing an entry takes the right to write to its folder: the folder's
  // owner's, or root's (in a sticky folder too).
  return advice("remove it", as_owner_of(folder_owner) + "rm", path, path, S_IFLNK, accounts, instead);
}

std::string chmod_text(const std::string& path, uid_t owner, mode_t mode, const AccountDatabase& accounts,
                       std::string_view instead) {
  return advice("remove write access for group and others", as_owner_of(owner) + "chmod go-w", path, path, mode,
                accounts, instead);
}

std::string write_text(const Grant& grant, const std::string& path, uid_t owner, mode_t mode,
                       const AccountDatabase& accounts, std::string_view instead) {
  if (grant.tag == ACL_USER || grant.tag == ACL_GROUP)
    return " gives " + grantee(grant, accounts) + " write access through its access list" +
           advice("remove that entry",
                  as_owner_of(owner) + "setfacl -x " + (grant.tag == ACL_USER ? "u:" : "g:") +
                      std::to_string(grant.id),
                  path, path, mode, accounts, instead);
  return " is writable by its group or by others" + chmod_text(path, owner, mode, accounts, instead);
}

std::string inherited_write_text(const Grant& grant, const std::string& path, uid_t owner, mode_t mode,
                                 const AccountDatabase& accounts, std::string_view instead) {
  if (grant.tag == ACL_USER || grant.tag == ACL_GROUP)
    return " hands write access for " + grantee(grant, accounts) +
           " on to what is created in it through its default access list" +
           advice("remove that entry",
                  as_owner_of(owner) + "setfacl -d -x " + (grant.tag == ACL_USER ? "u:" : "g:") +
                      std::to_string(grant.id),
                  path, path, mode, accounts, instead);
  return " hands write access for its group or for others on to what is created in it through its default access "
         "list" +
         advice("remove it from that list", as_owner_of(owner) + "setfacl -d -m g::rx,o::rx", path, path, mode,
                accounts, instead);
}

std::string create_first_text(std::string_view install_path, const std::string& created,
                              const AccountDatabase& accounts, std::string_view instead) {
  return advice("create the install folder first", as_root() + "mkdir -p", install_path, created, 0, accounts,
                instead);
}

}  // namespace platform
