#pragma once
// Process plumbing shared by the service starter and the supervisor: descriptors
// kept clear of the low numbers and the argument and environment arrays that a forked child hands
// to execve, built before the fork because the child may only call async-signal-safe functions.
#include <string>
#include <string_view>
#include <vector>

#include "platforms/linux/unique_fd.hpp"

namespace tarvel::platform {

// A close-on-exec copy of the descriptor numbered 10 or above, so that a child can
// dup2 it onto a low number without overwriting another descriptor it still needs.
UniqueFd high_descriptor(int fd);

// Both ends of a close-on-exec pipe (or socket pair), moved above the low numbers.
struct DescriptorPair {
    UniqueFd read;
    UniqueFd write;
};
DescriptorPair make_pipe();
DescriptorPair make_message_socket_pair();

// Strings with a null-terminated array of pointers into them, for execve.
class CStringArray {
  public:
    explicit CStringArray(std::vector<std::string> items);
    char* const* data() { return pointers_.data(); }

  private:
    std::vector<std::string> items_;
    std::vector<char*> pointers_;
};

// The search path of the supervisor and its services, whatever their starter's was.
inline constexpr std::string_view SERVICE_PATH =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The parts of a service's command line: split at blanks outside double quotes, the
// quotes themselves dropped.
std::vector<std::string> split_command_line(std::string_view text);

// Writes the whole buffer, retrying after interruptions; async-signal-safe.
bool write_all(int fd, std::string_view data);

}  // namespace tarvel::platform
