#include "platforms/base/system_event_log.hpp"

#include <syslog.h>

#include <mutex>
#include <string>

namespace tarvel::platform {

namespace {

int priority(EventType type) {
    switch (type) {
        case EventType::Error:
            return LOG_ERR;
        case EventType::Information:
            break;
    }
    return LOG_INFO;
}

}  // namespace

// syslog keeps a pointer to the ident until closelog, and the ident is process-wide:
// one event at a time, each opened and closed under its own source.
void report_event(std::string_view source, EventType type, std::string_view message) {
    static std::mutex mutex;
    const std::string ident(source);
    const std::string text(message);
    std::lock_guard lock(mutex);
    ::openlog(ident.c_str(), LOG_PID, LOG_DAEMON);
    ::syslog(priority(type), "%s", text.c_str());
    ::closelog();
}

}  // namespace tarvel::platform
