/*
 * Recovers the process's own arguments by splitting /proc/self/cmdline at its NUL bytes. Empty
 * arguments survive: "a\0\0b\0" gives "a", "" and "b", and the last NUL adds nothing because start
 * then equals the size.
 */
#include <fstream>
#include <iterator>

#include "platforms/base/system.hpp"

namespace tarvel::platform {

std::vector<std::string> process_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string raw{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::string> arguments;
    std::size_t start = 0;
    while (start < raw.size()) {
        const auto end = raw.find('\0', start);
        arguments.push_back(raw.substr(start, end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return arguments;
}

}  // namespace tarvel::platform
