/*
 * Answers SNMPv3 requests of a single user from a table, with at most one datagram out for each
 * one in. handle passes the datagram to process, which checks security model, engine identifier,
 * user, digest and time, in that order, before it decrypts, so later steps can rely on earlier
 * ones. A failed check raises a counter and may send it back through report; an accepted read is
 * filled in by answer and sealed by respond. Counters and salt_ change without a lock, so calls to
 * handle on one engine must not overlap.
 */
#include "snmp/agent_engine.hpp"

#include <algorithm>
#include <cstdlib>

#include "crypto/crypto.hpp"

namespace tarvel::snmp {

namespace {

const Oid USM_STATS{1, 3, 6, 1, 6, 3, 15, 1, 1};
const Oid UNKNOWN_PDU_HANDLERS{1, 3, 6, 1, 6, 3, 11, 2, 1, 3, 0};
const Oid UNKNOWN_CONTEXTS{1, 3, 6, 1, 6, 3, 12, 1, 5, 0};

// Room for everything of a response but its variable bindings: header, security
// parameters with the longest engine identifier and user name, context and PDU fields.
constexpr std::size_t RESPONSE_OVERHEAD = 256;

// Format 5 of RFC 3411, administratively assigned octets, after the enterprise number
// 424242 (0x067932) with its high bit set.
constexpr std::string_view ENGINE_ID_PREFIX{"\x80\x06\x79\x32\x05", 5};
constexpr std::size_t ENGINE_ID_RANDOM_BYTES = 8;

// The trailing 0 is the instance of a scalar: usm_stat(4) gives 1.3.6.1.6.3.15.1.1.4.0.
Oid usm_stat(std::uint32_t index) {
    Oid oid = USM_STATS;
    oid.push_back(index);
    oid.push_back(0);
    return oid;
}

std::uint64_t random_salt() {
    const std::string bytes = crypto::random_bytes(8);
    std::uint64_t salt = 0;
    // The unsigned type matters: a signed byte above 0x7F would extend its sign over the bits
    // already gathered.
    for (const unsigned char c : bytes) {
        salt = (salt << 8) | c;
    }
    return salt;
}

bool is_read(PduType type) {
    return type == PduType::Get || type == PduType::GetNext || type == PduType::GetBulk;
}

}  // namespace

// Gives 5 + 8 = 13 bytes, with a new random part on each call. The user's keys are derived from
// this identifier, so another one means other keys.
std::string generate_engine_id() {
    return std::string(ENGINE_ID_PREFIX) + crypto::random_bytes(ENGINE_ID_RANDOM_BYTES);
}

struct AgentEngine::Request {
    MessageHeader header;
    std::string user_name;
    // The time handed to handle, kept so that the reply states the same time the request was
    // checked against.
    std::uint32_t engine_time = 0;
    // Known once the ScopedPDU could be read.
    std::int32_t request_id = 0;
    std::string context_name;
};

// The parameter engine_id is moved from first, so the keys are derived from the member engine_id_;
// the class must therefore declare engine_id_ before keys_.
AgentEngine::AgentEngine(std::string engine_id, std::uint32_t engine_boots, const UsmUser& user,
                         const MibTable& table)
    : engine_id_(std::move(engine_id)),
      engine_boots_(engine_boots),
      user_name_(user.name),
      keys_(localized_keys(user.auth_password, user.priv_password, engine_id_)),
      table_(table),
      salt_(random_salt()) {}

// Malformed input ends here as a BerError, from whatever depth of decoding, and is counted but not
// answered. Other exceptions pass to the caller.
std::optional<std::string> AgentEngine::handle(std::string_view datagram,
                                               std::uint32_t engine_time) {
    try {
        return process(datagram, engine_time);
    } catch (const BerError&) {
        ++counters_.in_asn_parse_errs;
        return std::nullopt;
    }
}

std::optional<std::string> AgentEngine::process(std::string_view datagram,
                                                std::uint32_t engine_time) {
    const IncomingMessage message = decode_message(datagram);
    if (message.header.security_model != USM_SECURITY_MODEL) {
        ++counters_.unknown_security_models;
        return std::nullopt;
    }
    const std::uint8_t level = message.header.flags & (flags::AUTH | flags::PRIV);
    // Privacy without authentication is not a valid level. Refusing it here means that the PRIV
    // branch below is reached only after the digest was checked.
    if (level == flags::PRIV) {
        ++counters_.invalid_msgs;
        return std::nullopt;
    }
    Request request{message.header, message.usm.user_name, engine_time, 0, {}};
    // A plain request is read early only so that a report can name its request identifier and
    // context. For an encrypted one they stay 0 and empty until decryption.
    if (!message.encrypted) {
        const ScopedPdu plain = decode_scoped_pdu(message.data);
        request.request_id = plain.pdu.request_id;
        request.context_name = plain.context_name;
    }
    // This is also how a manager discovers the agent: it asks with an identifier that does not
    // match, and the report carries the real one with the current boots and time.
    if (message.usm.engine_id != engine_id_) {
        return report(request, usm_stat(4), ++counters_.unknown_engine_ids, 0);
    }
    if (message.usm.user_name != user_name_) {
        return report(request, usm_stat(3), ++counters_.unknown_user_names, 0);
    }
    std::string decrypted;
    std::string_view scoped_bytes = message.data;
    if (level & flags::AUTH) {
        // The digest comes before the time check, because the boots and time in the message mean
        // nothing until it is known to come from a key holder.
        if (!digest_matches(keys_.auth, datagram, message.auth_offset, message.usm.auth_params)) {
            return report(request, usm_stat(5), ++counters_.wrong_digests, 0);
        }
        // Both times are widened to signed 64 bits before subtracting; unsigned, 90 - 100 would
        // wrap to a huge drift instead of giving 10.
        const auto drift = std::abs(static_cast<std::int64_t>(message.usm.engine_time) -
                                    static_cast<std::int64_t>(engine_time));
        if (engine_boots_ == MAX_INT32 || message.usm.engine_boots != engine_boots_ ||
            drift > TIME_WINDOW_SECONDS) {
            // Unlike the reports above, this one is authenticated: the digest has matched, and the
            // manager can rely on the boots and time it carries to resynchronise.
            return report(request, usm_stat(2), ++counters_.not_in_time_windows, flags::AUTH);
        }
    }
    if (level & flags::PRIV) {
        if (!message.encrypted || message.usm.priv_params.size() != PRIV_PARAMS_SIZE) {
            return report(request, usm_stat(6), ++counters_.decryption_errors, 0);
        }
        // scoped_bytes is only a view, so decrypted is declared outside this block to stay alive
        // until the decoding below.
        decrypted = aes_decrypt(keys_, message.usm, message.data);
        scoped_bytes = decrypted;
    } else if (message.encrypted) {
        throw BerError("Encrypted data without privacy");
    }
    const ScopedPdu scoped = decode_scoped_pdu(scoped_bytes);
    request.request_id = scoped.pdu.request_id;
    request.context_name = scoped.context_name;
    const PduType type = scoped.pdu.type;
    // These types ask for no answer, so they are dropped without a report.
    if (type == PduType::Response || type == PduType::Report || type == PduType::Trap) {
        return std::nullopt;
    }
    if (scoped.context_engine_id != engine_id_ || type == PduType::Inform) {
        return report(request, UNKNOWN_PDU_HANDLERS, ++counters_.unknown_pdu_handlers, level);
    }
    if (!scoped.context_name.empty()) {
        return report(request, UNKNOWN_CONTEXTS, ++counters_.unknown_contexts, level);
    }
    // Only authPriv may read, and nobody may write: anything else is refused whole.
    if (!is_read(type) || level != (flags::AUTH | flags::PRIV)) {
        Pdu refused{PduType::Response, scoped.pdu.request_id,
                    static_cast<std::int32_t>(ErrorStatus::AuthorizationError), 0,
                    scoped.pdu.varbinds};
        return respond(request, std::move(refused));
    }
    // The smaller of the sender's limit and our own applies. With a limit of 1472 bytes, 1472 -
    // 256 = 1216 remain for the variable bindings.
    const std::size_t max_size =
        std::min<std::size_t>(static_cast<std::size_t>(request.header.max_size), MAX_MESSAGE_SIZE);
    return respond(request, answer(scoped.pdu, max_size - RESPONSE_OVERHEAD));
}

std::optional<std::string> AgentEngine::report(const Request& request, const Oid& counter,
                                               std::uint32_t value, std::uint8_t level) {
    // The caller has already raised the counter while passing it, so the error counts even when no
    // report goes out. Without the flag silence is required, which also keeps two engines from
    // answering each other's reports.
    if ((request.header.flags & flags::REPORTABLE) == 0) {
        return std::nullopt;
    }
    MessageHeader header{request.header.msg_id, static_cast<std::int32_t>(MAX_MESSAGE_SIZE), level,
                         USM_SECURITY_MODEL};
    // An unauthenticated report returns the user name as it was received, which may be unknown
    // here; an authenticated one carries the name that belongs to the keys.
    UsmParameters usm{
        engine_id_, engine_boots_, request.engine_time, level ? user_name_ : request.user_name, {},
        {}};
    ScopedPdu scoped{engine_id_, request.context_name,
                     Pdu{PduType::Report,
                         request.request_id,
                         0,
                         0,
                         {VarBind{counter, Value::counter32(value)}}}};
    return seal_message(header, std::move(usm), scoped, &keys_, ++salt_);
}

std::string AgentEngine::respond(const Request& request, Pdu pdu) {
    const std::uint8_t level = request.header.flags & (flags::AUTH | flags::PRIV);
    MessageHeader header{request.header.msg_id, static_cast<std::int32_t>(MAX_MESSAGE_SIZE), level,
                         USM_SECURITY_MODEL};
    UsmParameters usm{
        engine_id_, engine_boots_, request.engine_time, level ? user_name_ : request.user_name, {},
        {}};
    // The salt moves on with every sealed message, as AES builds its initialisation vector from
    // boots, time and salt, and messages within the same second share the first two.
    return seal_message(header, std::move(usm), ScopedPdu{engine_id_, {}, std::move(pdu)}, &keys_,
                        ++salt_);
}

Pdu AgentEngine::answer(const Pdu& request, std::size_t budget) const {
    Pdu response{PduType::Response, request.request_id, 0, 0, {}};
    if (request.type == PduType::GetBulk) {
        answer_bulk(request, response, budget);
        return response;
    }
    if (request.type == PduType::Get) {
        answer_get(request, response);
    } else {
        answer_next(request, response);
    }
    std::size_t size = 0;
    for (const auto& varbind : response.varbinds) {
        size += varbind_size(varbind);
    }
    // Get and GetNext are answered whole or not at all: beyond the budget the bindings give way to
    // tooBig. GetBulk returned earlier, since it may simply stop short.
    if (size > budget) {
        response.error_status = static_cast<std::int32_t>(ErrorStatus::TooBig);
        response.varbinds.clear();
    }
    return response;
}

void AgentEngine::answer_get(const Pdu& request, Pdu& response) const {
    for (const auto& varbind : request.varbinds) {
        const Value* value = table_.find(varbind.name);
        // An unknown name marks only its own binding, so the other names in the request still get
        // their values.
        response.varbinds.push_back(
            {varbind.name, value ? *value : Value::exception(tag::NO_SUCH_OBJECT)});
    }
}

void AgentEngine::answer_next(const Pdu& request, Pdu& response) const {
    for (const auto& varbind : request.varbinds) {
        response.varbinds.push_back(next_of(varbind.name));
    }
}

void AgentEngine::answer_bulk(const Pdu& request, Pdu& response, std::size_t budget) const {
    const std::size_t count = request.varbinds.size();
    // In a GetBulk these two fields hold non-repeaters and max-repetitions instead of an error;
    // negative numbers count as 0. With 3 names, 1 non-repeater and 10 repetitions, the answer has
    // at most 1 + 2 * 10 = 21 bindings.
    const std::size_t non_repeaters =
        std::min<std::size_t>(static_cast<std::size_t>(std::max(request.error_status, 0)), count);
    const auto repetitions = static_cast<std::size_t>(std::max(request.error_index, 0));
    std::size_t size = 0;
    const auto add = [&](VarBind varbind) {
        size += varbind_size(varbind);
        // The binding that would pass the budget is left out and ends the whole answer; those
        // already added stay valid.
        if (size > budget) {
            return false;
        }
        response.varbinds.push_back(std::move(varbind));
        return true;
    };
    for (std::size_t i = 0; i < non_repeaters; ++i) {
        if (!add(next_of(request.varbinds[i].name))) {
            return;
        }
    }
    if (non_repeaters == count) {
        return;
    }
    std::vector<Oid> last;
    for (std::size_t i = non_repeaters; i < count; ++i) {
        last.push_back(request.varbinds[i].name);
    }
    for (std::size_t round = 0; round < repetitions; ++round) {
        bool all_ended = true;
        for (auto& name : last) {
            VarBind found = next_of(name);
            all_ended = all_ended && found.value.tag == tag::END_OF_MIB_VIEW;
            // The name is copied before found is moved away, and the next round continues from it.
            // At the end of the table next_of returns the name unchanged, so that column keeps
            // reporting the end.
            name = found.name;
            if (!add(std::move(found))) {
                return;
            }
        }
        // Once every column has ended, further rounds would only repeat this one, so a large
        // repetition count costs nothing more.
        if (all_ended) {
            return;
        }
    }
}

VarBind AgentEngine::next_of(const Oid& name) const {
    if (const VarBind* found = table_.next(name)) {
        return *found;
    }
    return {name, Value::exception(tag::END_OF_MIB_VIEW)};
}

}  // namespace tarvel::snmp
