/*
 * Copies one kind of information about the running process's access token into a byte buffer that
 * the caller owns.
 */
#include "platforms/windows/process_token.hpp"

#include "platforms/windows/unique_handle.hpp"
#include "platforms/windows/win_error.hpp"

namespace tarvel::platform {

std::vector<unsigned char> token_information(TOKEN_INFORMATION_CLASS kind) {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
        throw_win_error(GetLastError(), "OpenProcessToken", "the process token");
    }
    const UniqueHandle token(raw);
    DWORD size = 0;
    // Without a buffer this call fails by design and only fills in the size; a real failure shows
    // in the second call.
    GetTokenInformation(token.get(), kind, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (!GetTokenInformation(token.get(), kind, buffer.data(), size, &size)) {
        throw_win_error(GetLastError(), "GetTokenInformation", "the process token");
    }
    return buffer;
}

}  // namespace tarvel::platform
