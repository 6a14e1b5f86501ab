#include "platforms/base/folder_access.hpp"

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <functional>
#include <string>

#include "platforms/linux/os_error.hpp"
#include "platforms/linux/scm/service_account.hpp"
#include "platforms/linux/unique_fd.hpp"

namespace tarvel::platform {
namespace fs = std::filesystem;

namespace {

constexpr acl_perm_t ALL_RIGHTS = ACL_READ | ACL_WRITE | ACL_EXECUTE;

// Owns one list from libacl and frees it on scope exit. get() hands out a reference because
// acl_create_entry may move the list and store a new handle; the destructor must free that one,
// not the old.
class Acl {
  public:
    explicit Acl(acl_t acl) : acl_(acl) {}
    ~Acl() { ::acl_free(acl_); }
    Acl(const Acl&) = delete;
    Acl& operator=(const Acl&) = delete;
    acl_t& get() { return acl_; }

  private:
    acl_t acl_;
};

// An opened entry of the tree; the access list is read and written through the
// descriptor's /proc name, so a name swapped for a link meanwhile changes nothing.
struct Entry {
    UniqueFd fd;
    bool is_folder = false;
    // Used in error messages; the entry itself is reached through fd.
    fs::path shown;

    // A file's descriptor is opened with O_PATH, on which the descriptor-based attribute calls
    // fail with EBADF, so the path-based ACL calls are used on this name instead. It is valid only
    // while fd stays open.
    std::string proc_path() const { return fmt::format("/proc/self/fd/{}", fd.get()); }
};

uid_t account_uid(const std::string& account) {
    const std::string name = system_user_name(account);
    const auto found = find_system_account(name);
    if (!found) {
        throw OSError("No such account: " + name);
    }
    return found->uid;
}

// The returned entry is a handle into acl, so it is usable only while that list lives.
// acl_get_entry returns 1 for an entry, 0 at the end and -1 on error; the last two both end the
// loop.
std::optional<acl_entry_t> user_entry(acl_t acl, uid_t uid) {
    acl_entry_t entry;
    for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(acl, which, &entry) == 1;
         which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        ::acl_get_tag_type(entry, &tag);
        if (tag != ACL_USER) {
            continue;
        }
        // The qualifier is a copy allocated by libacl, so it is compared first and then freed on
        // every pass.
        auto* qualifier = static_cast<uid_t*>(::acl_get_qualifier(entry));
        const bool same = qualifier != nullptr && *qualifier == uid;
        ::acl_free(qualifier);
        if (same) {
            return entry;
        }
    }
    return std::nullopt;
}

bool has_named_entries(acl_t acl) {
    acl_entry_t entry;
    for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(acl, which, &entry) == 1;
         which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        ::acl_get_tag_type(entry, &tag);
        if (tag == ACL_USER || tag == ACL_GROUP) {
            return true;
        }
    }
    return false;
}

// Returns right after the deletion: a list holds at most one mask, and the iteration is not
// continued over a changed list.
void delete_mask(acl_t acl) {
    acl_entry_t entry;
    for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(acl, which, &entry) == 1;
         which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        ::acl_get_tag_type(entry, &tag);
        if (tag == ACL_MASK) {
            ::acl_delete_entry(acl, entry);
            return;
        }
    }
}

// A folder without a default list inherits by its mode: the new list starts from the
// owner, group and others entries of its access list.
void start_from_access_list(const Entry& entry, acl_t& acl) {
    Acl access(::acl_get_file(entry.proc_path().c_str(), ACL_TYPE_ACCESS));
    if (access.get() == nullptr) {
        throw_os_error("acl_get_file", entry.shown);
    }
    acl_entry_t source;
    for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(access.get(), which, &source) == 1;
         which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        ::acl_get_tag_type(source, &tag);
        acl_entry_t copy;
        if (tag != ACL_USER_OBJ && tag != ACL_GROUP_OBJ && tag != ACL_OTHER) {
            continue;
        }
        if (::acl_create_entry(&acl, &copy) != 0 || ::acl_copy_entry(copy, source) != 0) {
            throw_os_error("acl_create_entry", entry.shown);
        }
    }
}

