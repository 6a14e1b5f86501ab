#pragma once
// OSError texts in the familiar "[Errno N] reason: 'path'" form, and system calls that a
// signal interrupts.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>

#include "common/error.hpp"

namespace tarvel::platform {

inline OSError os_error(int error, std::string_view what, const std::filesystem::path& path) {
    return OSError(
        fmt::format("[Errno {}] {}: '{}' ({})", error, std::strerror(error), path.string(), what));
}

[[noreturn]] inline void throw_os_error(int error, std::string_view what,
                                        const std::filesystem::path& path) {
    throw os_error(error, what, path);
}

[[noreturn]] inline void throw_os_error(std::string_view what, const std::filesystem::path& path) {
    throw_os_error(errno, what, path);
}

// Calls again while a signal interrupts the call (-1 with EINTR) and returns its first
// other result, with errno as that call left it.
template <typename Call>
auto retry_interrupted(Call call) {
    for (;;) {
        const auto result = call();
        if (result != -1 || errno != EINTR) {
            return result;
        }
    }
}

}  // namespace tarvel::platform
