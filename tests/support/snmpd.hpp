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
    Snmpd(const std::filesystem::path& folder, std::uint16_t port, const std::string& user,
          const std::string& auth_password, const std::string& priv_password);
    ~Snmpd();
    Snmpd(const Snmpd&) = delete;
    Snmpd& operator=(const Snmpd&) = delete;

    static constexpr const char* SYS_DESCR = "Brovik Tarvel Server test peer";

  private:
    pid_t pid_ = -1;
};

}  // namespace tarvel::test
