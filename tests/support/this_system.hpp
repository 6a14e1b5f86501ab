#pragma once
// What tests need from the system they run on: links made the system's way, a
// folder's access as text, and whether Wine stands in for Windows (it lacks links and
// junctions, ACL inheritance and more; such tests skip with that reason).
#include <filesystem>
#include <string>

namespace tarvel::test {

bool under_wine();
// A symbolic link at `link` to the folder or file `target`. Throws std::system_error.
void create_link(const std::filesystem::path& target, const std::filesystem::path& link);
// Linux: the mode bits in octal ("750"); Windows: the access list in SDDL ("D:P(A;...)").
std::string access_text(const std::filesystem::path& path);

}  // namespace tarvel::test
