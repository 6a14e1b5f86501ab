/*
 * Configures snmpd for one user, runs it as a child process on a UDP port and ends it with the
 * object. The constructor repeats start() while the port turns out to be taken; each attempt picks
 * a port, rewrites the configuration and starts with a new log. That log, together with the state
 * of the child, decides between success, another attempt and an exception.
 */
#include "support/snmpd.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "support/child_process.hpp"
#include "support/reserved_port.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace tarvel::test {

namespace fs = std::filesystem;

namespace {

constexpr int START_ATTEMPTS = 5;
// Both texts are searched for in snmpd's log: the first shows that it came up, the second that an
// early end was due to the port.
constexpr std::string_view STARTED = "NET-SNMP version";
constexpr std::string_view PORT_TAKEN = "Error opening specified endpoint";

// A missing file counts as not containing the text, because the log is polled from the moment of
// the spawn, when snmpd may not have created it.
bool contains(const fs::path& file, std::string_view text) {
    return fs::exists(file) && read_file(file).find(text) != std::string::npos;
}

}  // namespace

// snmpd binds the port it is told, so another process may take the port between the
// choice and the bind; snmpd then ends at once and another port is tried.
Snmpd::Snmpd(const fs::path& folder, const std::string& user, const std::string& auth_password,
             const std::string& priv_password) {
    for (int attempt = 1; attempt <= START_ATTEMPTS; ++attempt) {
        if (start(folder, user, auth_password, priv_password)) {
            return;
        }
    }
    throw std::runtime_error("snmpd found no free port; see " + (folder / "snmpd.log").string());
}

bool Snmpd::start(const fs::path& folder, const std::string& user, const std::string& auth_password,
                  const std::string& priv_password) {
    port_ = unused_udp_port();
    fs::create_directories(folder / "persist");
    const fs::path log = folder / "snmpd.log";
    // Text left by an earlier attempt would be taken for the outcome of this one.
    fs::remove(log);
    const fs::path conf = folder / "snmpd.conf";
    // The unnamed stream is closed at the end of this statement, so the configuration is complete
    // on disk before snmpd reads it.
    std::ofstream(conf) << fmt::format(
        "agentaddress udp:127.0.0.1:{}\n"
        "createUser {} SHA-256 \"{}\" AES \"{}\"\n"
        "view systemView included .1.3.6.1.2.1.1\n"
        "rouser {} priv -V systemView\n"
        "sysDescr {}\n"
        "sysContact tests\n",
        port_, user, auth_password, priv_password, user, SYS_DESCR);
    // With -f snmpd does not move to the background, so pid_ remains the process that serves and
    // can be waited for.
    std::vector<std::string> argv{"/usr/sbin/snmpd",
                                  "-f",
                                  "-C",
                                  "-c",
                                  conf.string(),
                                  "-Lf",
                                  log.string(),
                                  "-p",
                                  (folder / "snmpd.pid").string()};
    std::vector<char*> args;
    for (auto& arg : argv) {
        args.push_back(arg.data());
    }
    args.push_back(nullptr);
    const std::string persistent = "SNMP_PERSISTENT_DIR=" + (folder / "persist").string();
    // The child gets this process's environment and one more entry. The array holds only pointers,
    // so persistent must live until the spawn.
    std::vector<char*> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        env.push_back(*entry);
    }
    env.push_back(const_cast<char*>(persistent.c_str()));
    env.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawn(&pid_, args[0], &files, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&files);
    if (spawned != 0) {
        throw std::runtime_error("cannot start /usr/sbin/snmpd; scripts/install-deps installs it");
    }
    bool ended = false;
    // A successful waitpid also collects the child, and its pid must not be used after that; ended
    // remembers this for the steps below. The result of the wait is not needed, since they check
    // both conditions again.
    wait_until([&] {
        ended = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
        return ended || contains(log, STARTED);
    });
    if (!ended && contains(log, STARTED)) {
        return true;
    }
    if (!ended) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // The child has been collected on either path, so no later call may signal this number.
    pid_ = -1;
    if (ended && contains(log, PORT_TAKEN)) {
        return false;
    }
    throw std::runtime_error("snmpd did not start; see " + log.string());
}

Snmpd::~Snmpd() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

}  // namespace tarvel::test
