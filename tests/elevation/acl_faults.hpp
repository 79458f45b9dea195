// The test program is linked with --wrap for the access-list readers that
// the folder check calls (acl_faults.cpp): each goes to libacl unless a test
// makes it fail with EIO from its `from`-th call on.
#pragma once

#include <string>

namespace acl_faults {
extern std::string function;  // the reader that fails, or empty
extern int from;
extern int calls;
}  // namespace acl_faults
