#include "platforms/linux/scm/service_start_report.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>

#include "platforms/base/service_error.hpp"
#include "platforms/linux/os_error.hpp"
#include "platforms/linux/scm/service_process.hpp"

namespace tarvel::platform {

namespace {

constexpr std::string_view SUCCESS = "OK";
constexpr std::size_t MAX_ANSWER_LENGTH = 4096;

// Splits at the first blank: "1058 text" throws a ServiceError with code 1058, "0 text" an OSError
// with the text alone. Without a blank, or with more than a number before it, the answer is
// unreadable.
[[noreturn]] void throw_reported(std::string_view answer) {
    const auto blank = answer.find(' ');
    int code = 0;
    const auto number = answer.substr(0, blank);
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), code);
    if (blank == std::string_view::npos || error != std::errc() ||
        end != number.data() + number.size()) {
        throw OSError(fmt::format("The service supervisor gave an unreadable answer: {}", answer));
    }
    const std::string message(answer.substr(blank + 1));
    if (code == 0) {
        throw OSError(message);
    }
    throw ServiceError(static_cast<WinError>(code), message);
}

}  // namespace

StartReport StartReport::from_environment() {
    const char* value = std::getenv(std::string(SUPERVISOR_REPORT_FD_ENV).c_str());
    if (value == nullptr) {
        return StartReport(UniqueFd());
    }
    const int fd = std::atoi(value);
    ::unsetenv(std::string(SUPERVISOR_REPORT_FD_ENV).c_str());
    // A number that names no open descriptor makes fcntl fail, and the report then answers nobody.
    // Close-on-exec keeps the service program from holding the pipe open.
    if (fd < 0 || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        return StartReport(UniqueFd());
    }
    return StartReport(UniqueFd(fd));
}

void StartReport::succeeded() {
    answer(SUCCESS);
}

void StartReport::failed(int code, std::string_view message) {
    answer(fmt::format("{} {}", code, message));
}

void StartReport::answer(std::string_view line) {
    if (fd_) {
        write_all(fd_.get(), std::string(line) + "\n");
        fd_.reset();
    }
}

void await_start_report(const UniqueFd& fd, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string answer;
    while (answer.find('\n') == std::string::npos && answer.size() < MAX_ANSWER_LENGTH) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd entry{fd.get(), POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            throw ServiceError(WinError::ServiceRequestTimeout);
        }
        char buffer[512];
        const ssize_t got =
            retry_interrupted([&] { return ::read(fd.get(), buffer, sizeof buffer); });
        if (got <= 0) {
            break;
        }
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    answer = answer.substr(0, answer.find('\n'));
    if (answer.empty()) {
        throw OSError("The service supervisor ended without an answer.");
    }
    if (answer != SUCCESS) {
        throw_reported(answer);
    }
}

}  // namespace tarvel::platform
