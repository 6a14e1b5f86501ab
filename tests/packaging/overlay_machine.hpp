#pragma once
// A Debian machine of its own for package tests: systemd runs as PID 1 of its own PID
// and mount namespaces, on an overlay of this machine's root whose changes land in a
// private tmpfs, with fresh tmpfs mounts on /run, /tmp, /var/tmp and
// /etc/systemd/system. dpkg's database, /usr, /etc and /var/lib change only inside, and
// systemd's boot clean-up never reaches this machine. A container image's policy-rc.d,
// which forbids maintainer scripts to start or stop services, is left out: a server has
// none.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/child_process.hpp"

namespace tarvel::test {

class OverlayMachine {
  public:
    // Where the files given to the machine are, inside it.
    static constexpr std::string_view FILES = "/var/cache/tarvel-test-files";
    static constexpr std::string_view NOT_HERE =
        "this host does not allow a systemd in its own PID and mount namespaces on an "
        "overlay of its root";

    // What a test needs and this host lacks (root, systemd, unshare, nsenter, apt).
    static std::optional<std::string> missing_tool();

    // Boots the machine with a copy of every file of the folder in FILES.
    explicit OverlayMachine(const std::filesystem::path& files);
    ~OverlayMachine();
    OverlayMachine(const OverlayMachine&) = delete;
    OverlayMachine& operator=(const OverlayMachine&) = delete;

    // Waits until systemd has reached its unit; false when it never gets there.
    bool ready() const;

    // As an administrator's root shell inside runs it: a plain environment with the
    // given entries ("NAME=value") added.
    ProcessResult run(const std::vector<std::string>& command,
                      const std::vector<std::string>& env = {}) const;
    ProcessResult shell(const std::string& script, const std::vector<std::string>& env = {}) const;
    bool exists(const std::string& path) const;
    std::string read(const std::string& path) const;
    // ActiveState and MainPID of the unit.
    std::map<std::string, std::string> show(const std::string& unit) const;
    std::string failed_units() const;

  private:
    std::unique_ptr<ChildProcess> unshare_;
    int systemd_pid_ = -1;
};

}  // namespace tarvel::test
