#include "core/clients/manager_logon_task.hpp"

#include "common/log.hpp"

namespace tarvel::core::logon_task {

platform::LogonTask definition(const std::filesystem::path& program) {
    return {std::string(TASK_NAME),
            std::string(TASK_DESCRIPTION),
            program,
            {std::string(TRAY_OPTION)},
            START_DELAY};
}

void install(const std::filesystem::path& program) {
    platform::install_logon_task(definition(program));
    log::info("Logon task '{}' installed", TASK_NAME);
}

void remove() {
    if (!is_installed()) {
        return;
    }
    platform::remove_logon_task(std::string(TASK_NAME));
    log::info("Logon task '{}' removed", TASK_NAME);
}

bool is_installed() {
    return platform::logon_task_installed(std::string(TASK_NAME));
}

}  // namespace tarvel::core::logon_task
