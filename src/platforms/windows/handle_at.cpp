/*
 * Opens names relative to a folder handle through the native NT call, then reads or changes the
 * opened entry through its handle alone, so a later rename of its path does not matter. An open's
 * outcome travels as an NTSTATUS inside the result and becomes a Win32 code only when asked for.
 * Queries and deletion work on a handle the caller keeps. The time conversions at the end link
 * Windows file times to the Unix nanoseconds that the status reports.
 */
#include "platforms/windows/handle_at.hpp"

#include <limits>
#include <string>

#include "common/error.hpp"
#include "platforms/windows/wide_text.hpp"
#include "platforms/windows/win_error.hpp"

namespace tarvel::platform {

namespace {

// From 1601-01-01 to 1970-01-01 in 100 ns steps.
constexpr std::int64_t UNIX_EPOCH = 116'444'736'000'000'000;
constexpr std::int64_t STEP_NS = 100;

}  // namespace

// Puts native failures in the same code space as GetLastError(), so callers can pass on either
// kind.
DWORD OpenedAt::error() const {
    return RtlNtStatusToDosError(status);
}

bool OpenedAt::missing() const {
    const DWORD code = error();
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

OpenedAt open_at(HANDLE folder, std::string_view name, ACCESS_MASK access, ULONG share,
                 ULONG disposition, ULONG options) {
    std::wstring wide = to_wide(name);
    const std::size_t bytes = wide.size() * sizeof(wchar_t);
    // UNICODE_STRING counts bytes in a USHORT, so a longer length would be cut short by the casts
    // below. With two-byte characters the longest name accepted is 32766 characters (65532 bytes).
    if (bytes > std::numeric_limits<USHORT>::max() - sizeof(wchar_t)) {
        throw ValueError("Name too long");
    }
    UNICODE_STRING object_name{};
    // Points into wide without copying, so wide must outlive the NtCreateFile call.
    object_name.Buffer = wide.data();
    object_name.Length = static_cast<USHORT>(bytes);
    object_name.MaximumLength = static_cast<USHORT>(bytes);
    OBJECT_ATTRIBUTES attributes{};
    InitializeObjectAttributes(&attributes, &object_name, OBJ_CASE_INSENSITIVE, folder, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE handle = nullptr;
    OpenedAt result;
    // Synchronous mode requires SYNCHRONIZE access, so both are added whatever the caller asked
    // for.
    result.status = NtCreateFile(&handle, access | SYNCHRONIZE, &attributes, &io, nullptr,
                                 FILE_ATTRIBUTE_NORMAL, share, disposition,
                                 options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    // Negative statuses are errors; the handle then stays empty, which is what opened() tests.
    if (result.status >= 0) {
        result.handle.reset(handle);
    }
    return result;
}

bool read_attribute_tag(HANDLE handle, FILE_ATTRIBUTE_TAG_INFO& info) {
    return GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof(info)) != 0;
}

// The tag has meaning only with the reparse attribute set. Other reparse points, whose tag stands
// for no other name, are not links.
bool is_link(const FILE_ATTRIBUTE_TAG_INFO& info) {
    return (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
           IsReparseTagNameSurrogate(info.ReparseTag);
}

FileStatus status_of(HANDLE handle, const std::filesystem::path& shown) {
    FILE_BASIC_INFO basic{};
    FILE_STANDARD_INFO standard{};
    FILE_ATTRIBUTE_TAG_INFO tag{};
    // Evaluation stops at the first failed query, so GetLastError() still belongs to it.
    if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof(basic)) ||
        !GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof(standard)) ||
        !read_attribute_tag(handle, tag)) {
        throw_win_error(GetLastError(), "GetFileInformationByHandleEx", shown);
    }
    const bool regular =
        (tag.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0 &&
        !is_link(tag);
    return FileStatus{.regular = regular,
                      .size = static_cast<std::uintmax_t>(standard.EndOfFile.QuadPart),
                      .modified_ns = unix_nanoseconds(basic.LastWriteTime.QuadPart),
                      .changed_ns = unix_nanoseconds(basic.ChangeTime.QuadPart)};
}

DWORD delete_on_close(HANDLE handle) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    if (SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                   sizeof(disposition)) == 0) {
        return GetLastError();
    }
    return 0;
}

std::int64_t unix_nanoseconds(std::int64_t file_time) {
    return (file_time - UNIX_EPOCH) * STEP_NS;
}

FILETIME file_time(std::int64_t unix_nanoseconds) {
    // Rounded down, so a time before 1970 does not move later.
    std::int64_t steps = unix_nanoseconds / STEP_NS;
    // Division truncates toward zero: -150 gives -1 with remainder -50, and becomes -2, which is
    // 200 ns before 1970.
    if (unix_nanoseconds % STEP_NS < 0) {
        steps -= 1;
    }
    const auto value = static_cast<std::uint64_t>(steps + UNIX_EPOCH);
    FILETIME time{};
    time.dwLowDateTime = static_cast<DWORD>(value & 0xFFFFFFFFu);
    time.dwHighDateTime = static_cast<DWORD>(value >> 32);
    return time;
}

}  // namespace tarvel::platform
