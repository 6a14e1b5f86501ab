#pragma once
// The command-line usage that --help and -h print.
#include <string>

namespace tarvel::server {

std::string usage_text();

}  // namespace tarvel::server
