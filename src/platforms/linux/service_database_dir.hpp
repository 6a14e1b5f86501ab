#pragma once
// Which service manager a Linux machine has, and where the product's own supervisor
// keeps its services.
#include <filesystem>

namespace tarvel::platform {

// The machine's service manager is systemd when it runs (/run/systemd/system exists)
// and $TARVEL_SCM_DIR is not set; otherwise the product's own service supervisor.
bool uses_systemd();

// The supervisor's database: $TARVEL_SCM_DIR when set and not empty, else
// /var/lib/brovik-tarvel-scm. Every
// operation fails with a ServiceError when it names something that is no usable
// folder: an unusable database never reads as "no such service".
std::filesystem::path service_database_dir();

}  // namespace tarvel::platform
