#pragma once
// Generated upload trees: watched folders of sub-folders of documents, written with
// plain system calls so that making them stays cheap beside what is measured.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarvel::bench {

struct TreeShape {
    int watched_folders = 1;
    int folders_per_watched = 1;
    int files_per_folder = 1;
    std::size_t file_bytes = 0;
    // Unset: the files keep the time they were written.
    std::optional<std::chrono::system_clock::time_point> modified;
};

// Makes root/W<i>/S<j>/doc_<k>.<ext> with extensions the processor accepts by
// default; returns the watched folders in order.
std::vector<std::filesystem::path> make_tree(const std::filesystem::path& root,
                                             const TreeShape& shape);

// Writes the file with its bytes (a repeated pattern); throws on failure.
void write_file_of_size(const std::filesystem::path& path, std::size_t bytes);

}  // namespace tarvel::bench
