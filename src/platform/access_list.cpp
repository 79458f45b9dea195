// Which accounts other than root and the user an access list lets write.
#include "platform/access_list.hpp"

#include <acl/libacl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <type_traits>
#include <vector>

#include "base/owned.hpp"

namespace platform {

namespace {

// An access list, freed when it goes away.
using Acl = base::Owned<std::remove_pointer_t<acl_t>, ::acl_free>;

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

// The first entry of `acl`, the list of a file of `owner` and `group`, that
// `foreign_write` looks for.
std::expected<std::optional<Grant>, int> first_foreign_write(acl_t acl, uid_t owner, gid_t group, uid_t user,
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
    const base::Owned<void, ::acl_free> qualifier(::acl_get_qualifier(e.entry));
    if (!qualifier) return std::unexpected(errno);
    const id_t id = *static_cast<const id_t*>(qualifier.get());
    if (e.tag == ACL_USER ? (id != 0 && id != user) : !trusted_group(id)) return Grant{e.tag, id};
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::optional<Grant>, int> foreign_write(const std::string& path, acl_type_t type, uid_t owner,
                                                       gid_t group, mode_t mode, uid_t user,
                                                       const AccountDatabase& accounts) {
  // Without a write bit for the group class (where the file has an access
  // list of its own, these bits are its mask, which bounds every named
  // account, named group and the owning group) or for others, no entry lets
  // anyone write: the list need not be read.
  if (type == ACL_TYPE_ACCESS && (mode & (S_IWGRP | S_IWOTH)) == 0) return std::nullopt;
  auto acl = read_acl(path, type, mode);
  if (!acl) return std::unexpected(acl.error());
  return first_foreign_write(acl->get(), owner, group, user, accounts);
}

}  // namespace platform
