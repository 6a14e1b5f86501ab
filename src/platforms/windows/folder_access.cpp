#include "platforms/base/folder_access.hpp"

#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <fmt/format.h>

#include <functional>
#include <vector>

#include "common/error.hpp"
#include "common/path_text.hpp"
#include "platforms/base/entry_kind.hpp"
#include "platforms/windows/account_sid.hpp"

namespace tarvel::platform {
namespace fs = std::filesystem;

namespace {

// Full access for the system, the administrators and the folder's owner, inherited by
// everything below; "P" cuts what the parent would pass down (Users' read access to
// ProgramData).
constexpr const wchar_t* CLOSED_FOLDER = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;OW)";

[[noreturn]] void fail(DWORD error, std::string_view call, const std::filesystem::path& folder) {
    throw OSError(fmt::format("[WinError {}] {} failed: '{}'", error, call, path_text(folder)));
}

}  // namespace

void close_to_others(const std::filesystem::path& folder) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(CLOSED_FOLDER, SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
        fail(GetLastError(), "ConvertStringSecurityDescriptorToSecurityDescriptorW", folder);
    }
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
    std::wstring name = folder.native();
    const DWORD status =
        SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, dacl, nullptr);
    LocalFree(descriptor);
    if (status != ERROR_SUCCESS) {
        fail(status, "SetNamedSecurityInfoW", folder);
    }
}

namespace {

// Read, write, run and delete; passing through only needs the right to traverse.
ACCESS_MASK access_rights(AccessScope scope) {
    if (scope == AccessScope::Traverse) {
        return FILE_TRAVERSE;
    }
    return FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE | DELETE;
}

BYTE inheritance(AccessScope scope) {
    switch (scope) {
        case AccessScope::Tree:
            return OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
        case AccessScope::FilesDirectlyIn:
            return OBJECT_INHERIT_ACE | NO_PROPAGATE_INHERIT_ACE;
        case AccessScope::Traverse:
            break;
    }
    return 0;
}

bool inherited(const ACE_HEADER& header) {
    return (header.AceFlags & INHERITED_ACE) != 0;
}

// An empty access list with room for the entries of `acl` and `room` more bytes.
std::vector<BYTE> new_acl(PACL acl, DWORD room, const fs::path& path) {
    ACL_SIZE_INFORMATION size{};
    if (acl != nullptr && !GetAclInformation(acl, &size, sizeof(size), AclSizeInformation)) {
        fail(GetLastError(), "GetAclInformation", path);
    }
    std::vector<BYTE> result(sizeof(ACL) + size.AclBytesInUse + room);
    if (!InitializeAcl(reinterpret_cast<PACL>(result.data()), static_cast<DWORD>(result.size()),
                       ACL_REVISION_DS)) {
        fail(GetLastError(), "InitializeAcl", path);
    }
    return result;
}

// Appends the entries of `from` that `keep` accepts, in their order.
void add_entries(PACL from, std::vector<BYTE>& to,
                 const std::function<bool(const ACE_HEADER&)>& keep, const fs::path& path) {
    ACL_SIZE_INFORMATION size{};
    if (from == nullptr || !GetAclInformation(from, &size, sizeof(size), AclSizeInformation)) {
        return;
    }
    for (DWORD i = 0; i < size.AceCount; ++i) {
        void* ace = nullptr;
        GetAce(from, i, &ace);
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        if (keep(*header) && !AddAce(reinterpret_cast<PACL>(to.data()), ACL_REVISION_DS, MAXDWORD,
                                     ace, header->AceSize)) {
            fail(GetLastError(), "AddAce", path);
        }
    }
}

// Rewrites the access list of a file or folder that is no link; a link gains nothing.
void change_acl(const fs::path& path, const std::function<std::vector<BYTE>(PACL)>& change) {
    const EntryKind kind = entry_kind(path);
    if (kind != EntryKind::File && kind != EntryKind::Folder) {
        return;
    }
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD read =
        GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &descriptor);
    if (read != ERROR_SUCCESS) {
        fail(read, "GetNamedSecurityInfoW", path);
    }
    std::vector<BYTE> changed;
    try {
        changed = change(dacl);
    } catch (...) {
        LocalFree(descriptor);
        throw;
    }
    LocalFree(descriptor);
    std::wstring name = path.native();
    const DWORD status =
        SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, reinterpret_cast<PACL>(changed.data()), nullptr);
    if (status != ERROR_SUCCESS) {
        fail(status, "SetNamedSecurityInfoW", path);
    }
}

// One access-allowed entry after the path's own entries, before the inherited ones (the
// order the system keeps); an earlier entry of the account stays as it is.
void append_entry(const fs::path& path, std::vector<unsigned char>& sid, ACCESS_MASK rights,
                  BYTE flags) {
    change_acl(path, [&](PACL dacl) {
        const auto room = static_cast<DWORD>(sizeof(ACCESS_ALLOWED_ACE) + sid.size());
        auto result = new_acl(dacl, room, path);
        add_entries(
            dacl, result, [](const ACE_HEADER& header) { return !inherited(header); }, path);
        if (!AddAccessAllowedAceEx(reinterpret_cast<PACL>(result.data()), ACL_REVISION_DS, flags,
                                   rights, sid.data())) {
            fail(GetLastError(), "AddAccessAllowedAceEx", path);
        }
        add_entries(dacl, result, inherited, path);
        return result;
    });
}

// Every entry of the account that the path holds itself (not inherited ones) goes.
void remove_entries(const fs::path& path, std::vector<unsigned char>& sid) {
    change_acl(path, [&](PACL dacl) {
        auto result = new_acl(dacl, 0, path);
        add_entries(
            dacl, result,
            [&](const ACE_HEADER& header) {
                if (inherited(header) || header.AceType != ACCESS_ALLOWED_ACE_TYPE) {
                    return true;
                }
                const auto& allowed = reinterpret_cast<const ACCESS_ALLOWED_ACE&>(header);
                return !EqualSid(const_cast<DWORD*>(&allowed.SidStart), sid.data());
            },
            path);
        return result;
    });
}

std::vector<fs::path> files_directly_in(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry_kind(entry.path()) == EntryKind::File) {
            files.push_back(entry.path());
        }
    }
    return files;
}

}  // namespace

void grant_access(const fs::path& folder, const std::string& account, AccessScope scope) {
    std::vector<unsigned char> sid = account_sid(account);
    append_entry(folder, sid, access_rights(scope), inheritance(scope));
    if (scope == AccessScope::FilesDirectlyIn) {
        for (const auto& file : files_directly_in(folder)) {
            append_entry(file, sid, access_rights(scope), 0);
        }
    }
}

void revoke_access(const fs::path& folder, const std::string& account, AccessScope scope) {
    if (entry_kind(folder) != EntryKind::Folder) {
        return;
    }
    std::vector<unsigned char> sid;
    try {
        sid = account_sid(account);
    } catch (const OSError&) {
        return;
    }
    remove_entries(folder, sid);
    if (scope == AccessScope::FilesDirectlyIn) {
        for (const auto& file : files_directly_in(folder)) {
            remove_entries(file, sid);
        }
    }
}

}  // namespace tarvel::platform
