#include "support/snmpd.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace tarvel::test {

namespace fs = std::filesystem;

Snmpd::Snmpd(const fs::path& folder, std::uint16_t port, const std::string& user,
             const std::string& auth_password, const std::string& priv_password) {
    fs::create_directories(folder / "persist");
    const fs::path conf = folder / "snmpd.conf";
    std::ofstream(conf) << fmt::format(
        "agentaddress udp:127.0.0.1:{}\n"
        "createUser {} SHA-256 \"{}\" AES \"{}\"\n"
        "view systemView included .1.3.6.1.2.1.1\n"
        "rouser {} priv -V systemView\n"
        "sysDescr {}\n"
        "sysContact tests\n",
        port, user, auth_password, priv_password, user, SYS_DESCR);
    std::vector<std::string> argv{"/usr/sbin/snmpd",
                                  "-f",
                                  "-C",
                                  "-c",
                                  conf.string(),
                                  "-Lf",
                                  (folder / "snmpd.log").string(),
                                  "-p",
                                  (folder / "snmpd.pid").string()};
    std::vector<char*> args;
    for (auto& arg : argv) {
        args.push_back(arg.data());
    }
    args.push_back(nullptr);
    const std::string persistent = "SNMP_PERSISTENT_DIR=" + (folder / "persist").string();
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
}

Snmpd::~Snmpd() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

}  // namespace tarvel::test
