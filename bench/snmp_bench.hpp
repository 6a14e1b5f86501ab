#pragma once
// The SNMPv3 agent against Debian's snmpd, and what its objects cost in memory.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.hpp"

namespace tarvel::bench {

// authPriv GET requests per second answered by our agent over those answered by snmpd
// with the same user, protocols and a view of comparable objects, both on loopback,
// measured alternately with 4 concurrent managers (sessions of our manager).
Figure snmp_get_ratio(const std::filesystem::path& work);

// Resident memory the agent adds to its process with 100 client rows, in a child
// process of its own: before the agent, and after every object was read twice.
Figure snmp_agent_rss_mib();

// The child side of snmp_agent_rss_mib, run as "tarvel-bench SNMP_RSS_CHILD_FLAG DIR".
inline constexpr std::string_view SNMP_RSS_CHILD_FLAG = "--snmp-rss-child";
int run_snmp_rss_child(const std::vector<std::string>& args);

}  // namespace tarvel::bench
