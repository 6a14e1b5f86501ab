#include "platforms/base/service_supervisor.hpp"

#include <iostream>

namespace tarvel::platform {

// The SCM keeps the services on Windows; the supervisor's role has nothing to do there.
int run_service_supervisor(std::string_view name, SupervisorTimings /*timings*/) {
    std::cerr << "The service " << name
              << " is kept by the Service Control Manager on Windows; there is no supervisor to "
                 "run.\n";
    return 1;
}

}  // namespace tarvel::platform
