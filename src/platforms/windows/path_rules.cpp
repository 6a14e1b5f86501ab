#include "platforms/base/path_rules.hpp"

#include <windows.h>

#include <algorithm>
#include <array>

namespace tarvel::platform {
namespace fs = std::filesystem;

namespace {

bool separator(char c) {
    return c == '\\' || c == '/';
}

bool drive_with_root(std::string_view text) {
    return text.size() >= 3 &&
           ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z')) &&
           text[1] == ':' && separator(text[2]);
}

// "\\server\share..." with a server and a share; the device namespaces "\\?\" and
// "\\.\" are not folders an administrator names.
bool unc(std::string_view text) {
    if (text.size() < 5 || !separator(text[0]) || !separator(text[1])) {
        return false;
    }
    const std::string_view rest = text.substr(2);
    const auto server_end = std::find_if(rest.begin(), rest.end(), separator);
    const std::string_view server(rest.begin(), server_end);
    if (server.empty() || server == "?" || server == "." || server_end == rest.end()) {
        return false;
    }
    const std::string_view after(server_end + 1, rest.end());
    const auto share_end = std::find_if(after.begin(), after.end(), separator);
    return share_end != after.begin();
}

// Built again from its text: make_preferred() leaves the parsed components as they were.
fs::path with_backslashes(const fs::path& path) {
    std::wstring text = path.native();
    std::replace(text.begin(), text.end(), L'/', L'\\');
    return fs::path(text);
}

bool same_name(const fs::path& a, const fs::path& b) {
    const std::wstring& x = a.native();
    const std::wstring& y = b.native();
    return CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(),
                                static_cast<int>(y.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

std::optional<fs::path> absolute_path(std::string_view text) {
    if (!drive_with_root(text) && !unc(text)) {
        return std::nullopt;
    }
    return with_backslashes(std::u8string(text.begin(), text.end()));
}

bool path_within(const fs::path& inner, const fs::path& outer) {
    const fs::path a = with_backslashes(outer);
    const fs::path b = with_backslashes(inner);
    const auto [outer_end, inner_end] =
        std::mismatch(a.begin(), a.end(), b.begin(), b.end(), same_name);
    return outer_end == a.end();
}

std::optional<fs::path> home_folder() {
    std::array<wchar_t, 32768> buffer{};
    const DWORD size =
        GetEnvironmentVariableW(L"USERPROFILE", buffer.data(), static_cast<DWORD>(buffer.size()));
    if (size == 0 || size >= buffer.size()) {
        return std::nullopt;
    }
    fs::path home(std::wstring(buffer.data(), size));
    if (!home.is_absolute()) {
        return std::nullopt;
    }
    return home;
}

}  // namespace tarvel::platform
