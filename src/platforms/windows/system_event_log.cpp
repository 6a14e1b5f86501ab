#include "platforms/base/system_event_log.hpp"

#include <windows.h>

#include <mutex>
#include <set>
#include <string>

// Made by windmc from event_messages.mc, whose table is linked into each program.
#include "event_messages.h"
#include "platforms/windows/wide_text.hpp"

namespace tarvel::platform {

namespace {

std::wstring this_program() {
    std::wstring path(MAX_PATH, L'\0');
    while (true) {
        const DWORD length =
            GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

// The event viewer finds the text of the source's events in this program's message
// table. Once per source and process; without the right to write the key (not an
// administrator) the events still go out, shown with their text as a raw insertion.
void register_source(const std::wstring& source) {
    static std::mutex mutex;
    static std::set<std::wstring> registered;
    const std::lock_guard lock(mutex);
    if (!registered.insert(source).second) {
        return;
    }
    const std::wstring key =
        L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + source;
    const std::wstring program = this_program();
    const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"EventMessageFile", REG_EXPAND_SZ,
                    program.c_str(), static_cast<DWORD>((program.size() + 1) * sizeof(wchar_t)));
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"TypesSupported", REG_DWORD, &types,
                    sizeof(types));
}

}  // namespace

void report_event(std::string_view source, EventType type, std::string_view message) {
    try {
        const std::wstring name = to_wide(source);
        const std::wstring text = to_wide(message);
        register_source(name);
        HANDLE log = RegisterEventSourceW(nullptr, name.c_str());
        if (log == nullptr) {
            return;
        }
        const wchar_t* strings[] = {text.c_str()};
        ReportEventW(log,
                     type == EventType::Error ? EVENTLOG_ERROR_TYPE : EVENTLOG_INFORMATION_TYPE, 0,
                     TARVEL_EVENT_TEXT, nullptr, 1, 0, strings, nullptr);
        DeregisterEventSource(log);
    } catch (const std::exception&) {
        // Text that is no UTF-8: the event is dropped, as the interface promises.
    }
}

}  // namespace tarvel::platform
