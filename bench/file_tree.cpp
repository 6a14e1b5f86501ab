/*
 * Writes generated files for the benchmarks, either as a whole tree or one at a time. Both entry
 * points build their content with pattern_of and hand it to write_file, which throws if a file
 * cannot be created or written. make_tree builds the content once and reuses it for every file.
 */
#include "file_tree.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <stdexcept>
#include <string_view>

namespace tarvel::bench {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 4> EXTENSIONS{"pdf", "docx", "txt", "tif"};

std::string pattern_of(std::size_t bytes) {
    std::string data(bytes, '\0');
    for (std::size_t i = 0; i < bytes; ++i) {
        // Steps of 7 visit all 26 letters before repeating: a, h, o, v, c. The i / 251 term shifts
        // the sequence by one letter every 251 bytes.
        data[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    }
    return data;
}

void write_file(const fs::path& path, std::string_view data, const timespec* modified) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw std::runtime_error(fmt::format("cannot create {}", path.string()));
    }
    std::size_t written = 0;
    // write may accept only part of the data, so the loop continues from what was taken. Empty
    // data skips it and leaves an empty file.
    while (written < data.size()) {
        const ssize_t step = ::write(fd, data.data() + written, data.size() - written);
        if (step <= 0) {
            ::close(fd);
            throw std::runtime_error(fmt::format("cannot write {}", path.string()));
        }
        written += static_cast<std::size_t>(step);
    }
    // Set after the last write, which would otherwise replace the modification time. The pair is
    // access time, then modification time.
    if (modified != nullptr) {
        const std::array<timespec, 2> times{*modified, *modified};
        ::futimens(fd, times.data());
    }
    ::close(fd);
}

}  // namespace

std::vector<fs::path> make_tree(const fs::path& root, const TreeShape& shape) {
    const std::string data = pattern_of(shape.file_bytes);
    std::optional<timespec> modified;
    if (shape.modified) {
        const auto since_epoch = shape.modified->time_since_epoch();
        modified = timespec{
            .tv_sec = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count(),
            .tv_nsec = 0};
    }
    std::vector<fs::path> watched;
    // Runs on across folders, so extensions don't restart: with three files per folder, S000 gets
    // pdf, docx, txt and S001 begins with tif.
    std::size_t count = 0;
    for (int w = 0; w < shape.watched_folders; ++w) {
        watched.push_back(root / fmt::format("W{}", w));
        for (int s = 0; s < shape.folders_per_watched; ++s) {
            const fs::path folder = watched.back() / fmt::format("S{:03}", s);
            fs::create_directories(folder);
            for (int f = 0; f < shape.files_per_folder; ++f) {
                const auto extension = EXTENSIONS[count++ % EXTENSIONS.size()];
                write_file(folder / fmt::format("doc_{:04}.{}", f, extension), data,
                           modified ? &*modified : nullptr);
            }
        }
    }
    return watched;
}

void write_file_of_size(const fs::path& path, std::size_t bytes) {
    // write_file creates only the file itself, so its parent folders must exist first.
    fs::create_directories(path.parent_path());
    write_file(path, pattern_of(bytes), nullptr);
}

}  // namespace tarvel::bench
