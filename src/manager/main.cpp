// brovik-tarvel-manager: every role of brovik-tarvel-server, and the window roles as well.
#include <string>
#include <vector>

#include "core/runtime/edition.hpp"
#include "manager/application.hpp"
#include "manager/dialogs/sign_in_dialog.hpp"
#include "manager/dialogs/sign_out_dialog.hpp"
#include "manager/manager_app.hpp"
#include "manager/ui_self_test.hpp"
#include "platforms/base/process.hpp"
#include "server/dispatch.hpp"

// Sets up the process-wide state first, then hands the arguments, without the program name, to
// dispatch together with the four window roles. WindowRoles is filled by position, so the order of
// the functions here must follow the order of its fields.
int main(int argc, char** argv) {
    tarvel::platform::close_new_files_to_writers();
    tarvel::core::enable_server_edition();
    tarvel::platform::ensure_standard_streams();
    tarvel::manager::set_process_arguments(argc, argv);
    const tarvel::server::WindowRoles roles{
        tarvel::manager::run_ui_self_test, tarvel::manager::run_manager,
        tarvel::manager::run_sign_in_dialog, tarvel::manager::run_sign_out_dialog};
    return tarvel::server::dispatch(std::vector<std::string>(argv + 1, argv + argc), roles);
}
