#pragma once
// Access of a service account to the folders and files it works in, added to and
// removed from what the system already grants there. The entries are the account's
// own; nothing else of a folder's access list changes.
#include <filesystem>
#include <string>

namespace tarvel::platform {

enum class AccessScope {
    // The folder, everything below it, and what is created below it later.
    Tree,
    // The folder itself and the files directly in it, nothing further down. Files
    // made in it later inherit the access, and so do folders made in it later: the
    // folders it must not reach have to exist before the grant.
    FilesDirectlyIn,
    // Only passing through the folder to a known name below it.
    Traverse,
};

// Read, write, run and delete. Symbolic links are never followed: what a link names
// gains nothing. Throws OSError "No such account: <name>" for an unknown account and
// OSError for a folder that cannot be changed.
void grant_access(const std::filesystem::path& folder, const std::string& account,
                  AccessScope scope);
// Takes the account's entries away again within the same scope; nothing for a folder
// that does not exist or an account that the system no longer knows.
void revoke_access(const std::filesystem::path& folder, const std::string& account,
                   AccessScope scope);

// Closes the folder to everybody but its owner, the machine's administrators and the
// system (Windows: a protected access list of those three; Linux: mode 0750, its group
// keeping read access), whatever the umask or the parent's inheritable entries.
// Throws OSError when the folder cannot be changed.
void close_to_others(const std::filesystem::path& folder);

}  // namespace tarvel::platform
