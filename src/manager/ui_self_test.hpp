#pragma once
// Checks, without touching services, clients or settings, that the window toolkit and
// the Server Manager's code work in this program, and writes a JSON report.
#include <filesystem>

namespace tarvel::manager {

// 0 when the check passed, 1 when it failed. A report that cannot be written ends the
// check with the error.
int run_ui_self_test(const std::filesystem::path& report);

}  // namespace tarvel::manager
