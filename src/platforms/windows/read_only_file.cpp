/*
 * Opens an existing regular file for reading and reads it at offsets the caller names. Opening
 * goes through the parent folder to Impl::open_at, which turns away folders, links and devices by
 * looking at the opened handle, not at the path, so the file checked is the file read. The handle,
 * the size at opening and the path for messages then stay in Impl until the object goes.
 */
#include "platforms/base/read_only_file.hpp"

#include <fmt/format.h>

#include <limits>
#include <string_view>
#include <utility>

#include "common/path_text.hpp"
#include "platforms/base/open_folder.hpp"
#include "platforms/windows/file_handles.hpp"
#include "platforms/windows/handle_at.hpp"
#include "platforms/windows/parent_folder.hpp"
#include "platforms/windows/win_error.hpp"

namespace tarvel::platform {
namespace fs = std::filesystem;

namespace {

// Gives the refusals of open_at one wording: the path as shown to the user, then the reason.
[[noreturn]] void refuse_open(const fs::path& path, std::string_view reason) {
    throw OSError(fmt::format("Cannot open {}: {}", path_text(path), reason));
}

}  // namespace

ReadOnlyFile::ReadOnlyFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Moving leaves the other object without its Impl, so neither size() nor read_at() may be called
// on it afterwards.
ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept = default;
ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept = default;
ReadOnlyFile::~ReadOnlyFile() = default;

ReadOnlyFile ReadOnlyFile::open(const fs::path& path) {
    return open_parent_folder(path).open_for_reading(entry_name(path));
}

// Other processes may go on reading, writing, renaming and deleting the file, as on a
// system where an open file holds no name.
std::unique_ptr<ReadOnlyFile::Impl> ReadOnlyFile::Impl::open_at(HANDLE folder,
                                                                const std::string& name,
                                                                const fs::path& shown) {
    // FILE_OPEN takes only a file that exists. FILE_OPEN_REPARSE_POINT opens a link itself instead
    // of its target, which is what lets the link check below see it.
    OpenedAt file = platform::open_at(folder, name, FILE_READ_DATA | FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      FILE_OPEN, FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT);
    // Comes before the general check, so that a folder gets this plain reason and not the system's
    // error text.
    if (file.status == FILE_IS_A_DIRECTORY) {
        refuse_open(shown, "no regular file");
    }
    if (!file.opened()) {
        refuse_open(shown, win_error_text(file.error()));
    }
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!read_attribute_tag(file.handle.get(), tag)) {
        refuse_open(shown, win_error_text(GetLastError()));
    }
    if (is_link(tag)) {
        refuse_open(shown, "a link, which is not followed");
    }
    // Pipes and consoles open like files but have no fixed size or offsets to read at.
    if ((tag.FileAttributes & FILE_ATTRIBUTE_DEVICE) != 0 ||
        GetFileType(file.handle.get()) != FILE_TYPE_DISK) {
        refuse_open(shown, "no regular file");
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.handle.get(), &size)) {
        refuse_open(shown, win_error_text(GetLastError()));
    }
    return std::make_unique<Impl>(
        Impl{std::move(file.handle), static_cast<std::uint64_t>(size.QuadPart), shown});
}

// The size when the file was opened; a later change by another process does not show here.
std::uint64_t ReadOnlyFile::size() const {
    return impl_->size;
}

// Reads until count bytes are there or the file ends, so a result below count means the end was
// reached. Each read names its own offset, so calls do not depend on where an earlier one stopped.
std::size_t ReadOnlyFile::read_at(std::uint64_t offset, char* buffer, std::size_t count) const {
    std::size_t done = 0;
    while (done < count) {
        const std::uint64_t at = offset + done;
        OVERLAPPED position{};
        // The offset goes in as two 32-bit halves: 0x100000005 gives Offset 5 and OffsetHigh 1.
        position.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
        position.OffsetHigh = static_cast<DWORD>(at >> 32);
        // ReadFile counts in a DWORD, so a larger request takes several rounds.
        const DWORD wanted = static_cast<DWORD>(
            std::min<std::size_t>(count - done, std::numeric_limits<DWORD>::max()));
        DWORD got = 0;
        if (!ReadFile(impl_->handle.get(), buffer + done, wanted, &got, &position)) {
            const DWORD error = GetLastError();
            // With an explicit offset, a read at or past the end fails with this error. It ends
            // the loop, and the bytes already read still count.
            if (error == ERROR_HANDLE_EOF) {
                break;
            }
            throw_win_error(error, "ReadFile", impl_->path);
        }
        if (got == 0) {
            break;
        }
        done += got;
    }
    return done;
}

}  // namespace tarvel::platform
