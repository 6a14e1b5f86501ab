#pragma once
// Failures of the service manager, carrying the Windows error code that callers test
// ("does not exist", "already running" ...), so those rules read the same on every
// platform.
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tarvel::platform {

// The Windows error codes of the service manager's failures.
enum class WinError {
    FileNotFound = 2,
    AccessDenied = 5,
    InvalidParameter = 87,
    InvalidName = 123,
    LogonFailure = 1326,
    AccountRestriction = 1327,
    ServiceRequestTimeout = 1053,
    ServiceAlreadyRunning = 1056,
    ServiceDisabled = 1058,
    ServiceDoesNotExist = 1060,
    ServiceNotActive = 1062,
    ServiceLogonFailed = 1069,
    ServiceMarkedForDelete = 1072,
    ServiceExists = 1073,
    DatabaseDoesNotExist = 1065,
};

// The system's text for one of the codes above.
std::string service_error_message(WinError code);

class ServiceError : public OSError {
  public:
    // With the system's text for the code.
    explicit ServiceError(WinError code) : ServiceError(code, service_error_message(code)) {}
    ServiceError(WinError code, const std::string& message) : OSError(message), code_(code) {}
    WinError code() const noexcept { return code_; }
    std::string_view kind() const noexcept override { return "ServiceError"; }

  private:
    WinError code_;
};

}  // namespace tarvel::platform