// Rights are only added: an entry with r-- that is granted ACL_EXECUTE ends as r-x. The mask is
// recalculated at the end because it caps named users, and a narrower one would leave the new
// rights without effect.
void add_rights(acl_t& acl, uid_t uid, acl_perm_t rights, const fs::path& shown) {
    acl_entry_t entry;
    if (const auto existing = user_entry(acl, uid)) {
        entry = *existing;
    } else if (::acl_create_entry(&acl, &entry) != 0 || ::acl_set_tag_type(entry, ACL_USER) != 0 ||
               ::acl_set_qualifier(entry, &uid) != 0) {
        throw_os_error("acl_create_entry", shown);
    }
    acl_permset_t permissions;
    ::acl_get_permset(entry, &permissions);
    for (const acl_perm_t right : {ACL_READ, ACL_WRITE, ACL_EXECUTE}) {
        if ((rights & right) != 0) {
            ::acl_add_perm(permissions, right);
        }
    }
    ::acl_set_permset(entry, permissions);
    ::acl_calc_mask(&acl);
}

// Whether an entry was removed.
bool remove_rights(acl_t& acl, uid_t uid) {
    const auto entry = user_entry(acl, uid);
    if (!entry) {
        return false;
    }
    ::acl_delete_entry(acl, *entry);
    // Without named entries the list is the mode again and the kernel drops it.
    if (has_named_entries(acl)) {
        ::acl_calc_mask(&acl);
    } else {
        delete_mask(acl);
    }
    return true;
}

void grant(const Entry& entry, acl_type_t type, uid_t uid, acl_perm_t rights) {
    const std::string path = entry.proc_path();
    Acl acl(::acl_get_file(path.c_str(), type));
    if (acl.get() == nullptr) {
        throw_os_error("acl_get_file", entry.shown);
    }
    // Reading the default list of a folder that has none succeeds with an empty list, not with a
    // null one.
    if (type == ACL_TYPE_DEFAULT && ::acl_entries(acl.get()) == 0) {
        start_from_access_list(entry, acl.get());
    }
    add_rights(acl.get(), uid, rights, entry.shown);
    if (::acl_set_file(path.c_str(), type, acl.get()) != 0) {
        throw_os_error("acl_set_file", entry.shown);
    }
}

void revoke(const Entry& entry, acl_type_t type, uid_t uid) {
    const std::string path = entry.proc_path();
    Acl acl(::acl_get_file(path.c_str(), type));
    if (acl.get() == nullptr) {
        throw_os_error("acl_get_file", entry.shown);
    }
    // The account had no entry, so the list on disk is left unwritten.
    if (!remove_rights(acl.get(), uid)) {
        return;
    }
    // A default list left with only owner, group and others is deleted, so that new entries take
    // their mode from their creator again. An access list cannot go away and is written back
    // instead.
    const bool dropped = type == ACL_TYPE_DEFAULT && !has_named_entries(acl.get());
    const int result = dropped ? ::acl_delete_def_file(path.c_str())
                               : ::acl_set_file(path.c_str(), type, acl.get());
    if (result != 0) {
        throw_os_error("acl_set_file", entry.shown);
    }
}

// Folders are opened for listing, files only as a place; links, devices, pipes and
// sockets are left out. None when the entry is gone or is of a kind left out.
std::optional<Entry> open_entry(int folder, const char* name, const fs::path& shown) {
    // O_PATH needs no read permission on the file and opens a pipe or device without waiting on it
    // or triggering it. With O_NOFOLLOW a link is opened as itself and then left out by its type.
    UniqueFd fd(::openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!fd || ::fstat(fd.get(), &status) != 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        throw_os_error("open", shown);
    }
    if (S_ISREG(status.st_mode)) {
        return Entry{std::move(fd), false, shown};
    }
    if (!S_ISDIR(status.st_mode)) {
        return std::nullopt;
    }
    // An O_PATH descriptor cannot be listed, so a folder is opened a second time; the flags make
    // this fail if the name has become a link or a file since.
    UniqueFd listing(::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!listing) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        throw_os_error("open", shown);
    }
    return Entry{std::move(listing), true, shown};
}

