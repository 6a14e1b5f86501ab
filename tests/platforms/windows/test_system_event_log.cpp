// The system event log on Windows: the message table linked into the program and the
// event source that points the event viewer to it.
#include "platforms/base/system_event_log.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <random>
#include <string>
#include <vector>

#include "support/this_system.hpp"

namespace tarvel::platform {
namespace {

std::wstring this_program() {
    std::wstring path(MAX_PATH, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return path;
}

// The text that the event viewer shows for an event of the product with this insertion.
std::wstring shown_text(const std::wstring& insertion) {
    const DWORD_PTR arguments[] = {reinterpret_cast<DWORD_PTR>(insertion.c_str())};
    wchar_t* text = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER |
                           FORMAT_MESSAGE_ARGUMENT_ARRAY,
                       GetModuleHandleW(nullptr), 1, 0, reinterpret_cast<wchar_t*>(&text), 0,
                       reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(arguments)));
    std::wstring shown(text != nullptr ? text : L"", length);
    LocalFree(text);
    return shown;
}

std::wstring registry_text(const std::wstring& key, const wchar_t* value) {
    std::vector<wchar_t> buffer(4096);
    auto size = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), value, RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND,
                     nullptr, buffer.data(), &size) != ERROR_SUCCESS) {
        return L"";
    }
    return buffer.data();
}

TEST(SystemEventLog, TheProgramCarriesTheTextOfItsEvents) {
    EXPECT_EQ(shown_text(L"The BrovikTarvel service has started."),
              L"The BrovikTarvel service has started.\r\n");
}

TEST(SystemEventLog, AnEventRegistersItsSourceWithThisProgramsMessages) {
    const std::string source = "BrovikTarvelTest-" + std::to_string(std::random_device()());
    const std::wstring key = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" +
                             std::wstring(source.begin(), source.end());
    report_event(source, EventType::Error, "Brovik Tarvel Server engine failed: a test.");
    report_event(source, EventType::Information, "\xE2\x80\x94 non-ASCII text");
    report_event(source, EventType::Information, "\xFF not UTF-8");  // dropped, no failure
    EXPECT_EQ(registry_text(key, L"EventMessageFile"), this_program());
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, key.c_str());
}

}  // namespace
}  // namespace tarvel::platform
