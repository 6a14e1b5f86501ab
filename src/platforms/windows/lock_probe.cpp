#include "platforms/windows/lock_probe.hpp"

#include "platforms/windows/handle_at.hpp"

namespace tarvel::platform {

// The open shares reading only, so the system refuses it (a sharing violation) while any
// other handle of the file has write access. A shared lock over the whole file is
// refused while another handle holds an exclusive lock on any part of it.
bool is_locked_at(HANDLE folder, std::string_view name) {
    const OpenedAt file =
        open_at(folder, name, FILE_READ_DATA | FILE_READ_ATTRIBUTES, FILE_SHARE_READ, FILE_OPEN,
                FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT);
    if (!file.opened()) {
        return true;
    }
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!read_attribute_tag(file.handle.get(), tag) || is_link(tag)) {
        return true;
    }
    OVERLAPPED from_start{};
    if (!LockFileEx(file.handle.get(), LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                    &from_start)) {
        return true;
    }
    UnlockFileEx(file.handle.get(), 0, MAXDWORD, MAXDWORD, &from_start);
    return false;
}

}  // namespace tarvel::platform
