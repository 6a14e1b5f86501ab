#pragma once
// The lock test of the platform: whether another handle writes a file or holds a
// byte-range lock on it, asked through one handle that is opened for reading and closed
// again, so the file is neither changed nor created.
#include <windows.h>

#include <string_view>

namespace tarvel::platform {

// The name relative to the folder open as folder. A link is not followed and counts as
// locked, as does a file that cannot be opened.
bool is_locked_at(HANDLE folder, std::string_view name);

}  // namespace tarvel::platform
