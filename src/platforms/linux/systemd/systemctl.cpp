#include "platforms/linux/systemd/systemctl.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <sstream>

#include "common/text.hpp"
#include "platforms/base/service_error.hpp"
#include "platforms/linux/os_error.hpp"
#include "platforms/linux/scm/service_process.hpp"

extern char** environ;

namespace tarvel::platform::systemd {

namespace {

constexpr std::string_view SYSTEMCTL = "systemctl";

// Reads both pipes to their end at once, so that neither can fill up and stall
// systemctl.
void read_until_closed(int output_fd, int error_fd, SystemctlResult& result) {
    std::array<pollfd, 2> fds{pollfd{output_fd, POLLIN, 0}, pollfd{error_fd, POLLIN, 0}};
    std::array<std::string*, 2> sinks{&result.output, &result.error};
    int open_count = 2;
    std::array<char, 4096> buffer{};
    while (open_count > 0) {
        if (retry_interrupted([&] { return ::poll(fds.data(), fds.size(), -1); }) < 0) {
            throw_os_error("poll", std::string(SYSTEMCTL));
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            const ssize_t count =
                retry_interrupted([&] { return ::read(fds[i].fd, buffer.data(), buffer.size()); });
            if (count > 0) {
                sinks[i]->append(buffer.data(), static_cast<std::size_t>(count));
            } else {
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
}

// The exit code does not tell a refusal from other failures here, so the error text decides,
// lower-cased to ignore capitals.
bool is_access_refusal(const SystemctlResult& result) {
    const std::string text = lower_ascii(result.error);
    return text.find("access denied") != std::string::npos ||
           text.find("authentication required") != std::string::npos ||
           text.find("permission denied") != std::string::npos;
}

}  // namespace

SystemctlResult run_systemctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{std::string(SYSTEMCTL), "--no-ask-password"};
    argv.insert(argv.end(), args.begin(), args.end());
    CStringArray c_argv(argv);
    DescriptorPair output = make_pipe();
    DescriptorPair error = make_pipe();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output.write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, error.write.get(), 2);
    pid_t pid = -1;
    const int spawned =
        ::posix_spawnp(&pid, argv.front().c_str(), &actions, nullptr, c_argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        throw_os_error(spawned, "posix_spawnp", std::string(SYSTEMCTL));
    }
    output.write.reset();
    error.write.reset();

    SystemctlResult result;
    read_until_closed(output.read.get(), error.read.get(), result);
    int status = 0;
    retry_interrupted([&] { return ::waitpid(pid, &status, 0); });
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::string systemctl(const std::vector<std::string>& args) {
    SystemctlResult result = run_systemctl(args);
    if (result.exit_code == 0) {
        return std::move(result.output);
    }
    if (is_access_refusal(result)) {
        throw ServiceError(WinError::AccessDenied);
    }
    // The error stream is preferred for the message, with the normal output used when it is empty.
    throw OSError(fmt::format("systemctl {} failed: {}", fmt::join(args, " "),
                              trimmed(result.error.empty() ? result.output : result.error)));
}

std::map<std::string, std::string> unit_properties(const std::string& unit,
                                                   const std::vector<std::string>& names) {
    std::vector<std::string> args{"show"};
    for (const auto& name : names) {
        args.push_back("--property=" + name);
    }
    // "--" ends the options, so a unit name that starts with a dash is still taken as a name.
    args.insert(args.end(), {"--", unit});
    std::map<std::string, std::string> properties;
    std::istringstream output(systemctl(args));
    for (std::string line; std::getline(output, line);) {
        // Only the first "=" separates, so "Environment=A=1" gives the value "A=1". Lines without
        // one are skipped, and a repeated name keeps its last value.
        const auto equals = line.find('=');
        if (equals != std::string::npos) {
            properties[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return properties;
}

}  // namespace tarvel::platform::systemd
