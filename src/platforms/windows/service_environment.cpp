/*
 * Stores a service's environment settings in the registry and reads them back. Both directions use
 * the same value under the service's key, a REG_MULTI_SZ of "NAME=value" strings, so the packing
 * in the writer and the splitting in the reader must change together. Registry errors leave as
 * ServiceError, except that a missing value counts as no settings.
 */
#include "platforms/windows/service_environment.hpp"

#include <windows.h>

#include "platforms/base/service_error.hpp"
#include "platforms/windows/wide_text.hpp"

namespace tarvel::platform {

namespace {

constexpr const wchar_t* VALUE_NAME = L"Environment";

std::wstring service_key(std::string_view service) {
    return L"SYSTEM\\CurrentControlSet\\Services\\" + to_wide(service);
}

[[noreturn]] void fail(LSTATUS status) {
    throw ServiceError(static_cast<WinError>(status));
}

}  // namespace

void write_service_environment(std::string_view service,
                               const std::map<std::string, std::string>& environment) {
    const std::wstring key = service_key(service);
    if (environment.empty()) {
        const LSTATUS status = RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), VALUE_NAME);
        // A value that is already gone is the state wanted, so removing it twice succeeds.
        if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
            fail(status);
        }
        return;
    }
    std::wstring strings;
    for (const auto& [name, value] : environment) {
        strings += to_wide(name) + L"=" + to_wide(value);
        strings.push_back(L'\0');
    }
    // An empty string ends the list. A=1 and B=2 become "A=1", NUL, "B=2", NUL, NUL: 9 characters,
    // 18 bytes.
    strings.push_back(L'\0');
    const LSTATUS status =
        RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), VALUE_NAME, REG_MULTI_SZ, strings.data(),
                        static_cast<DWORD>(strings.size() * sizeof(wchar_t)));
    if (status != ERROR_SUCCESS) {
        fail(status);
    }
}

std::map<std::string, std::string> read_service_environment(std::string_view service) {
    const std::wstring key = service_key(service);
    DWORD size = 0;
    // Asks only for the size in bytes, which the buffer below is made from.
    LSTATUS status = RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), VALUE_NAME, RRF_RT_REG_MULTI_SZ,
                                  nullptr, nullptr, &size);
    if (status == ERROR_FILE_NOT_FOUND) {
        return {};
    }
    // The extra character stays NUL, so the search for an entry's end finds one even in the last
    // entry.
    std::wstring strings(size / sizeof(wchar_t) + 1, L'\0');
    if (status == ERROR_SUCCESS) {
        status = RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), VALUE_NAME, RRF_RT_REG_MULTI_SZ,
                              nullptr, strings.data(), &size);
    }
    if (status != ERROR_SUCCESS) {
        fail(status);
    }
    std::map<std::string, std::string> environment;
    for (std::size_t start = 0; start < strings.size() && strings[start] != L'\0';) {
        const std::size_t end = strings.find(L'\0', start);
        const std::wstring_view entry(strings.data() + start, end - start);
        const std::size_t equals = entry.find(L'=');
        // The first equals sign divides the entry: "A=b=c" is A with the value "b=c". Entries
        // without a name or without the sign are skipped.
        if (equals != std::wstring_view::npos && equals > 0) {
            environment[to_utf8(entry.substr(0, equals))] = to_utf8(entry.substr(equals + 1));
        }
        start = end + 1;
    }
    return environment;
}

}  // namespace tarvel::platform
