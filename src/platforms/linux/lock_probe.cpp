#include "platforms/linux/lock_probe.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platforms/linux/os_error.hpp"

namespace tarvel::platform {
namespace {

// A read lease is refused while any descriptor of the file is open for writing.
// Where leases cannot be taken (no CAP_LEASE and not the owner, network file systems)
// this test cannot tell and the file counts as not written.
bool open_for_writing_elsewhere(int fd) {
    // A writer that opens the file in the instant the lease exists breaks it, and the
    // kernel then signals this process; SIGIO would end it, SIGURG is ignored.
    ::fcntl(fd, F_SETSIG, SIGURG);
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        return false;
    }
    return errno == EAGAIN || errno == EBUSY;
}

bool held_exclusively_elsewhere(int fd) {
    const int result = retry_interrupted([&] { return ::flock(fd, LOCK_SH | LOCK_NB); });
    return result != 0 && errno == EWOULDBLOCK;
}

}  // namespace

// The lease and the shared lock end with the descriptor: closing it gives both back.
bool is_locked_at(int folder_fd, const char* name, bool follow_links) {
    // O_NONBLOCK keeps a FIFO among the documents from stalling the caller.
    const int flags =
        O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow_links ? 0 : O_NOFOLLOW);
    const int fd = retry_interrupted([&] { return ::openat(folder_fd, name, flags); });
    if (fd < 0) {
        return true;
    }
    const bool locked = open_for_writing_elsewhere(fd) || held_exclusively_elsewhere(fd);
    ::close(fd);
    return locked;
}

}  // namespace tarvel::platform
