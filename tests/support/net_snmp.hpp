#pragma once
// Debian's net-snmp command-line tools as a real SNMP manager, with their configuration
// and persistent files in a folder of their own, so that nothing of the machine's or
// of another test's is read.
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::test {

class NetSnmp {
  public:
    // Runs /usr/bin/<tool> with numeric names, no retry and a one-second time-out.
    ProcessResult run(const std::string& tool, std::vector<std::string> args) const;

  private:
    TempDir dir_;
};

// The arguments of an SNMPv3 request at the level: SHA-256 authentication and AES
// privacy where the level has them.
std::vector<std::string> snmp_credentials(const std::string& level, const std::string& user,
                                          const std::string& auth, const std::string& priv);

}  // namespace tarvel::test
