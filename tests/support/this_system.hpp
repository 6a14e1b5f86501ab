#pragma once
// What tests need from the system they run on: links made the system's way, a
// folder's access as text, and whether Wine stands in for Windows (it lacks links and
// junctions, ACL inheritance and more; such tests skip with that reason).
#include <filesystem>
#include <optional>
#include <string>

namespace tarvel::test {

bool under_wine();
// A symbolic link at `link` to the folder or file `target`. Throws std::system_error.
void create_link(const std::filesystem::path& target, const std::filesystem::path& link);
// Why a test leaves out what needs links, or empty where links can be made.
std::string links_missing_reason();
// A named pipe at `path`; false where pipes live outside folders (Windows).
bool make_fifo(const std::filesystem::path& path);
// Whether taking a folder's mode bits away closes it (not on Windows, where only its
// access list does).
bool modes_close_folders();
// A fresh folder on another file system than `beside`'s, which the caller removes; none
// where the machine has no second one at hand.
std::optional<std::filesystem::path> folder_on_other_file_system(
    const std::filesystem::path& beside);
// Runs the program with no arguments but its name and the current environment, and
// waits for it; its exit code. Throws std::system_error when it cannot be started.
int run_program(const std::filesystem::path& program);
// Linux: the mode bits in octal ("750"); Windows: the access list in SDDL ("D:P(A;...)").
std::string access_text(const std::filesystem::path& path);
// access_text of a folder open to the running account alone, nothing inherited.
std::string owner_only_access_text();

}  // namespace tarvel::test
