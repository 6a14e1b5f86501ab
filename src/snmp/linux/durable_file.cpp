/*
 * Replaces a file by a rename within its own folder, which POSIX makes atomic, so the target's
 * name leads to the old content or the new. A failure up to the rename throws.
 */
#include "snmp/durable_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/error.hpp"

namespace tarvel::snmp {

namespace {

[[noreturn]] void write_failed(const std::filesystem::path& file) {
    throw OSError(fmt::format("Cannot write {}: {}", file.string(), std::strerror(errno)));
}

}  // namespace

// A temporary file beside it, flushed, then renamed over it, and the folder flushed.
void write_durably(const std::filesystem::path& file, std::string_view text) {
    const std::filesystem::path temporary = file.string() + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (fd < 0) {
        write_failed(temporary);
    }
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // The content must reach the disk before the rename, or a power cut could leave the target's
    // name on incomplete data.
    const bool synced = written && ::fsync(fd) == 0;
    ::close(fd);
    if (!synced || ::rename(temporary.c_str(), file.c_str()) != 0) {
        // unlink may overwrite errno, which write_failed reads for its message.
        const int error = errno;
        ::unlink(temporary.c_str());
        errno = error;
        write_failed(file);
    }
    // A bare file name has an empty parent path, which open cannot use. The rename is a change to
    // the folder, so the file's own fsync does not cover it.
    const int folder = ::open(file.parent_path().empty() ? "." : file.parent_path().c_str(),
                              O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
}

}  // namespace tarvel::snmp
