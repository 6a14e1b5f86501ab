#pragma once
// The monitoring sections of a client that sets its own: mail through a relay on
// 127.0.0.1, SNMPv3 on a port of its own with protected pass phrases.
#include <cstdint>
#include <string>

#include "core/monitoring/monitoring_settings.hpp"

namespace tarvel::test {

struct OwnMonitoring {
    int smtp_port = 0;
    std::uint16_t snmp_port = 0;
    std::string auth_password;
    std::string priv_password;
    std::string sender = "tarvel@example.com";
    std::string recipients = "ops@example.com";
};

core::monitoring_settings::Sections own_monitoring(const OwnMonitoring& own);

}  // namespace tarvel::test
