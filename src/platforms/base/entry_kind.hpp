#pragma once
// What a path names, a link never followed. A link is a symbolic link, and on
// Windows also a junction or another name-surrogate reparse point: std::filesystem
// sees no reparse point on every system, so link checks come here.
#include <filesystem>
#include <system_error>

namespace tarvel::platform {

enum class EntryKind { Missing, File, Folder, Link, Other };

// Throws OSError when the system cannot examine the path (no access to its folder);
// a path that does not exist is Missing.
EntryKind entry_kind(const std::filesystem::path& path);
// The same with the failure in error: then Missing.
EntryKind entry_kind(const std::filesystem::path& path, std::error_code& error) noexcept;

}  // namespace tarvel::platform
