#pragma once
// Access lists read back with libacl, for tests of what the product grants.
#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace tarvel::test {

// The rights of the account's own entry in the list of the path as "rwx", "--x" ...;
// none without an entry. A path whose list cannot be read (it is missing) fails the
// test and reads as none.
std::optional<std::string> access_rights(const std::filesystem::path& path, uid_t uid,
                                         acl_type_t type = ACL_TYPE_ACCESS);

}  // namespace tarvel::test
