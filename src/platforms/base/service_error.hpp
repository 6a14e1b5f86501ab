#pragma once
// Failures of the service manager, carrying the Windows error code that callers test
// ("does not exist", "already running" ...), so those rules read the same on every
// platform.
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tarvel::platform {

inline constexpr int ERROR_FILE_NOT_FOUND = 2;
inline constexpr int ERROR_ACCESS_DENIED = 5;
inline constexpr int ERROR_INVALID_PARAMETER = 87;
inline constexpr int ERROR_INVALID_NAME = 123;
inline constexpr int ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
inline constexpr int ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr int ERROR_SERVICE_DISABLED = 1058;
inline constexpr int ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr int ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr int ERROR_SERVICE_LOGON_FAILED = 1069;
inline constexpr int ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
inline constexpr int ERROR_SERVICE_EXISTS = 1073;
inline constexpr int ERROR_DATABASE_DOES_NOT_EXIST = 1065;

// The system's text for one of the codes above.
std::string service_error_message(int code);

class ServiceError : public OSError {
  public:
    // With the system's text for the code.
    explicit ServiceError(int code) : ServiceError(code, service_error_message(code)) {}
    ServiceError(int code, const std::string& message) : OSError(message), code_(code) {}
    int code() const noexcept { return code_; }
    std::string_view kind() const noexcept override { return "ServiceError"; }

  private:
    int code_;
};

}  // namespace tarvel::platform
