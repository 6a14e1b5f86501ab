#pragma once
// The folders an engine works in (staging, quarantine, backup, the unsupported tree, the
// watched folders) lie below the client's upload root. Each is opened from the upload
// root one folder at a time without following a symbolic link: a working folder swapped
// for a link would pull files in from the link's target or send documents out to it.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/runtime/config.hpp"
#include "platforms/base/open_folder.hpp"

namespace tarvel::core {

// The folder, held open from the upload root (folder_root); with create, missing folders
// are made on the way. Throws LinkRefusedError, saying what to do, for a link on the
// way or a folder outside the upload root; OSError for other failures (a missing folder).
platform::OpenFolder open_working_folder(const ConfigFact& config,
                                         const std::filesystem::path& folder, bool create);

// Removes empty folders from start upward, each walked from root, the working folder,
// without following a link: never root itself, never anything outside it, never a file
// or a link.
void prune_empty_folders(const ConfigFact& config, const std::filesystem::path& root,
                         const std::filesystem::path& start);

// True for a failure for want of space: the disk or the account's quota is full.
bool is_disk_full(std::string_view error);

// What an administrator reads about a working folder refused for the reason given.
std::string refused_folder_text(const std::filesystem::path& folder, std::string_view why);

}  // namespace tarvel::core
