#pragma once
// The authoritative SNMPv3 engine of the agent, without any transport: one datagram
// in, at most one datagram out. It runs the message processing of RFC 3412, the
// user-based security of RFC 3414 for one user, a view of one subtree readable only at
// authPriv, and the read-only command responder (GET, GETNEXT, GETBULK).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "snmp/mib.hpp"
#include "snmp/usm.hpp"

namespace tarvel::snmp {

// The statistics of RFC 3412, 3413 and 3414 that this engine keeps. The usmStats
// ones are sent in reports; all are counted since the engine was made.
struct EngineCounters {
    std::uint32_t in_asn_parse_errs = 0;        // snmpInASNParseErrs
    std::uint32_t unknown_security_models = 0;  // snmpUnknownSecurityModels
    std::uint32_t invalid_msgs = 0;             // snmpInvalidMsgs
    std::uint32_t unknown_pdu_handlers = 0;     // snmpUnknownPDUHandlers
    std::uint32_t unknown_contexts = 0;         // snmpUnknownContexts
    std::uint32_t unsupported_sec_levels = 0;   // usmStatsUnsupportedSecLevels
    std::uint32_t not_in_time_windows = 0;      // usmStatsNotInTimeWindows
    std::uint32_t unknown_user_names = 0;       // usmStatsUnknownUserNames
    std::uint32_t unknown_engine_ids = 0;       // usmStatsUnknownEngineIDs
    std::uint32_t wrong_digests = 0;            // usmStatsWrongDigests
    std::uint32_t decryption_errors = 0;        // usmStatsDecryptionErrors
};

// The one user, with its passwords in clear.
struct UsmUser {
    std::string name;
    std::string auth_password;
    std::string priv_password;
};

// The largest message this engine sends or accepts: one UDP datagram over IPv4.
inline constexpr std::size_t MAX_MESSAGE_SIZE = 65507;

// A fresh engine identifier (RFC 3411 format 5: enterprise, 0x05, random octets).
std::string generate_engine_id();

class AgentEngine {
  public:
    // Throws ValueError for an empty password.
    AgentEngine(std::string engine_id, std::uint32_t engine_boots, const UsmUser& user,
                const MibTable& table);

    // engine_time: whole seconds since the engine started (snmpEngineTime). Returns
    // the answer to send, if any.
    std::optional<std::string> handle(std::string_view datagram, std::uint32_t engine_time);

    const std::string& engine_id() const { return engine_id_; }
    const EngineCounters& counters() const { return counters_; }

  private:
    struct Request;

    std::optional<std::string> process(std::string_view datagram, std::uint32_t engine_time);
    std::optional<std::string> report(const Request& request, const Oid& counter,
                                      std::uint32_t value, std::uint8_t level);
    std::string respond(const Request& request, Pdu pdu);
    Pdu answer(const Pdu& request, std::size_t budget) const;
    void answer_get(const Pdu& request, Pdu& response) const;
    void answer_next(const Pdu& request, Pdu& response) const;
    void answer_bulk(const Pdu& request, Pdu& response, std::size_t budget) const;
    VarBind next_of(const Oid& name) const;

    std::string engine_id_;
    std::uint32_t engine_boots_;
    std::string user_name_;
    UsmKeys keys_;
    const MibTable& table_;
    EngineCounters counters_;
    std::uint64_t salt_;
};

}  // namespace tarvel::snmp
