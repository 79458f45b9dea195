// Who could change the folders on the way to a path: the walk along it from
// "/", one folder at a time, link targets included, with the rule that
// every folder on the way must keep. The install-folder check and the check
// of the program's own folders both walk with it.
#pragma once

#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/access_list.hpp"
#include "platform/accounts.hpp"

namespace platform {

// A folder on the path a FolderWalk resolved.
struct WalkedFolder {
  std::string path;  // free of links
  bool exists;       // false: not there (yet)
  bool shared;       // writable by others, with the sticky bit
  uid_t owner;
  gid_t group;
  mode_t mode;
  // Which part of the walked path (counted from 0) named the existing
  // folder, found by that name in the folder before it; -1 for "/" and for
  // a folder named by a symbolic link's text, or one not there.
  int part = -1;
};

// What WalkRules::mend did with a folder.
enum class Mended {
  no,     // nothing: the folder is refused
  yes,    // took the write access of others away
  would,  // would take it away, in a check that changes nothing
};

// What a walk is for: how its refusals name what the path leads to, and
// what it allows besides the rule.
struct WalkRules {
  // What the path leads to, as refusals name it ("the install folder
  // "/opt/plugins"").
  std::string target;
  // Whether the path walked is the target itself; else it is a folder on
  // the way to the target (the folder above it).
  bool ends_at_target = true;
  // Whether a path that cannot be looked at (a folder on the way that
  // cannot be searched, a file where a folder should be, a loop of links)
  // ends the walk, accepted as far as it went: nothing can reach the target
  // through it then. Else it is refused with the reason.
  bool stops_where_unreachable = false;
  // The end of the refusal of a sticky shared folder `shared`, in which
  // `created`, the first missing folder of the path (named `name`), would
  // be created, or none when it may be created there. Empty: it may.
  std::function<std::optional<std::string>(const WalkedFolder& shared, const std::string& created,
                                           std::string_view name)>
      creation_in_shared;
  // Called for an existing folder of a trusted owner whose only fault is
  // that another account may write to it (not sticky), with the folders
  // before it on the resolved path: whether it took that access away, after
  // which the folder is judged again as it is then, or would take it away
  // (judged again as if it had). Empty: it is refused.
  std::function<Mended(const WalkedFolder& folder, const std::vector<WalkedFolder>& above)> mend;
  // Said where no command can mend a folder ("use another install folder").
  std::string instead;
};

// The walk along `path` (a path from "/"; "." and ".." parts are resolved
// as the system does, links included). Path lookups go only through folders
// already found safe, which no other account can change, so checking by
// path stays true while the caller uses the path.
//
// Every existing folder on the way must belong to root or to the effective
// user and must not let anyone else write to it. A folder's mode and access
// list count, after the list's mask: its others, a named account other than
// root and this account, and a named or owning group other than root's (gid
// 0) and the owner's private group must not have write access (see
// foreign_write). A folder writable by others with the sticky bit (/tmp) may
// hold the path. A symbolic link on the way must belong to root or to this
// account, wherever it sits: in a sticky folder its owner could replace it,
// and one in a folder that only trusted accounts can write to now may have
// been put there while the folder was open to others. Its target is then
// walked like the rest of the path. Folders that do not exist are fine
// below a safe one, unless `rules` say otherwise for a sticky shared folder.
//
// A refusal names the folder or link, the account or access at fault and
// the command that mends it (`chmod`, `setfacl`, `chown`, or `rm` for a
// link, never naming where the link leads; with `sudo` where only root may
// run it for this user; see remedy.hpp); a path that cannot be
// checked (a system error, a file where a folder should be, too many links,
// an access list that cannot be read to its end) gets the reason and no
// command.
class FolderWalk {
 public:
  FolderWalk(std::string_view path, WalkRules rules, const AccountDatabase& accounts);

  // The refusal, or none; folders() then holds the path resolved so far.
  std::optional<std::string> walk();

  const std::vector<WalkedFolder>& folders() const { return folders_; }
  const AccountDatabase& accounts() const { return accounts_; }
  const WalkRules& rules() const { return rules_; }

  // The subject of a refusal: the folder `path` on the way to the target,
  // or with `last`, the target (where the resolved path ends).
  std::string subject(const std::string& path, bool last) const;
  // `"PATH" on the way to TARGET`.
  std::string on_the_way(const std::string& path) const;
  // `text` + " could not be checked: " + the system's error.
  static std::string unreadable(const std::string& text, int error_number);
  // Who other than root and this user may write to the existing `folder`
  // through its access list (`type` ACL_TYPE_ACCESS) or default list
  // (ACL_TYPE_DEFAULT), or the system's error number.
  std::expected<std::optional<Grant>, int> writer(const WalkedFolder& folder, acl_type_t type) const;

  // A folder that lstat gave `st` for, named by the walked path's part
  // `part` (see WalkedFolder).
  static WalkedFolder existing(const std::string& path, const struct stat& st, int part = -1);

 private:
  bool trusted(uid_t owner) const { return owner == 0 || owner == user_; }
  // Whether the part taken last ends the path at the target.
  bool at_target() const { return rules_.ends_at_target && rest_.empty(); }

  // A part of the path still to walk: its text, and which part of the
  // walked path it is, or -1 for a part of a link's text.
  struct Part {
    std::string text;
    int index;
  };

  std::optional<std::string> start_at_root();
  std::optional<std::string> enter(WalkedFolder folder, bool mended = false);
  std::optional<std::string> next_part();
  std::optional<std::string> missing(const std::string& path, std::string_view part, int error_number);
  std::optional<std::string> follow(const std::string& path, const struct stat& st);
  // Where the path cannot be looked at any further: the refusal `text`, or
  // the end of the walk when the rules say so.
  std::optional<std::string> unreachable(std::string text);

  const WalkRules rules_;
  const AccountDatabase& accounts_;
  const uid_t user_;
  const std::string path_;
  std::string normal_;            // the path without empty parts
  std::deque<Part> rest_;         // the parts still to walk
  std::vector<WalkedFolder> folders_;  // the resolved path so far
  int links_ = 0;                 // followed so far
};

}  // namespace platform
