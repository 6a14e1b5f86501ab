#pragma once
// Runs test code in a second process without the right to change a folder, as an
// administrator's tool meets a machine it may read but not change.
#include <filesystem>
#include <functional>
#include <optional>

namespace tarvel::test {

// Runs the body in a child process that may read the folder but not change it. As
// root the child becomes the account nobody: `reachable` (a folder that holds all the
// body reads) is opened to others for reading, and `own` (a folder the body may still
// change) is handed to nobody. Otherwise the folder is made read-only while the child
// runs. Returns the child's exit code, 10 when the child could not drop its rights, or
// none when it cannot be arranged here (root without the account nobody).
std::optional<int> without_write_access(const std::filesystem::path& folder,
                                        const std::filesystem::path& reachable,
                                        const std::function<int()>& body,
                                        const std::optional<std::filesystem::path>& own = {});

}  // namespace tarvel::test
