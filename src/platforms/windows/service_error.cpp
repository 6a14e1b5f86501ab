#include "platforms/base/service_error.hpp"

#include "platforms/windows/win_error.hpp"

namespace tarvel::platform {

// The system's sentence, as the SCM's callers show it on every system.
std::string service_error_message(WinError code) {
    return win_error_text(static_cast<DWORD>(code)) + ".";
}

}  // namespace tarvel::platform
