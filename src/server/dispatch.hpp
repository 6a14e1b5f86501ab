#pragma once
// The command line of the executable: which role this process plays.
#include <string>
#include <vector>

namespace tarvel::server {

// Examines the arguments (without the program name) in the fixed order of the roles
// and returns the process exit status.
int dispatch(std::vector<std::string> args);

}  // namespace tarvel::server
