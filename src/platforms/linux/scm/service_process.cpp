#include "platforms/linux/scm/service_process.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platforms/linux/os_error.hpp"

namespace tarvel::platform {

namespace {

constexpr int FIRST_HIGH_DESCRIPTOR = 10;

// The low originals get an owner first, so they are closed on return and also when one of the
// copies fails.
DescriptorPair raised(int read_end, int write_end) {
    UniqueFd low_read(read_end);
    UniqueFd low_write(write_end);
    return {high_descriptor(read_end), high_descriptor(write_end)};
}

}  // namespace

UniqueFd high_descriptor(int fd) {
    const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, FIRST_HIGH_DESCRIPTOR);
    if (high < 0) {
        throw_os_error("fcntl", "F_DUPFD_CLOEXEC");
    }
    return UniqueFd(high);
}

DescriptorPair make_pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        throw_os_error("pipe2", "pipe");
    }
    return raised(ends[0], ends[1]);
}

DescriptorPair make_message_socket_pair() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        throw_os_error("socketpair", "socket");
    }
    return raised(ends[0], ends[1]);
}

CStringArray::CStringArray(std::vector<std::string> items) : items_(std::move(items)) {
    // Pointers are taken once the strings are in their final place: growing the vector later could
    // move them and leave the pointers dangling.
    for (auto& item : items_) {
        pointers_.push_back(item.data());
    }
    pointers_.push_back(nullptr);
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t written =
            retry_interrupted([&] { return ::write(fd, data.data(), data.size()); });
        if (written <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

std::vector<std::string> split_command_line(std::string_view text) {
    std::vector<std::string> parts;
    std::string current;
    bool quoted = false;
    bool in_part = false;
    for (const char c : text) {
        // A quote opens a part by itself, so "" gives an empty argument; "/opt/a b/x" -n gives the
        // parts /opt/a b/x and -n.
        if (c == '"') {
            quoted = !quoted;
            in_part = true;
        } else if (!quoted && (c == ' ' || c == '\t')) {
            if (in_part) {
                parts.push_back(std::move(current));
                current.clear();
                in_part = false;
            }
        } else {
            current += c;
            in_part = true;
        }
    }
    if (in_part) {
        parts.push_back(std::move(current));
    }
    return parts;
}

}  // namespace tarvel::platform
