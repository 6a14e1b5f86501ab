/*
 * Keeps a count of starts in a small text file and advances it by one per call. next_engine_boots
 * reads the old count, caps the new one, and returns it only after write_boots has replaced the
 * file.
 */
#include "snmp/engine_boots.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include "common/error.hpp"
#include "common/text.hpp"
#include "snmp/message.hpp"

namespace tarvel::snmp {

namespace fs = std::filesystem;

namespace {

std::uint32_t read_boots(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(file, ec)) {
        return 0;
    }
    const std::string text = trimmed(read_text(file));
    std::uint32_t boots = 0;
    const auto [end, parse] = std::from_chars(text.data(), text.data() + text.size(), boots);
    // The whole trimmed text must be one number in range. Taking "12x" as 12 or as 0 could bring
    // back a count that was already used.
    if (text.empty() || parse != std::errc() || end != text.data() + text.size() ||
        boots > MAX_INT32) {
        throw ValueError(fmt::format(
            "The SNMP engine boots file {} is damaged. Delete it; the agent starts a new count.",
            file.string()));
    }
    return boots;
}

// Builds its text from errno, so it must be called before anything else can change that.
[[noreturn]] void write_failed(const fs::path& file) {
    throw OSError(fmt::format("Cannot write {}: {}", file.string(), std::strerror(errno)));
}

// Whole and durable: a temporary file beside it, flushed, then renamed over it.
void write_boots(const fs::path& file, std::uint32_t boots) {
    // In the same folder, so the rename stays within one file system and replaces the old file in
    // one step.
    const fs::path temporary = file.string() + ".tmp";
    const std::string text = std::to_string(boots) + "\n";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (fd < 0) {
        write_failed(temporary);
    }
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // Flushed before the rename; otherwise a power cut could leave the new name on a file whose
    // data never reached the disk.
    const bool synced = written && ::fsync(fd) == 0;
    ::close(fd);
    if (!synced || ::rename(temporary.c_str(), file.c_str()) != 0) {
        // unlink may set errno itself, so the value is saved and put back for write_failed.
        const int error = errno;
        ::unlink(temporary.c_str());
        errno = error;
        write_failed(file);
    }
    // Flushing the folder makes the rename itself durable. This step is best effort: a failure is
    // ignored.
    const int folder = ::open(file.parent_path().empty() ? "." : file.parent_path().c_str(),
                              O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
}

}  // namespace

std::uint32_t next_engine_boots(const fs::path& file) {
    const std::uint32_t boots = read_boots(file);
    const std::uint32_t next = boots == MAX_INT32 ? boots : boots + 1;
    write_boots(file, next);
    return next;
}

}  // namespace tarvel::snmp