std::optional<Entry> open_top(const fs::path& folder) {
    // Without O_NOFOLLOW, unlike the entries below: the folder named by the caller may itself be a
    // link.
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        throw_os_error("open", folder);
    }
    return Entry{std::move(fd), true, folder};
}

void for_each_child(const Entry& folder, const std::function<void(const Entry&)>& visit) {
    // closedir closes the descriptor it was given, so the listing gets a duplicate and folder.fd
    // stays usable for open_entry. The two share one read position, hence the rewind before
    // reading.
    const int copy = ::dup(folder.fd.get());
    DIR* listing = copy < 0 ? nullptr : ::fdopendir(copy);
    if (listing == nullptr) {
        if (copy >= 0) {
            ::close(copy);
        }
        throw_os_error("opendir", folder.shown);
    }
    std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, ::closedir);
    ::rewinddir(listing);
    while (const dirent* child = ::readdir(listing)) {
        const std::string_view name = child->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        if (auto entry = open_entry(folder.fd.get(), child->d_name, folder.shown / name)) {
            visit(*entry);
        }
    }
}

void walk_tree(const Entry& top, const std::function<void(const Entry&)>& visit) {
    // The folder comes before its children, so when granting, its default list is in place before
    // the listing and entries created meanwhile inherit the rights. Each level keeps its
    // descriptors open until its children are done.
    visit(top);
    if (top.is_folder) {
        for_each_child(top, [&](const Entry& child) { walk_tree(child, visit); });
    }
}

void grant_tree_entry(const Entry& entry, uid_t uid) {
    grant(entry, ACL_TYPE_ACCESS, uid, ALL_RIGHTS);
    if (entry.is_folder) {
        grant(entry, ACL_TYPE_DEFAULT, uid, ALL_RIGHTS);
    }
}

void revoke_tree_entry(const Entry& entry, uid_t uid) {
    revoke(entry, ACL_TYPE_ACCESS, uid);
    if (entry.is_folder) {
        revoke(entry, ACL_TYPE_DEFAULT, uid);
    }
}

}  // namespace

void grant_access(const fs::path& folder, const std::string& account, AccessScope scope) {
    const uid_t uid = account_uid(account);
    const auto top = open_top(folder);
    if (!top) {
        // open_top reports a missing folder as an empty result, so the error code is given
        // explicitly.
        throw_os_error(ENOENT, "open", folder);
    }
    switch (scope) {
        case AccessScope::Tree:
            walk_tree(*top, [&](const Entry& entry) { grant_tree_entry(entry, uid); });
            return;
        case AccessScope::FilesDirectlyIn:
            // The folder's default list is set too, so files created in it later inherit the
            // rights; existing subfolders are left alone.
            grant_tree_entry(*top, uid);
            for_each_child(*top, [&](const Entry& child) {
                if (!child.is_folder) {
                    grant(child, ACL_TYPE_ACCESS, uid, ALL_RIGHTS);
                }
            });
            return;
        case AccessScope::Traverse:
            // Execute alone lets the account pass through the folder to a known name without
            // listing it.
            grant(*top, ACL_TYPE_ACCESS, uid, ACL_EXECUTE);
            return;
    }
}

void revoke_access(const fs::path& folder, const std::string& account, AccessScope scope) {
    const auto found = find_system_account(system_user_name(account));
    const auto top = open_top(folder);
    // A missing account or folder leaves nothing to take back and is no error, whereas
    // grant_access throws for both.
    if (!found || !top) {
        return;
    }
    const uid_t uid = found->uid;
    switch (scope) {
        case AccessScope::Tree:
            walk_tree(*top, [&](const Entry& entry) { revoke_tree_entry(entry, uid); });
            return;
        case AccessScope::FilesDirectlyIn:
            revoke_tree_entry(*top, uid);
            for_each_child(*top, [&](const Entry& child) {
                if (!child.is_folder) {
                    revoke(child, ACL_TYPE_ACCESS, uid);
                }
            });
            return;
        case AccessScope::Traverse:
            revoke(*top, ACL_TYPE_ACCESS, uid);
            return;
    }
}

void close_to_others(const fs::path& folder) {
    std::error_code error;
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                    fs::perm_options::replace, error);
    if (error) {
        throw_os_error(error.value(), "chmod", folder);
    }
}

}  // namespace tarvel::platform
