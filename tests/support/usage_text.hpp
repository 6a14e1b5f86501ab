#pragma once
// The options that a usage text or a manual page names.
#include <set>
#include <string>

namespace tarvel::test {

// Every word that begins with "-" or "--" and a letter, at the start of a line or after
// a blank, "[" or ",": "-h", "--status", "--json" of "[--json]".
std::set<std::string> options_named_in(const std::string& text);

}  // namespace tarvel::test
