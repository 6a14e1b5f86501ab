/*
 * Finds one account's named entry in a POSIX access list and writes its three permission bits as
 * text, walking the whole list because the entry's place in it is not known beforehand.
 */
#include "support/access_list.hpp"

#include <gtest/gtest.h>

namespace tarvel::test {

std::optional<std::string> access_rights(const std::filesystem::path& path, uid_t uid,
                                         acl_type_t type) {
    acl_t acl = acl_get_file(path.c_str(), type);
    if (acl == nullptr) {
        ADD_FAILURE() << "no access list: " << path;
        return std::nullopt;
    }
    std::optional<std::string> rights;
    acl_entry_t entry;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1;
         which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        acl_get_tag_type(entry, &tag);
        auto* qualifier = static_cast<uid_t*>(acl_get_qualifier(entry));
        // Only named user and group entries have a qualifier, so the tag is tested before the
        // pointer is read.
        if (tag == ACL_USER && *qualifier == uid) {
            acl_permset_t set;
            acl_get_permset(entry, &set);
            rights = std::string(acl_get_perm(set, ACL_READ) ? "r" : "-") +
                     (acl_get_perm(set, ACL_WRITE) ? "w" : "-") +
                     (acl_get_perm(set, ACL_EXECUTE) ? "x" : "-");
        }
        acl_free(qualifier);
    }
    acl_free(acl);
    return rights;
}

}  // namespace tarvel::test
