/*
 * Replaces a file's whole text so that a failure while the new text is being written leaves the
 * old file as it was. The helper turns a Windows error code into an OSError that names the file.
 */
#include "snmp/durable_file.hpp"

#include <windows.h>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/path_text.hpp"

namespace tarvel::snmp {

namespace {

[[noreturn]] void write_failed(const std::filesystem::path& file, DWORD error) {
    throw OSError(fmt::format("Cannot write {}: error {}", path_text(file), error));
}

}  // namespace

// A temporary file beside it, flushed, then moved over it with the move written through.
void write_durably(const std::filesystem::path& file, std::string_view text) {
    std::filesystem::path temporary = file;
    temporary += ".tmp";
    const HANDLE handle = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        write_failed(temporary, GetLastError());
    }
    DWORD written = 0;
    const bool complete =
        WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) != 0 &&
        written == text.size() && FlushFileBuffers(handle) != 0;
    // Read before CloseHandle, which may overwrite the thread's last error. The handle must then
    // be closed before the move, because it was opened without sharing.
    const DWORD error = GetLastError();
    CloseHandle(handle);
    if (!complete || MoveFileExW(temporary.c_str(), file.c_str(),
                                 MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
        // An incomplete write skips the move, so the code saved above is the one to report.
        const DWORD failure = complete ? GetLastError() : error;
        DeleteFileW(temporary.c_str());
        write_failed(file, failure);
    }
}

}  // namespace tarvel::snmp
