/*
 * Prepares process-wide state, then passes the arguments without the program name to dispatch,
 * whose result becomes the exit status.
 */
#include <string>
#include <vector>

#include "core/runtime/edition.hpp"
#include "platforms/base/process.hpp"
#include "server/dispatch.hpp"

int main(int argc, char** argv) {
    tarvel::platform::share_one_heap();
    tarvel::platform::close_new_files_to_writers();
    tarvel::core::enable_server_edition();
    tarvel::platform::ensure_standard_streams();
    return tarvel::server::dispatch(std::vector<std::string>(argv + 1, argv + argc));
}
