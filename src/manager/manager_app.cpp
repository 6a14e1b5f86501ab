#include "manager/manager_app.hpp"

#include <iostream>

#include "manager/application.hpp"
#include "manager/server_manager.hpp"

namespace tarvel::manager {

int run_manager(bool start_in_tray) {
    if (!display_available()) {
        std::cerr << "The Server Manager needs a display: run it in a desktop session, or "
                     "use the administration options of --help.\n";
        return 1;
    }
    const auto app = make_application();
    ServerManager window(start_in_tray);
    return QApplication::exec();
}

}  // namespace tarvel::manager
