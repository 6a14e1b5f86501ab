#pragma once
// Debian's snmpd as a real SNMPv3 agent for tests and benchmarks: one authPriv user
// (SHA-256, AES-128) with read access to the system group, on 127.0.0.1.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace tarvel::test {

class Snmpd {
  public:
    // Runs in the foreground with only its own configuration, its persistent files and
    // log in the folder; sysDescr.0 reads SYS_DESCR. Killed at the end of the scope.
    // Returns once it serves on a free port, trying another one when a different
    // process took the first before snmpd could open it; throws with snmpd's log when
    // it does not start.
    Snmpd(const std::filesystem::path& folder, const std::string& user,
          const std::string& auth_password, const std::string& priv_password);
    ~Snmpd();
    Snmpd(const Snmpd&) = delete;
    Snmpd& operator=(const Snmpd&) = delete;

    static constexpr const char* SYS_DESCR = "Brovik Tarvel Server test peer";

    std::uint16_t port() const { return port_; }

  private:
    // Whether snmpd came up on the port; false when the port was taken.
    bool start(const std::filesystem::path& folder, const std::string& user,
               const std::string& auth_password, const std::string& priv_password);

    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace tarvel::test
