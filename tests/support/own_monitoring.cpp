/*
 * Takes the default monitoring settings and overwrites only some mail and SNMP values, so keys not
 * named here keep their defaults.
 */
#include "support/own_monitoring.hpp"

#include "core/runtime/protected_secret.hpp"

namespace tarvel::test {

core::monitoring_settings::Sections own_monitoring(const OwnMonitoring& own) {
    auto sections = core::monitoring_settings::defaults();
    auto& smtp = sections["SMTP"];
    smtp["inherit"] = "false";
    smtp["enabled"] = "true";
    smtp["host"] = "127.0.0.1";
    smtp["port"] = std::to_string(own.smtp_port);
    smtp["security"] = "relay";
    smtp["sender"] = own.sender;
    smtp["recipients"] = own.recipients;
    auto& snmp = sections["SNMP"];
    snmp["inherit"] = "false";
    snmp["enabled"] = "true";
    snmp["port"] = std::to_string(own.snmp_port);
    // Both pass phrases go in as core::protect returns them, not as the plain text that own holds.
    snmp["auth_password"] = core::protect(own.auth_password);
    snmp["priv_password"] = core::protect(own.priv_password);
    return sections;
}

}  // namespace tarvel::test
