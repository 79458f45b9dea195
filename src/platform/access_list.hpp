// Reading a file's access list, or a folder's default access list, for
// write access that accounts other than root and the user have.
#pragma once

#include <sys/acl.h>
#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>

#include "platform/accounts.hpp"

namespace platform {

// An entry of an access list through which an account other than root and
// this user could write.
struct Grant {
  acl_tag_t tag;  // ACL_USER, ACL_GROUP, ACL_GROUP_OBJ or ACL_OTHER
  id_t id;        // of the named account or group
};

// The first such entry in the access list (`type` ACL_TYPE_ACCESS; where the
// file system keeps none, the list that `mode` stands for) or the default
// list (ACL_TYPE_DEFAULT; none where there is none) of the existing file
// `path` of `owner` and `group`, after the list's mask: others, a named
// account other than root and `user`, or a named or the owning group other
// than root's and the owner's private group. None when there is no such
// entry; the system's error number when the list cannot be read to its end,
// which proves nothing. An access list is not read where `mode` (the
// file's, from stat) lets neither the group class nor others write: no
// entry can then.
std::expected<std::optional<Grant>, int> foreign_write(const std::string& path, acl_type_t type, uid_t owner,
                                                       gid_t group, mode_t mode, uid_t user,
                                                       const AccountDatabase& accounts);

}  // namespace platform
