#include "platforms/base/service_error.hpp"

#include <fmt/format.h>

namespace tarvel::platform {

// The texts Windows gives for these codes, which administrators know and search for.
std::string service_error_message(int code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
            return "The system cannot find the file specified.";
        case ERROR_ACCESS_DENIED:
            return "Access is denied.";
        case ERROR_INVALID_PARAMETER:
            return "The parameter is incorrect.";
        case ERROR_INVALID_NAME:
            return "The filename, directory name, or volume label syntax is incorrect.";
        case ERROR_SERVICE_REQUEST_TIMEOUT:
            return "The service did not respond to the start or control request in a timely "
                   "fashion.";
        case ERROR_SERVICE_ALREADY_RUNNING:
            return "An instance of the service is already running.";
        case ERROR_SERVICE_DISABLED:
            return "The service cannot be started, either because it is disabled or because it "
                   "has no enabled devices associated with it.";
        case ERROR_SERVICE_DOES_NOT_EXIST:
            return "The specified service does not exist as an installed service.";
        case ERROR_SERVICE_NOT_ACTIVE:
            return "The service has not been started.";
        case ERROR_SERVICE_LOGON_FAILED:
            return "The service did not start due to a logon failure.";
        case ERROR_SERVICE_MARKED_FOR_DELETE:
            return "The specified service has been marked for deletion.";
        case ERROR_SERVICE_EXISTS:
            return "The specified service already exists.";
        case ERROR_DATABASE_DOES_NOT_EXIST:
            return "The database specified does not exist.";
        default:
            return fmt::format("Service error {}.", code);
    }
}

}  // namespace tarvel::platform
