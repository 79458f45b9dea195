// The access-list readers that the folder check calls, as the linker's
// --wrap hands them to the test program: libacl's, or a failure.
#include "acl_faults.hpp"

#include <sys/acl.h>

#include <cerrno>

namespace acl_faults {
std::string function;
int from = 0;
int calls = 0;

namespace {

// Whether the reader `name` fails this time (errno set to EIO).
bool fail(const char* name) {
  if (function != name || ++calls < from) return false;
  errno = EIO;
  return true;
}

}  // namespace

}  // namespace acl_faults

extern "C" {
int __real_acl_get_entry(acl_t acl, int entry_id, acl_entry_t* entry);
int __real_acl_get_tag_type(acl_entry_t entry, acl_tag_t* tag);
void* __real_acl_get_qualifier(acl_entry_t entry);
int __real_acl_get_permset(acl_entry_t entry, acl_permset_t* permset);
int __real_acl_get_perm(acl_permset_t permset, acl_perm_t perm);

int __wrap_acl_get_entry(acl_t acl, int entry_id, acl_entry_t* entry) {
  return acl_faults::fail("acl_get_entry") ? -1 : __real_acl_get_entry(acl, entry_id, entry);
}
int __wrap_acl_get_tag_type(acl_entry_t entry, acl_tag_t* tag) {
  return acl_faults::fail("acl_get_tag_type") ? -1 : __real_acl_get_tag_type(entry, tag);
}
void* __wrap_acl_get_qualifier(acl_entry_t entry) {
  return acl_faults::fail("acl_get_qualifier") ? nullptr : __real_acl_get_qualifier(entry);
}
int __wrap_acl_get_permset(acl_entry_t entry, acl_permset_t* permset) {
  return acl_faults::fail("acl_get_permset") ? -1 : __real_acl_get_permset(entry, permset);
}
int __wrap_acl_get_perm(acl_permset_t permset, acl_perm_t perm) {
  return acl_faults::fail("acl_get_perm") ? -1 : __real_acl_get_perm(permset, perm);
}
}
