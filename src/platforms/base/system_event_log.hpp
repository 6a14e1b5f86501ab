#pragma once
// The system's log of service events, which administrators read apart from the
// product's own log files.
#include <string_view>

namespace tarvel::platform {

enum class EventType { Information, Error };

// Writes one event under the source's name (a service writes under its service name).
// Never fails: an event that cannot be written is dropped.
void report_event(std::string_view source, EventType type, std::string_view message);

}  // namespace tarvel::platform
