/*
 * Builds net-snmp command lines and runs them through run_program, with a fixed set of options put
 * in front of the caller's arguments.
 */
#include "support/net_snmp.hpp"

namespace tarvel::test {

ProcessResult NetSnmp::run(const std::string& tool, std::vector<std::string> args) const {
    args.insert(args.begin(), {"-On", "-r", "0", "-t", "1"});
    return run_program(
        "/usr/bin/" + tool, args,
        {"SNMPCONFPATH=" + dir_.path().string(), "SNMP_PERSISTENT_DIR=" + dir_.path().string(),
         "MIBS=", "MIBDIRS=" + dir_.path().string()});
}

std::vector<std::string> snmp_credentials(const std::string& level, const std::string& user,
                                          const std::string& auth, const std::string& priv) {
    std::vector<std::string> args{"-v3", "-l", level, "-u", user};
    // The levels build on each other: authNoPriv passes only this test, authPriv passes this one
    // and the next and so gets both pairs of options.
    if (level != "noAuthNoPriv") {
        args.insert(args.end(), {"-a", "SHA-256", "-A", auth});
    }
    if (level == "authPriv") {
        args.insert(args.end(), {"-x", "AES", "-X", priv});
    }
    return args;
}

}  // namespace tarvel::test
