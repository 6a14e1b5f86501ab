/*
 * Sends authenticated and encrypted GET requests to one agent and checks what comes back. The
 * first get() runs discover(), which learns the agent's engine id, boots and time and derives the
 * keys that later requests need. exchange() seals a message and sends it until receive_answer()
 * accepts a matching reply or the attempts run out. The engine values, keys, id counter, salt and
 * receive buffer are kept between calls without a lock, so one object must not be used by two
 * threads at once.
 */
#include "snmp/snmp_manager.hpp"

#include <fmt/format.h>

#include <array>

#include "crypto/crypto.hpp"
#include "snmp/agent_engine.hpp"
#include "snmp/allow_list.hpp"

namespace tarvel::snmp {

namespace {

using Clock = std::chrono::steady_clock;

const Oid USM_STATS{1, 3, 6, 1, 6, 3, 15, 1, 1};
constexpr std::uint32_t NOT_IN_TIME_WINDOWS = 2;
// In index order from 1, so index 2 is found at position 1. The array's size is also the upper
// bound for a valid index.
constexpr std::array<std::string_view, 6> USM_STATS_NAMES{
    "usmStatsUnsupportedSecLevels", "usmStatsNotInTimeWindows", "usmStatsUnknownUserNames",
    "usmStatsUnknownEngineIDs",     "usmStatsWrongDigests",     "usmStatsDecryptionErrors"};

std::uint64_t random_u64() {
    std::uint64_t value = 0;
    for (const unsigned char c : crypto::random_bytes(8)) {
        value = (value << 8) | c;
    }
    return value;
}

std::uint32_t address_of(const std::string& host) {
    const auto address = parse_ipv4(host);
    if (!address) {
        throw ValueError(fmt::format("'{}' is not an IPv4 address", host));
    }
    return *address;
}

// The usmStats index a report names, or 0 for any other report.
std::uint32_t usm_report_index(const Pdu& report) {
    if (report.varbinds.empty()) {
        return 0;
    }
    const Oid& name = report.varbinds.front().name;
    // The name must be the prefix, an index and one more number: 1.3.6.1.6.3.15.1.1.2.0 gives 2.
    // The length test comes first, which keeps the access to the index within bounds.
    if (name.size() == USM_STATS.size() + 2 && oid_starts_with(name, USM_STATS) &&
        name[USM_STATS.size()] >= 1 && name[USM_STATS.size()] <= USM_STATS_NAMES.size()) {
        return name[USM_STATS.size()];
    }
    return 0;
}

std::string report_name(const Pdu& report) {
    const auto index = usm_report_index(report);
    if (index != 0) {
        return std::string(USM_STATS_NAMES[index - 1]);
    }
    return report.varbinds.empty() ? "an empty report" : oid_text(report.varbinds.front().name);
}

}  // namespace

// A reply that passed the checks of receive_answer(). `authenticated` is true only if its digest
// matched; an unauthenticated report also gets through, so callers must look at the flag before
// relying on its contents.
struct SnmpManager::Answer {
    UsmParameters usm;
    bool authenticated = false;
    ScopedPdu scoped;
};

// settings_ is declared before agent_ and therefore ready when the host is parsed from it. The
// socket takes any local address and a port chosen by the system. The mask starts the ids at
// 1073741823 at most, which leaves about as many increments again before a signed overflow.
SnmpManager::SnmpManager(ManagerSettings settings)
    : settings_(std::move(settings)),
      agent_{address_of(settings_.host), settings_.port},
      socket_(0, 0),
      next_id_(static_cast<std::int32_t>(random_u64() & 0x3FFFFFFF)),
      salt_(random_u64()) {
    if (settings_.auth_password.empty() || settings_.priv_password.empty()) {
        throw ValueError("An SNMPv3 password must not be empty");
    }
}

Pdu SnmpManager::get(const std::vector<Oid>& names) {
    // Discovery has to come first, as it supplies the engine id that goes into the scoped PDU
    // below.
    if (!keys_) {
        discover();
    }
    Pdu pdu{PduType::Get, next_id_, 0, 0, {}};
    for (const auto& name : names) {
        pdu.varbinds.push_back({name, Value::null()});
    }
    const ScopedPdu scoped{engine_id_, {}, pdu};
    // One resend after a time-window report, which brings the agent's boots and time.
    for (int attempt = 0;; ++attempt) {
        // Each attempt gets a new message id while the request id stays: with next_id_ at 100 the
        // request is 100, the first message 101 and the resend 102.
        const MessageHeader header{++next_id_, static_cast<std::int32_t>(MAX_MESSAGE_SIZE),
                                   flags::AUTH | flags::PRIV | flags::REPORTABLE,
                                   USM_SECURITY_MODEL};
        Answer answer = exchange(header, scoped, true);
        if (answer.scoped.pdu.type == PduType::Response) {
            if (answer.scoped.pdu.request_id != pdu.request_id) {
                throw SnmpError("The SNMP agent answered another request.");
            }
            return answer.scoped.pdu;
        }
        // Only an authenticated time-window report on the first attempt leads to a resend. Any
        // other report, or a second one of this kind, ends the call with the report's name in the
        // error.
        if (!answer.authenticated || usm_report_index(answer.scoped.pdu) != NOT_IN_TIME_WINDOWS ||
            attempt > 0) {
            throw SnmpError(fmt::format("The SNMP agent at {} refused the request ({}).",
                                        endpoint_text(agent_), report_name(answer.scoped.pdu)));
        }
        // The agent's clock is adopted only after the check above, so an unauthenticated report
        // cannot shift it. The next exchange() builds its security parameters from these values.
        engine_boots_ = answer.usm.engine_boots;
        time_at_sync_ = answer.usm.engine_time;
        synced_at_ = Clock::now();
    }
}

void SnmpManager::discover() {
    const MessageHeader header{++next_id_, static_cast<std::int32_t>(MAX_MESSAGE_SIZE),
                               flags::REPORTABLE, USM_SECURITY_MODEL};
    // Sent without a user, keys or an engine id; the agent's report then carries its own id, boots
    // and time.
    const Answer answer =
        exchange(header, ScopedPdu{{}, {}, Pdu{PduType::Get, next_id_, 0, 0, {}}}, false);
    if (answer.scoped.pdu.type != PduType::Report || answer.usm.engine_id.empty()) {
        throw SnmpError(
            fmt::format("The SNMP agent at {} did not name its engine.", endpoint_text(agent_)));
    }
    engine_id_ = answer.usm.engine_id;
    engine_boots_ = answer.usm.engine_boots;
    time_at_sync_ = answer.usm.engine_time;
    synced_at_ = Clock::now();
    // The keys are bound to this engine id. They are set last, so a discovery that throws leaves
    // keys_ empty and the next get() tries again.
    keys_ = localized_keys(settings_.auth_password, settings_.priv_password, engine_id_);
}

std::uint32_t SnmpManager::engine_time() const {
    // An estimate that needs no further question to the agent: 500 at the last synchronisation and
    // 12.7 seconds since then give 512.
    return time_at_sync_ +
           static_cast<std::uint32_t>(
               std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - synced_at_).count());
}

