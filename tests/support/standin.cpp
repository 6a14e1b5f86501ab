/*
 * Runs the backend as a child process, learns its port from its output and sends it control
 * requests over HTTPS. The child chooses the port itself because it is given 0, so the constructor
 * polls stdout.log for the LISTENING line. The constructor and stop() both wait through exited(),
 * which collects the ended child and sets pid_ to -1, the mark for "no process". stop() also
 * judges how the child ended and reports a bad end as a test failure.
 */
#include "support/standin.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <regex>
#include <stdexcept>

#include "support/child_process.hpp"

extern char** environ;

namespace tarvel::test {
namespace {

// A missing file gives empty text, where read_file would throw.
std::string read_if_present(const std::filesystem::path& path) {
    return std::filesystem::exists(path) ? read_file(path) : std::string();
}

// curl may deliver an answer in several pieces, so each is appended. Returning any other number
// than the bytes received would make curl abort the transfer.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

}  // namespace

Standin::Standin(std::vector<std::string> extra_args) {
    std::filesystem::create_directories(data_dir());
    std::vector<std::string> args{TARVEL_STANDIN_EXE, "--data-dir", data_dir().string(), "--port",
                                  "0"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, (dir_ / "stdout.log").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&files, 2, (dir_ / "stderr.log").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // pid_ takes the value only after a successful spawn.
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    if (spawned != 0) {
        throw std::runtime_error("cannot start " + args[0]);
    }
    pid_ = pid;

    // The closing newline is part of the pattern because a poll can catch a half-written line:
    // "LISTENING 80" of "LISTENING 8080" must not pass for the port. Group 2 holds the digits.
    static const std::regex listening(R"((^|\n)LISTENING (\d+)\n)");
    // An early end of the child also ends the wait, so a failed start is reported without waiting
    // for the timeout. That makes up true as well, which is why the output is searched again
    // below.
    const bool up = wait_until([&] { return std::regex_search(output(), listening) || exited(); });
    const std::string out = output();
    std::smatch match;
    if (!up || !std::regex_search(out, match, listening)) {
        stop();
        throw std::runtime_error("the standin did not start: " +
                                 read_if_present(dir_ / "stderr.log"));
    }
    port_ = std::stoi(match[2].str());
}

Standin::~Standin() {
    stop();
}

// With WNOHANG, waitpid gives 0 while the child runs and its pid once it has ended. status_ then
// keeps the way it ended for stop().
bool Standin::exited() {
    if (pid_ < 0) {
        return true;
    }
    if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
    }
    return false;
}

// A standin that does not end cleanly on SIGTERM (a crash, a sanitizer report, a hang)
// fails the test that used it.
void Standin::stop() {
    if (pid_ < 0) {
        return;
    }
    ::kill(pid_, SIGTERM);
    if (!wait_until([this] { return exited(); }, std::chrono::seconds(10))) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        // Recorded as a failure and not thrown, because stop() also runs in the destructor.
        ADD_FAILURE() << "the standin did not stop on SIGTERM";
    } else if (!WIFEXITED(status_) || WEXITSTATUS(status_) != 0) {
        // This is the raw wait status: on Linux an exit code of 1 shows as 256, and an end by
        // signal 11 without a core dump as 11.
        ADD_FAILURE() << "the standin ended with status " << status_ << ": "
                      << read_if_present(dir_ / "stderr.log");
    }
}

std::string Standin::origin() const {
    return "https://127.0.0.1:" + std::to_string(port_);
}

std::string Standin::base_url() const {
    return origin() + "/uploadservicetest";
}

std::string Standin::output() const {
    return read_if_present(dir_ / "stdout.log");
}

nlohmann::json Standin::control(const nlohmann::json& request) {
    // The handle is freed on every way out, including the exceptions below.
    const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(),
                                                                   &curl_easy_cleanup);
    const std::string url = origin() + "/control";
    // "control({})" reads the record: in C++ "{}" makes a JSON null, not an object.
    const std::string body = request.is_null() ? "{}" : request.dump();
    const std::string ca = ca_file().string();
    std::string answer;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
    // This makes the request a POST. curl keeps only the pointer, so body must live until the
    // transfer is over.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &append_body);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer);
    const CURLcode code = curl_easy_perform(curl.get());
    // The handle's cleanup does not free the header list, and the transfer needs it until here.
    curl_slist_free_all(headers);
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    // Both are checked because curl reports CURLE_OK for an HTTP error too. Without any response
    // status stays 0, and curl's own text tells the cause.
    if (code != CURLE_OK || status != 200) {
        throw std::runtime_error("standin control request failed (" +
                                 std::string(curl_easy_strerror(code)) + ", HTTP " +
                                 std::to_string(status) + "): " + answer);
    }
    return nlohmann::json::parse(answer);
}

}  // namespace tarvel::test
