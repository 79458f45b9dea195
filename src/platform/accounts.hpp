// The account and group databases as the folder checks (FolderWalk) ask
// them: who an id is, whether a group is an account's private one, and where
// the accounts' home folders are; and whose files the program's own folders
// and stores take as the user's.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// What the folder checks ask of the account and group databases: the
// system's (`system_accounts`), or a stand-in in tests.
class AccountDatabase {
 public:
  virtual ~AccountDatabase() = default;
  // The name of account `uid`, or none when it has no entry.
  virtual std::optional<std::string> user_name(uid_t uid) const = 0;
  // The name of group `gid` (its first entry), or none when it has no entry.
  virtual std::optional<std::string> group_name(gid_t gid) const = 0;
  // Whether an account other than `uid` has `gid` as its primary group.
  virtual bool primary_group_of_another(gid_t gid, uid_t uid) const = 0;
  // Whether any group entry with id `gid` (an administrator may give several
  // groups one id) lists an account other than `name` as a member.
  virtual bool member_other_than(gid_t gid, std::string_view name) const = 0;

  // An account's home folder, as its entry gives it.
  struct Home {
    uid_t uid;
    std::string folder;
  };
  // The home folders of every account, or none when the database cannot be
  // walked to its end.
  virtual std::optional<std::vector<Home>> homes() const = 0;
};

// The system's databases (getpwuid_r, getgrgid_r, and getpwent and getgrent
// under a lock for the primary groups, the members and the home folders; a
// walk that fails counts as a match, or gives no home folders).
const AccountDatabase& system_accounts();

// Whether `gid` is the private group of account `owner`: named like it, with
// no other account as a member of any entry with that id, and no other
// account's primary group.
bool is_private_group(gid_t gid, uid_t owner, const AccountDatabase& accounts);

// The user whose folders and files these are: the effective user, unless a
// test stands in another (test_hooks::replace_user).
uid_t the_user();

// What `owner` owns counts as the user's: root can change anything already.
bool users_or_roots(uid_t owner);

// "another account, "bob" (uid 1001)", or without the name when the account
// database has none.
std::string another_account(uid_t owner);

namespace test_hooks {

// Stands in for the user whose data folder and files are checked (the
// effective user id), so that tests that cannot give a file to another
// account can make their own files count as another's; none restores the
// effective user id. Answers the previous one.
std::optional<uid_t> replace_user(std::optional<uid_t> user);

}  // namespace test_hooks

}  // namespace platform