SnmpManager::Answer SnmpManager::exchange(const MessageHeader& header, const ScopedPdu& scoped,
                                          bool secured) {
    UsmParameters usm;
    if (secured) {
        usm = {engine_id_, engine_boots_, engine_time(), settings_.username, {}, {}};
    }
    // Sealed once, so each resend carries the same bytes and message id, and a late reply to an
    // earlier send still counts. The salt is raised for each sealed message, so that consecutive
    // messages do not share one.
    const std::string message =
        seal_message(header, std::move(usm), scoped, keys_ ? &*keys_ : nullptr, ++salt_);
    // `retries` counts the sends after the first: 1 means two sends, and with a timeout of 3
    // seconds the error comes after about 6.
    for (int attempt = 0; attempt <= settings_.retries; ++attempt) {
        socket_.send(message, agent_);
        if (auto answer = receive_answer(header.msg_id, secured)) {
            return *answer;
        }
    }
    throw SnmpError(fmt::format("No answer from the SNMP agent at {}.", endpoint_text(agent_)));
}

std::optional<SnmpManager::Answer> SnmpManager::receive_answer(std::int32_t msg_id, bool secured) {
    // Fixed once per send, so stray datagrams cannot prolong the wait.
    const auto deadline = Clock::now() + settings_.timeout;
    while (true) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || !socket_.wait_readable(left)) {
            return std::nullopt;
        }
        const auto datagram = socket_.receive(buffer_);
        // Both address and port must be the agent's; anything else is dropped and the wait goes
        // on.
        if (!datagram || datagram->source.address != agent_.address ||
            datagram->source.port != agent_.port) {
            continue;
        }
        const std::string_view bytes(buffer_.data(), datagram->size);
        try {
            const IncomingMessage message = decode_message(bytes);
            // Checked before the security parameters are used, because a message of another
            // security model is decoded only as far as its header.
            if (message.header.msg_id != msg_id ||
                message.header.security_model != USM_SECURITY_MODEL) {
                continue;
            }
            Answer answer{message.usm, false, {}};
            const bool auth = (message.header.flags & flags::AUTH) != 0;
            if (auth) {
                // The digest covers the whole datagram, and auth_offset tells where in it the
                // digest itself lies. During discovery there are no keys yet, so a reply that
                // claims authentication is dropped.
                if (!keys_ || !digest_matches(keys_->auth, bytes, message.auth_offset,
                                              message.usm.auth_params)) {
                    continue;
                }
                answer.authenticated = true;
            }
            if ((message.header.flags & flags::PRIV) != 0) {
                // Encryption without authentication is refused. Since `auth` got past the digest
                // check only with keys present, dereferencing keys_ below is valid.
                if (!auth || !message.encrypted) {
                    continue;
                }
                answer.scoped = decode_scoped_pdu(aes_decrypt(*keys_, message.usm, message.data));
            } else {
                answer.scoped = decode_scoped_pdu(message.data);
            }
            // An answer to a secured request must be secured, except for a report.
            if (secured && answer.scoped.pdu.type == PduType::Response && !answer.authenticated) {
                continue;
            }
            return answer;
        } catch (const BerError&) {
            // A datagram that cannot be decoded, before or after decryption, is skipped like a
            // stray one, and a proper answer may still arrive before the deadline.
            continue;
        }
    }
}

}  // namespace tarvel::snmp
