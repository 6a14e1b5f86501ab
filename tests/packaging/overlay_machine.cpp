/*
 * Boots systemd in PID and mount namespaces of its own and runs commands inside for package tests.
 * The constructor starts unshare with the script below and records the PID of its child, the
 * namespace's first process. ready() then tells whether systemd came up, and run() enters the
 * namespaces of that PID with nsenter; the other queries are built on run().
 */
#include "packaging/overlay_machine.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <sstream>

#include "packaging/built_packages.hpp"
#include "support/namespaced_systemd.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Runs as the namespace's first process; "set -e" keeps systemd from starting unless
// every mount is in place.
constexpr std::string_view NAMESPACE_SCRIPT = R"(set -e
mount --make-rprivate /
mount -t tmpfs tmpfs "$1"
mkdir "$1/upper" "$1/work" "$1/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$1/upper,workdir=$1/work" "$1/root"
cd "$1/root"
mkdir -p "./$3" .old-root
cp -r "$2"/. "./$3/"
rm -f usr/sbin/policy-rc.d
mount --rbind /dev dev
mount --rbind /sys sys
mount -t proc proc proc
mount -t tmpfs tmpfs run
mount -t tmpfs tmpfs tmp
mount -t tmpfs tmpfs var/tmp
mount -t tmpfs tmpfs etc/systemd/system
pivot_root . .old-root
umount -l /.old-root
exec /lib/systemd/systemd --unit=basic.target
)";

}  // namespace

// Gives the first thing that is missing, root before the programs, or nullopt when nothing is.
std::optional<std::string> OverlayMachine::missing_tool() {
    if (::geteuid() != 0) {
        return "root (systemd as PID 1 of its own namespaces needs it)";
    }
    for (const char* tool :
         {"/lib/systemd/systemd", "/usr/bin/unshare", "/usr/bin/nsenter", "/usr/bin/apt-get"}) {
        if (!fs::exists(tool)) {
            return std::string(tool);
        }
    }
    return std::nullopt;
}

OverlayMachine::OverlayMachine(const fs::path& files) {
    static int machines = 0;
    // The process ID and the counter keep machines apart, both within one test binary and between
    // binaries.
    const fs::path top = scratch_folder(fmt::format("overlay-{}-{}", ::getpid(), ++machines));
    // The arguments after the script become its $0 ("sh"), $1 (top), $2 (files) and $3 (FILES).
    // execl returns only when it fails, so 127 means that unshare did not start.
    unshare_ = std::make_unique<ChildProcess>([top, files] {
        ::execl("/usr/bin/unshare", "unshare", "--pid", "--mount", "--fork", "/bin/sh", "-c",
                NAMESPACE_SCRIPT.data(), "sh", top.c_str(), files.c_str(),
                std::string(FILES).c_str(), static_cast<char*>(nullptr));
        return 127;
    });
    wait_until(
        [&] {
            // The child may still be busy with the mounts when it is found. The script ends in
            // exec, which keeps the PID, so the number stays right for systemd. The wait also ends
            // early when unshare has exited.
            systemd_pid_ = first_child(unshare_->pid());
            return systemd_pid_ > 0 || !process_exists(unshare_->pid());
        },
        10s);
}

OverlayMachine::~OverlayMachine() {
    // PID 1 of the namespace takes every process of it along.
    if (systemd_pid_ > 0) {
        // The check above matters: the PID starts as -1, which kill(2) takes to mean every process
        // it may signal.
        send_signal(systemd_pid_, Signal::Kill);
    }
    unshare_->wait();
}

bool OverlayMachine::ready() const {
    return systemd_pid_ > 0 &&
           systemd_booted([this](const std::vector<std::string>& command) { return run(command); });
}

ProcessResult OverlayMachine::run(const std::vector<std::string>& command,
                                  const std::vector<std::string>& env) const {
    std::vector<std::string> args{"-t",
                                  std::to_string(systemd_pid_),
                                  "-m",
                                  "-p",
                                  "-r",
                                  "-w",
                                  "--",
                                  "env",
                                  "-i",
                                  "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                  "HOME=/root",
                                  "DEBIAN_FRONTEND=noninteractive",
                                  "LC_ALL=C.UTF-8"};
    // The order counts: env reads NAME=value words up to the first other word, which is the
    // command. The caller's entries follow the defaults and so override them.
    args.insert(args.end(), env.begin(), env.end());
    args.insert(args.end(), command.begin(), command.end());
    return run_program("/usr/bin/nsenter", args);
}

ProcessResult OverlayMachine::shell(const std::string& script,
                                    const std::vector<std::string>& env) const {
    return run({"sh", "-c", script}, env);
}

bool OverlayMachine::exists(const std::string& path) const {
    return run({"test", "-e", path}).exit_code == 0;
}

std::string OverlayMachine::read(const std::string& path) const {
    // The exit code is not looked at, so a file that does not exist reads as empty.
    return run({"cat", path}).out;
}

std::map<std::string, std::string> OverlayMachine::show(const std::string& unit) const {
    std::map<std::string, std::string> properties;
    std::istringstream out(
        run({"systemctl", "show", "--property=ActiveState", "--property=MainPID", unit}).out);
    for (std::string line; std::getline(out, line);) {
        // Splits at the first '=': "MainPID=412" becomes the key MainPID with the value 412.
        const auto equals = line.find('=');
        if (equals != std::string::npos) {
            properties[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return properties;
}

std::string OverlayMachine::failed_units() const {
    return run({"systemctl", "--failed", "--plain", "--no-legend"}).out;
}

}  // namespace tarvel::test
