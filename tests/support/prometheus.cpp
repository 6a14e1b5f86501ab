/*
 * Starts the installed Prometheus server and promtool as child processes and reads the server's
 * HTTP API. Both go through spawn, which sends their output to a file: promtool returns it as the
 * result, the server's constructor puts it into its error text. The constructor returns only once
 * the server answers as ready, so queries can follow at once. pid_ marks a child that still has to
 * be stopped and reaped.
 */
#include "support/prometheus.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "support/http_get.hpp"
#include "support/reserved_port.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace tarvel::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* PROMETHEUS = "/usr/bin/prometheus";
constexpr const char* PROMTOOL = "/usr/bin/promtool";

int spawn(const std::vector<std::string>& argv, const fs::path& input, const fs::path& log) {
    std::vector<char*> args;
    // posix_spawn takes pointers to writable text, so the arguments are copied. The copies must
    // outlive the call, as args only points into them.
    std::vector<std::string> copies = argv;
    for (auto& arg : copies) {
        args.push_back(arg.data());
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Comes after the open of descriptor 1, so that errors land in the same file and share its
    // write position.
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    int pid = -1;
    const int spawned = posix_spawn(&pid, args[0], &files, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    if (spawned != 0) {
        throw std::runtime_error(std::string("cannot start ") + args[0] +
                                 "; scripts/install-deps installs the prometheus package");
    }
    return pid;
}

std::string escaped_query(const std::string& text) {
    // libcurl allocates the escaped text, so it must go back through curl_free. "up == 0" becomes
    // "up%20%3D%3D%200".
    const std::unique_ptr<char, decltype(&curl_free)> escaped(
        curl_easy_escape(nullptr, text.c_str(), static_cast<int>(text.size())), &curl_free);
    return escaped.get();
}

}  // namespace

std::string documented_block(const std::string& name) {
    std::ifstream in(fs::path(TARVEL_SOURCE_DIR) / "docs" / "monitoring.md");
    std::string block;
    bool fenced = false;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("```")) {
            // A fence line both opens and closes a block. Here fenced is still the state before
            // this line, so the name is compared only at a closing fence, with the whole block
            // collected.
            if (fenced && block.starts_with("# " + name + "\n")) {
                return block;
            }
            fenced = !fenced;
            // Cleared at either kind of fence, so a block that does not match leaves nothing in
            // the next one.
            block.clear();
        } else if (fenced) {
            block += line + "\n";
        }
    }
    throw std::runtime_error("docs/monitoring.md has no block " + name);
}

ProcessResult promtool(const std::vector<std::string>& args,
                       const std::optional<std::string>& input) {
    const TempDir scratch;
    const fs::path stdin_file = scratch / "stdin";
    // Without input the file is empty, and promtool meets the end of its input at once instead of
    // waiting on the test's own.
    write_file(stdin_file, input.value_or(""));
    std::vector<std::string> argv{PROMTOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    const int pid = spawn(argv, stdin_file, scratch / "output");
    int status = 0;
    ::waitpid(pid, &status, 0);
    ProcessResult result;
    // Death by a signal gives a negative number, -9 for SIGKILL, which no normal exit code can be.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    // Read after the wait, when the output is complete. It holds standard error as well, so err is
    // left unset.
    result.out = read_file(scratch / "output");
    return result;
}

PrometheusServer::PrometheusServer(const fs::path& folder, const std::string& configuration)
    : folder_(folder), port_(unused_tcp_port()) {
    fs::create_directories(folder_ / "data");
    write_file(folder_ / "prometheus.yml", configuration);
    pid_ = spawn({PROMETHEUS, "--config.file=" + (folder_ / "prometheus.yml").string(),
                  "--storage.tsdb.path=" + (folder_ / "data").string(),
                  "--web.listen-address=127.0.0.1:" + std::to_string(port_), "--log.level=warn"},
                 "/dev/null", folder_ / "prometheus.log");
    const std::string ready = "http://127.0.0.1:" + std::to_string(port_) + "/-/ready";
    // Until the server listens, http_get gives status 0, which counts as not ready yet.
    if (!wait_until([&] { return http_get(ready).status == 200; }, 60s)) {
        // The log is read for the message, then the child is stopped by hand: the destructor does
        // not run for an object whose constructor throws.
        const std::string log = read_file(folder_ / "prometheus.log");
        stop();
        throw std::runtime_error("Prometheus did not get ready: " + log);
    }
}

PrometheusServer::~PrometheusServer() {
    stop();
}

void PrometheusServer::stop() {
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGTERM);
    // SIGTERM lets the server shut down in order. WNOHANG returns 0 while it still runs and the
    // pid once it is reaped; after 20 seconds it is killed and then waited for without a limit.
    if (!wait_until([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 20s)) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // Makes a second call do nothing, so a pid the system may have given to another process is not
    // signalled.
    pid_ = -1;
}

nlohmann::json PrometheusServer::api(const std::string& path) const {
    const HttpAnswer answer = http_get("http://127.0.0.1:" + std::to_string(port_) + path);
    // With exceptions off, an empty or broken body gives a discarded value. That is no object, so
    // it ends as null like an answer without "success".
    const auto parsed = nlohmann::json::parse(answer.body, nullptr, false);
    return parsed.is_object() && parsed.value("status", "") == "success" ? parsed["data"]
                                                                         : nlohmann::json();
}

nlohmann::json PrometheusServer::query(const std::string& expression) const {
    const nlohmann::json data = api("/api/v1/query?query=" + escaped_query(expression));
    // A failed call came back as null and turns into an empty array, so callers can loop over the
    // result without a check.
    return data.is_object() ? data.value("result", nlohmann::json::array())
                            : nlohmann::json::array();
}

nlohmann::json PrometheusServer::targets() const {
    const nlohmann::json data = api("/api/v1/targets?state=active");
    return data.is_object() ? data.value("activeTargets", nlohmann::json::array())
                            : nlohmann::json::array();
}

}  // namespace tarvel::test
