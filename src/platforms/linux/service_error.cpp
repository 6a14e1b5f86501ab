/*
 * Turns a service error code into one English sentence through a single switch, without state or
 * any use of the system's locale. A code that has no sentence of its own still gives a text with
 * its number.
 */
#include "platforms/base/service_error.hpp"

#include <fmt/format.h>

namespace tarvel::platform {

// The texts Windows gives for these codes, which administrators know and search for.
std::string service_error_message(WinError code) {
    // Every case returns, so none falls into the next. The default keeps compilers from warning
    // about an enumerator without a case, so a newly added code silently gets the numbered text
    // until it has its own.
    switch (code) {
        case WinError::FileNotFound:
            return "The system cannot find the file specified.";
        case WinError::AccessDenied:
            return "Access is denied.";
        case WinError::InvalidParameter:
            return "The parameter is incorrect.";
        case WinError::InvalidName:
            return "The filename, directory name, or volume label syntax is incorrect.";
        case WinError::LogonFailure:
            return "The user name or password is incorrect.";
        case WinError::AccountRestriction:
            return "Account restrictions are preventing this user from signing in.";
        case WinError::ServiceRequestTimeout:
            // Adjacent literals join into one string; the space before the first closing quote
            // keeps the words apart.
            return "The service did not respond to the start or control request in a timely "
                   "fashion.";
        case WinError::ServiceAlreadyRunning:
            return "An instance of the service is already running.";
        case WinError::ServiceDisabled:
            return "The service cannot be started, either because it is disabled or because it "
                   "has no enabled devices associated with it.";
        case WinError::ServiceDoesNotExist:
            return "The specified service does not exist as an installed service.";
        case WinError::ServiceNotActive:
            return "The service has not been started.";
        case WinError::ServiceLogonFailed:
            return "The service did not start due to a logon failure.";
        case WinError::ServiceMarkedForDelete:
            return "The specified service has been marked for deletion.";
        case WinError::ServiceExists:
            return "The specified service already exists.";
        case WinError::DatabaseDoesNotExist:
            return "The database specified does not exist.";
        default:
            // The cast hands fmt a plain integer: a code of value 9999 without a case gives
            // "Service error 9999."
            return fmt::format("Service error {}.", static_cast<int>(code));
    }
}

}  // namespace tarvel::platform
