// Whether another account could change an install folder while the
// privileged scripts work in it: the walk along the path, the access lists
// and the account and group databases it asks.
#include <acl/libacl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <ranges>
#include <type_traits>
#include <vector>

#include "base/text.hpp"
#include "elevation/location.hpp"
#include "platform/path_parts.hpp"
#include "platform/system.hpp"

namespace elevation {

namespace {

// The symbolic links followed on the way to one install folder, at most
// (the kernel's own limit).
constexpr int kMaxLinks = 40;

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// `text` as one argument of the shell, whatever it holds: in single quotes,
// each single quote written as '\''.
std::string shell_quoted(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// How a command that changes a file of `owner` starts for this user: only
// root and the owner may change a file's mode and access lists.
std::string as_owner_of(uid_t owner) {
  const uid_t user = ::geteuid();
  return user == 0 || owner == user ? "" : "sudo ";
}

// The same for a command only root may run (giving a file away, creating
// in a folder of root's).
std::string as_root() { return ::geteuid() == 0 ? "" : "sudo "; }

std::string child_of(const std::string& folder, std::string_view name) {
  return (folder == "/" ? folder : folder + "/") + std::string(name);
}

class SystemAccounts final : public AccountDatabase {
 public:
  std::optional<std::string> user_name(uid_t uid) const override {
    passwd entry{};
    std::vector<char> buffer;
    const passwd* found = platform::look_up_entry(entry, buffer, [uid](passwd* e, char* b, std::size_t n, passwd** f) {
      return ::getpwuid_r(uid, e, b, n, f);
    });
    if (!found) return std::nullopt;
    return std::string(found->pw_name);
  }

  std::optional<std::string> group_name(gid_t gid) const override {
    struct group entry {};
    std::vector<char> buffer;
    const struct group* found =
        platform::look_up_entry(entry, buffer, [gid](struct group* e, char* b, std::size_t n, struct group** f) {
          return ::getgrgid_r(gid, e, b, n, f);
        });
    if (!found) return std::nullopt;
    return std::string(found->gr_name);
  }

  // The databases are walked with getpwent and getgrent, whose positions are
  // shared by the whole process. A failed walk counts as a match.
  bool primary_group_of_another(gid_t gid, uid_t uid) const override {
    return walk(::setpwent, ::getpwent, ::endpwent,
                [&](const passwd& entry) { return entry.pw_gid == gid && entry.pw_uid != uid; })
        .value_or(true);
  }

  bool member_other_than(gid_t gid, std::string_view name) const override {
    return walk(::setgrent, ::getgrent, ::endgrent, [&](const struct group& entry) {
             if (entry.gr_gid != gid) return false;
             for (char** member = entry.gr_mem; member && *member; ++member)
               if (*member != name) return true;
             return false;
           })
        .value_or(true);
  }

  std::optional<std::vector<Home>> homes() const override {
    std::vector<Home> found;
    const std::optional<bool> walked = walk(::setpwent, ::getpwent, ::endpwent, [&](const passwd& entry) {
      found.push_back({entry.pw_uid, entry.pw_dir ? entry.pw_dir : ""});
      return false;
    });
    if (!walked) return std::nullopt;
    return found;
  }

 private:
  // Whether an entry of the database that `next` walks matches (the walk
  // stops there), or none when the walk fails before its end.
  template <typename Entry, typename Match>
  static std::optional<bool> walk(void (*start)(), Entry* (*next)(), void (*end)(), Match match) {
    std::lock_guard lock(walking_);
    start();
    std::optional<bool> found = false;
    for (;;) {
      errno = 0;
      const Entry* entry = next();
      if (!entry) {
        if (errno != 0 && errno != ENOENT) found = std::nullopt;
        break;
      }
      if (match(*entry)) {
        found = true;
        break;
      }
    }
    end();
    return found;
  }

  inline static std::mutex walking_;
};

// Whether `gid` is the private group of account `owner`: named like it, with
// no other account as a member of any entry with that id, and no other
// account's primary group.
bool is_private_group(gid_t gid, uid_t owner, const AccountDatabase& accounts) {
  std::optional<std::string> name = accounts.user_name(owner);
  if (!name || accounts.group_name(gid) != *name) return false;
  return !accounts.member_other_than(gid, *name) && !accounts.primary_group_of_another(gid, owner);
}

// An access list, freed when it goes away.
struct AclFree {
  void operator()(acl_t acl) const { ::acl_free(acl); }
};
using Acl = std::unique_ptr<std::remove_pointer_t<acl_t>, AclFree>;

// The access list (ACL_TYPE_ACCESS) of an existing file, or the one its
// `mode` stands for where the file system keeps none; or its default list
// (ACL_TYPE_DEFAULT), empty where there is none. The system's error number on
// failure.
std::expected<Acl, int> read_acl(const std::string& path, acl_type_t type, mode_t mode) {
  acl_t acl = ::acl_get_file(path.c_str(), type);
  if (!acl && errno == ENOTSUP) acl = type == ACL_TYPE_ACCESS ? ::acl_from_mode(mode) : ::acl_init(0);
  if (!acl) return std::unexpected(errno);
  return Acl(acl);
}

// Whether an entry grants write access, or the system's error number.
std::expected<bool, int> grants_write(acl_entry_t entry) {
  acl_permset_t permset = nullptr;
  if (::acl_get_permset(entry, &permset) != 0) return std::unexpected(errno);
  const int write = ::acl_get_perm(permset, ACL_WRITE);
  if (write < 0) return std::unexpected(errno);
  return write != 0;
}

// An entry of an access list through which an account other than root and
// this user could write.
struct Grant {
  acl_tag_t tag;  // ACL_USER, ACL_GROUP, ACL_GROUP_OBJ or ACL_OTHER
  id_t id;        // of the named account or group
};

// The first such entry of `acl`, the list of a file of `owner` and `group`,
// after the list's mask: others, a named account other than root and `user`,
// or a named or the owning group other than root's and the owner's private
// group. None when there is no such entry; the system's error number when
// the list cannot be read to its end, which proves nothing.
std::expected<std::optional<Grant>, int> foreign_write(acl_t acl, uid_t owner, gid_t group, uid_t user,
                                                       const AccountDatabase& accounts) {
  struct Entry {
    acl_entry_t entry;
    acl_tag_t tag;
    bool writes;
  };
  std::vector<Entry> entries;
  acl_entry_t entry = nullptr;
  for (int which = ACL_FIRST_ENTRY;; which = ACL_NEXT_ENTRY) {
    const int got = ::acl_get_entry(acl, which, &entry);
    if (got < 0) return std::unexpected(errno);
    if (got == 0) break;
    acl_tag_t tag = ACL_UNDEFINED_TAG;
    if (::acl_get_tag_type(entry, &tag) != 0) return std::unexpected(errno);
    const std::expected<bool, int> writes = grants_write(entry);
    if (!writes) return std::unexpected(writes.error());
    entries.push_back({entry, tag, *writes});
  }
  // The mask bounds every entry of the group class (named accounts, named
  // groups, the owning group).
  const bool masked = std::ranges::any_of(entries, [](const Entry& e) { return e.tag == ACL_MASK && !e.writes; });
  auto trusted_group = [&](gid_t gid) { return gid == 0 || is_private_group(gid, owner, accounts); };
  for (const Entry& e : entries) {
    if (!e.writes) continue;
    if (e.tag == ACL_OTHER) return Grant{e.tag, 0};
    if (masked) continue;
    if (e.tag == ACL_GROUP_OBJ && !trusted_group(group)) return Grant{e.tag, group};
    if (e.tag != ACL_USER && e.tag != ACL_GROUP) continue;
    void* qualifier = ::acl_get_qualifier(e.entry);
    if (!qualifier) return std::unexpected(errno);
    const id_t id = *static_cast<const id_t*>(qualifier);
    ::acl_free(qualifier);
    if (e.tag == ACL_USER ? (id != 0 && id != user) : !trusted_group(id)) return Grant{e.tag, id};
  }
  return std::nullopt;
}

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
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(folder.c_str(), nullptr), &std::free);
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
// path): the reason instead, and the advice to use another install folder.
std::string advice(std::string_view what, const std::string& command, std::string_view shown,
                   const std::string& changed, mode_t mode, const AccountDatabase& accounts) {
  std::optional<std::string> why;
  if (shared_by_design(mode)) {
    why = "it would change a folder shared with other accounts by design (sticky and writable by them)";
  } else {
    why = in_home_of_another(changed, accounts);
  }
  if (!why && !base::is_valid_utf8(shown))
    why = "the path it would name is not valid UTF-8 and could not be shown exactly";
  if (why) return "; no command is given, as " + *why + ": use another install folder";
  return "; " + std::string(what) + ": " + command + " " + shell_quoted(shown);
}

// The end of a refusal of the file `path` (of mode `mode`) of another
// account `owner`, with the command that gives it to root (`options` for
// chown: "-h" for a link, "-R" for a bundle).
std::string owner_text(uid_t owner, const std::string& path, mode_t mode, std::string_view options,
                       const AccountDatabase& accounts) {
  return " owned by " + grantee(Grant{ACL_USER, owner}, accounts) +
         advice("give it to root",
                as_root() + "chown " + (options.empty() ? "" : std::string(options) + " ") + "root:root", path, path,
                mode, accounts);
}

// The advice that takes write access for group and others away from the
// folder `path` of `owner` and mode `mode`.
std::string chmod_text(const std::string& path, uid_t owner, mode_t mode, const AccountDatabase& accounts) {
  return advice("remove write access for group and others", as_owner_of(owner) + "chmod go-w", path, path, mode,
                accounts);
}

// The end of a refusal for write access that another account has to the
// existing folder `path` of `owner` and mode `mode`, with the command that
// takes it away.
std::string write_text(const Grant& grant, const std::string& path, uid_t owner, mode_t mode,
                       const AccountDatabase& accounts) {
  if (grant.tag == ACL_USER || grant.tag == ACL_GROUP)
    return " gives " + grantee(grant, accounts) + " write access through its access list" +
           advice("remove that entry",
                  as_owner_of(owner) + "setfacl -x " + (grant.tag == ACL_USER ? "u:" : "g:") +
                      std::to_string(grant.id),
                  path, path, mode, accounts);
  return " is writable by its group or by others" + chmod_text(path, owner, mode, accounts);
}

// The same for write access that the default access list of the folder
// `path` hands on to what the install script creates in it.
std::string inherited_write_text(const Grant& grant, const std::string& path, uid_t owner, mode_t mode,
                                 const AccountDatabase& accounts) {
  if (grant.tag == ACL_USER || grant.tag == ACL_GROUP)
    return " hands write access for " + grantee(grant, accounts) +
           " on to what is created in it through its default access list" +
           advice("remove that entry",
                  as_owner_of(owner) + "setfacl -d -x " + (grant.tag == ACL_USER ? "u:" : "g:") +
                      std::to_string(grant.id),
                  path, path, mode, accounts);
  return " hands write access for its group or for others on to what is created in it through its default access "
         "list" +
         advice("remove it from that list", as_owner_of(owner) + "setfacl -d -m g::rx,o::rx", path, path, mode,
                accounts);
}

}  // namespace

const AccountDatabase& system_accounts() {
  static const SystemAccounts accounts;
  return accounts;
}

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
std::optional<std::string> location_access_problem(std::string_view install_path, std::string_view bundle_name,
                                                   const AccountDatabase& accounts) {
  const uid_t user = ::geteuid();
  auto trusted = [user](uid_t owner) { return owner == 0 || owner == user; };

  std::string normal;
  for (std::string_view part : platform::path_parts(install_path)) normal += "/" + std::string(part);
  const std::string install_folder = "the install folder " + in_quotes(install_path);
  // The subject of a refusal: the install folder (where the resolved path
  // ends) or a folder on the way to it.
  auto subject = [&](const std::string& path, bool last) {
    if (!last) return "the folder " + in_quotes(path) + " on the way to " + install_folder;
    if (path == normal) return install_folder;
    return install_folder + ", which leads to " + in_quotes(path) + ",";
  };
  auto on_the_way = [&](const std::string& path) { return in_quotes(path) + " on the way to " + install_folder; };
  auto shared_text = [](std::string_view name) {
    return " is writable by its group or by others (the sticky bit does not stop them from creating " +
           in_quotes(name) + " first)";
  };
  // What mends a sticky shared folder: the script must create nothing in it.
  // The command creates `created` there and what follows it on the path.
  auto create_first = [&](const std::string& created) {
    return advice("create the install folder first", as_root() + "mkdir -p", install_path, created, 0, accounts);
  };

  struct Folder {
    std::string path;  // free of links
    bool exists;       // false: the install script creates it
    bool shared;       // writable by others, with the sticky bit
    uid_t owner;
    gid_t group;
    mode_t mode;
  };
  auto unreadable = [&](const std::string& text, int error_number) {
    return text + " could not be checked: " + platform::errno_error(error_number).to_string();
  };
  std::vector<Folder> folders;
  // Takes the existing folder `path` on the path, or refuses it.
  auto enter = [&](const std::string& path, const struct stat& st, bool last) -> std::optional<std::string> {
    if (!trusted(st.st_uid))
      return subject(path, last) + " is" + owner_text(st.st_uid, path, st.st_mode, "", accounts);
    auto acl = read_acl(path, ACL_TYPE_ACCESS, st.st_mode);
    if (!acl) return unreadable(on_the_way(path), acl.error());
    auto grant = foreign_write(acl->get(), st.st_uid, st.st_gid, user, accounts);
    if (!grant) return unreadable(on_the_way(path), grant.error());
    if (*grant && !(st.st_mode & S_ISVTX))
      return subject(path, last) + write_text(**grant, path, st.st_uid, st.st_mode, accounts);
    folders.push_back({path, true, grant->has_value(), st.st_uid, st.st_gid, st.st_mode});
    return std::nullopt;
  };

  struct stat st {};
  if (::lstat("/", &st) != 0) return unreadable(on_the_way("/"), errno);
  const std::vector<std::string_view> parts = platform::path_parts(install_path);
  std::deque<std::string> rest(parts.begin(), parts.end());
  if (auto problem = enter("/", st, rest.empty())) return problem;

  int links = 0;
  while (!rest.empty()) {
    std::string part = std::move(rest.front());
    rest.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      if (folders.size() > 1) folders.pop_back();
      continue;
    }
    const Folder& here = folders.back();
    std::string path = child_of(here.path, part);
    if (!here.exists) {
      folders.push_back({path, false, false, 0, 0, 0});
      continue;
    }
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) return unreadable(on_the_way(path), errno);
      if (here.shared) return subject(here.path, false) + shared_text(part) + create_first(path);
      folders.push_back({path, false, false, 0, 0, 0});
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      if (here.shared && !trusted(st.st_uid)) {
        const std::string owner = owner_text(st.st_uid, path, st.st_mode, "-h", accounts);
        if (rest.empty()) return install_folder + " is a symbolic link" + owner;
        return "the symbolic link " + in_quotes(path) + " on the way to " + install_folder + " is" + owner;
      }
      if (++links > kMaxLinks) {
        if (rest.empty() && path == normal)
          return install_folder + " leads through too many levels of symbolic links";
        return "the symbolic link " + in_quotes(path) + " on the way to " + install_folder +
               " leads through too many levels of symbolic links";
      }
      char target[PATH_MAX];
      ssize_t n = ::readlink(path.c_str(), target, sizeof target);
      if (n < 0 || static_cast<std::size_t>(n) >= sizeof target)
        return unreadable(on_the_way(path), n < 0 ? errno : ENAMETOOLONG);
      std::string_view text(target, static_cast<std::size_t>(n));
      const std::vector<std::string_view> through = platform::path_parts(text);
      rest.insert(rest.begin(), through.begin(), through.end());
      if (text.starts_with('/')) folders.resize(1);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return on_the_way(path) + " is not a folder";
    if (auto problem = enter(path, st, rest.empty())) return problem;
  }

  const Folder& last = folders.back();
  if (last.shared)
    return subject(last.path, true) + shared_text(bundle_name) + chmod_text(last.path, last.owner, last.mode, accounts);
  // Where the script starts creating: in the install folder, or in the last
  // folder on the way that exists ("/" always does).
  const Folder& start = *std::ranges::find_if(folders | std::views::reverse, &Folder::exists);
  auto inherited = read_acl(start.path, ACL_TYPE_DEFAULT, 0);
  if (!inherited) return unreadable(on_the_way(start.path), inherited.error());
  auto inherited_grant = foreign_write(inherited->get(), start.owner, start.group, user, accounts);
  if (!inherited_grant) return unreadable(on_the_way(start.path), inherited_grant.error());
  if (*inherited_grant)
    return subject(start.path, last.exists) +
           inherited_write_text(**inherited_grant, start.path, start.owner, start.mode, accounts);
  if (!last.exists) return std::nullopt;
  std::string bundle = child_of(last.path, bundle_name);
  if (::lstat(bundle.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return unreadable("the bundle " + in_quotes(bundle), errno);
  }
  if (!trusted(st.st_uid))
    return "the bundle " + in_quotes(bundle) + " is" + owner_text(st.st_uid, bundle, st.st_mode, "-R", accounts);
  if (!S_ISDIR(st.st_mode)) return std::nullopt;
  auto acl = read_acl(bundle, ACL_TYPE_ACCESS, st.st_mode);
  if (!acl) return unreadable("the bundle " + in_quotes(bundle), acl.error());
  auto grant = foreign_write(acl->get(), st.st_uid, st.st_gid, user, accounts);
  if (!grant) return unreadable("the bundle " + in_quotes(bundle), grant.error());
  if (*grant) return "the bundle " + in_quotes(bundle) + write_text(**grant, bundle, st.st_uid, st.st_mode, accounts);
  return std::nullopt;
}

std::optional<std::string> bundle_location_problem(std::string_view install_path, std::string_view bundle_name) {
  if (bundle_name.empty() || bundle_name == "." || bundle_name == ".." || bundle_name.starts_with('-') ||
      bundle_name.find('/') != std::string_view::npos || bundle_name.find('\0') != std::string_view::npos ||
      !bundle_name.ends_with(".ofx.bundle"))
    return "the bundle name " + in_quotes(bundle_name) + " is not a single folder name ending in \".ofx.bundle\"";
  bool sound = install_path.starts_with('/') && install_path.find('\0') == std::string_view::npos;
  const std::vector<std::string_view> parts = platform::path_parts(install_path);
  for (std::string_view part : parts)
    if (part == "." || part == "..") sound = false;
  if (!sound || parts.empty())
    return "the install folder " + in_quotes(install_path) +
           " is not an absolute path other than \"/\" without \".\" or \"..\" components";
  return std::nullopt;
}

std::optional<std::string> privileged_location_problem(std::string_view install_path, std::string_view bundle_name) {
  if (auto problem = bundle_location_problem(install_path, bundle_name)) return problem;
  return location_access_problem(install_path, bundle_name, system_accounts());
}

}  // namespace elevation
