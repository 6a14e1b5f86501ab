#include "platforms/base/folder_watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <utility>

#include "platforms/linux/unique_fd.hpp"

namespace tarvel::platform {
namespace {

constexpr std::uint32_t ARRIVALS = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;

}  // namespace

struct FolderWatch::State {
    std::filesystem::path folder;
    UniqueFd notices;
    UniqueFd woken;
    int watch = -1;

    // Follows the folder when it is not followed yet and exists now.
    void follow() {
        if (watch < 0 && notices) {
            watch = ::inotify_add_watch(notices.get(), folder.c_str(), ARRIVALS);
        }
    }

    // True when an arrival was among the notices; a folder removed or moved away is
    // followed again from the next wait.
    bool take_notices() {
        alignas(inotify_event) std::array<char, sizeof(inotify_event) + NAME_MAX + 1> buffer;
        bool arrived = false;
        for (;;) {
            const ssize_t length = ::read(notices.get(), buffer.data(), buffer.size());
            if (length <= 0) {
                return arrived;
            }
            for (ssize_t offset = 0; offset < length;) {
                inotify_event event{};
                std::memcpy(&event, buffer.data() + offset, sizeof event);
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
                if ((event.mask & IN_IGNORED) != 0) {
                    watch = -1;
                }
                arrived = arrived || (event.mask & (IN_CREATE | IN_MOVED_TO | IN_Q_OVERFLOW)) != 0;
            }
        }
    }
};

FolderWatch::FolderWatch(std::filesystem::path folder) : state_(std::make_unique<State>()) {
    state_->folder = std::move(folder);
    state_->notices = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    state_->woken = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    state_->follow();
}

FolderWatch::~FolderWatch() = default;

bool FolderWatch::wait(std::chrono::milliseconds timeout) {
    State& state = *state_;
    state.follow();
    std::array<pollfd, 2> waits{
        {{state.woken.get(), POLLIN, 0}, {state.watch >= 0 ? state.notices.get() : -1, POLLIN, 0}}};
    const int ready = ::poll(waits.data(), waits.size(), static_cast<int>(timeout.count()));
    if (ready <= 0) {
        return false;  // the time is up, or a signal came
    }
    if ((waits[0].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t taken = ::read(state.woken.get(), &count, sizeof count);
    }
    return (waits[1].revents & POLLIN) != 0 && state.take_notices();
}

void FolderWatch::wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(state_->woken.get(), &one, sizeof one);
}

}  // namespace tarvel::platform
