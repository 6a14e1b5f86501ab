#include "platforms/base/environment.hpp"

#include <stdlib.h>
#include <windows.h>

#include <fmt/format.h>

#include <array>

#include "common/error.hpp"
#include "platforms/windows/wide_text.hpp"

namespace tarvel::platform {

namespace {

// _wputenv_s changes the C runtime's copies (what getenv reads) and the process
// environment that child processes inherit.
void put_env(std::string_view name, std::string_view value) {
    if (name.empty() || name.find('=') != std::string_view::npos ||
        _wputenv_s(to_wide(name).c_str(), to_wide(value).c_str()) != 0) {
        throw ValueError(fmt::format("Invalid environment variable name: {}", name));
    }
}

}  // namespace

void set_env(std::string_view name, std::string_view value) {
    put_env(name, value);
}

// An empty value removes the variable.
void unset_env(std::string_view name) {
    put_env(name, "");
}

// A window can be shown from an interactive window station; services have none.
bool display_available() {
    USEROBJECTFLAGS flags{};
    return GetUserObjectInformationW(GetProcessWindowStation(), UOI_FLAGS, &flags, sizeof(flags),
                                     nullptr) != 0 &&
           (flags.dwFlags & WSF_VISIBLE) != 0;
}

// The user's short time format, as the regional settings show it: "H" is the 24-hour
// clock, "h" the 12-hour one.
bool locale_uses_24_hour_clock() {
    std::array<wchar_t, 80> format{};
    if (GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SSHORTTIME, format.data(),
                       static_cast<int>(format.size())) == 0) {
        return true;
    }
    return std::wstring_view(format.data()).find(L'H') != std::wstring_view::npos;
}

}  // namespace tarvel::platform
