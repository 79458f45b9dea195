// The program's own folders (its data folder, the web view's): made with
// mode 0700, and used only where they are the user's alone. Failures carry
// the operating system's description of the problem; callers add what they
// were doing as context.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/system.hpp"

namespace platform {

// Creates `dir` and every missing ancestor; an existing folder is fine and
// is left as it is. Every folder it makes is made with mode 0700, which no
// umask opens to other accounts.
base::Status create_dir_all(const std::filesystem::path& dir);

// `dir` is a folder of the program's own (its data folder, the web view's),
// which must be the user's: what another account owns, or set up there, is
// never used. Root counts as no other account: it can change anything
// already.
//
// First, every folder on the way to it (those above it, from "/", and
// those above the target of a symbolic link at its name) must be one that
// no other account can change, as FolderWalk judges it for the effective
// user (a test's stand-in user counts only for the folder and its files):
// else another account could rename it away and put another folder in its
// place. Only ~/.local and ~/.local/share of the default way (the path is
// the home, as home_dir gives it, joined with .local/share; XDG_DATA_HOME
// may name it too), each reached by its own name, not through a link, the
// home itself however it is reached (/home -> /usr/home), are mended, as
// other programs make them under umask 002: one of the user's own whose only
// fault is that its group or others may write to it is made not writable
// by them (chmod go-w), saying so in one line on standard error: "The
// folder "PATH" on the way to the data folder DIR was writable by other
// accounts; their write access is removed (chmod go-w)". Any other such
// folder (the home, one that XDG_DATA_HOME names, one a link of the user's
// leads to, another account's folder, one outside the home) is refused, so
// that the user decides: "... is not used: the folder "PATH" on the way to
// it is writable by its group or by others; remove write access for group
// and others: chmod go-w 'PATH'", and the like for an owner or an access
// list. A symbolic link of another account on the way is refused wherever
// it sits (it may have been put there while its folder was open to
// others): "... is not used: the symbolic link "PATH" on the way to it is
// owned by the account "bob" (1001); remove it: rm 'PATH'". A folder on the
// way that cannot be looked at ends the walk: nothing is reached through
// it.
//
// Then, where a folder is there, it is found through any symbolic links
// at its name (never through one of another account's) and must belong to
// the user or root, which is checked before the folder is opened for
// reading, so that another account's folder the user may not read (0700,
// 0711) is refused as well; when its group or others have any access to it
// (reading included; an access list's entries show in the group bits), its
// mode becomes 0700. Nothing is there, something that is not a folder, or
// one that cannot be reached, or a folder of the user's or root's that the
// user may not read: left as it is. Errors, each starting with
// `subject` and the path ("The data folder /home/ann/.local/share/Vellmoor
// Plugins"), and changing nothing:
//   "... belongs to another account, "bob" (uid 1001)" (the account's name
//     from the account database where it has one, else only the id);
//   "... is a symbolic link of another account, ...; remove it: rm 'PATH'",
//     and for a link of the user's: "... leads to TARGET, which belongs to
//     another account, ..." or "... leads to the symbolic link TARGET of
//     another account, ...; remove it: rm 'TARGET'" (with sudo where the
//     folder it is in is not the user's; no command where the path is not
//     UTF-8);
//   "... is open to other accounts and could not be made private" over the
//     system's error when the mode cannot be changed (a folder of root's).
base::Status keep_own_dir_private(const std::filesystem::path& dir, std::string_view subject);

// keep_own_dir_private (the way there checked before anything is made),
// create_dir_all, then keep_own_dir_private again: the program's own
// folder, there and the user's alone.
base::Status create_own_dir(const std::filesystem::path& dir, std::string_view subject);

// A folder of the program's own, opened for reading; `fd` is -1 and
// `missing` the system's error when no folder could be opened at the path
// (nothing there, a file, a loop of links, no access to the path, or a
// folder of the user's or root's that the user may not read).
struct OwnDir {
  UniqueFd fd;
  int missing = 0;
};

// The checks of keep_own_dir_private, answering the folder opened.
base::Result<OwnDir> open_own_dir(const std::filesystem::path& dir, std::string_view subject);

// The same checks, changing nothing: the refusal keep_own_dir_private would
// give now, where a folder it would mend on the way, or make private,
// counts as done. For a check before the program runs.
base::Status check_own_dir(const std::filesystem::path& dir, std::string_view subject);

}  // namespace platform
