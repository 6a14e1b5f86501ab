#pragma once
// A small SNMPv3 command generator: GET at authPriv with HMAC-SHA-256-192 and
// AES-128-CFB, with engine discovery and time synchronisation. It serves the
// monitoring self-test and the benchmarks; one object is one session with one agent.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "snmp/message.hpp"
#include "snmp/udp_socket.hpp"
#include "snmp/usm.hpp"

namespace tarvel::snmp {

// No answer, a report instead of an answer, or an answer that does not authenticate.
TARVEL_DEFINE_ERROR(SnmpError, Error);

struct ManagerSettings {
    std::string host = "127.0.0.1";
    std::uint16_t port = 1161;
    std::string username;
    std::string auth_password;
    std::string priv_password;
    std::chrono::milliseconds timeout{3000};
    int retries = 1;
};

class SnmpManager {
  public:
    // Throws ValueError for a host that is not an IPv4 address or an empty password.
    explicit SnmpManager(ManagerSettings settings);

    // The agent's Response PDU (its error status and the variables in order). Throws
    // SnmpError when there is none.
    Pdu get(const std::vector<Oid>& names);

  private:
    struct Answer;

    void discover();
    Answer exchange(const MessageHeader& header, const ScopedPdu& scoped, bool secured);
    std::optional<Answer> receive_answer(std::int32_t msg_id, bool secured);
    std::uint32_t engine_time() const;

    ManagerSettings settings_;
    Endpoint agent_;
    UdpSocket socket_;
    std::string engine_id_;
    std::uint32_t engine_boots_ = 0;
    std::uint32_t time_at_sync_ = 0;
    std::chrono::steady_clock::time_point synced_at_;
    std::optional<UsmKeys> keys_;
    std::int32_t next_id_;
    std::uint64_t salt_;
    std::string buffer_ = std::string(65536, '\0');
};

}  // namespace tarvel::snmp
