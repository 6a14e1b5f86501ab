/*
 * Plays an SNMPv3 manager against the agent engine in memory, without a socket. A test builds a
 * PDU, request() seals it with chosen security settings, the engine handles the datagram at a
 * given time, and answer() checks and opens the reply. Table, engine and keys are shared within a
 * test, and the message id rises with each sealed request, so answer() has to follow the request
 * it belongs to. Reports, counters and refusals are checked in the same way as normal values.
 */
#include "snmp/agent_engine.hpp"

#include <gtest/gtest.h>

#include <random>

namespace tarvel::snmp {
namespace {

const Oid ROOT{1, 3, 6, 1, 3, 424242, 122};
const UsmUser USER{"tarvel-monitor", "authpass1", "privpass1"};
constexpr std::uint32_t BOOTS = 5;
constexpr std::uint8_t AUTH_PRIV = flags::AUTH | flags::PRIV;

Oid at(std::initializer_list<std::uint32_t> tail) {
    Oid oid = ROOT;
    oid.insert(oid.end(), tail);
    return oid;
}

// A manager's side of the exchange, built from the same codec: what it sends and
// what it reads of the engine's answer.
class EngineTest : public testing::Test {
  protected:
    // The engine receives the table, so table_ is declared before it. The keys are derived from
    // the passwords and the engine id together, which is why they can be computed only once the
    // engine exists.
    EngineTest() : table_(ROOT), engine_(generate_engine_id(), BOOTS, USER, table_) {
        table_.update({{"version", std::string("1.2.2")}},
                      {{1, {{"client_id", std::string("c")}}}});
        keys_ = localized_keys(USER.auth_password, USER.priv_password, engine_.engine_id());
    }

    struct Sent {
        std::uint8_t level = AUTH_PRIV;
        std::string user = USER.name;
        std::uint32_t boots = BOOTS;
        std::uint32_t time = 10;
        std::string context = {};
        // Null means the correct keys of the fixture. A test points it at other keys to play a
        // manager with a wrong password.
        const UsmKeys* keys = nullptr;
    };

    std::string request(Pdu pdu, const Sent& sent) {
        // The id is raised before use and so stays the id of the latest request, which answer()
        // compares. REPORTABLE is added to the chosen level because it asks the engine to report
        // security errors back.
        const MessageHeader header{++msg_id_, 65000,
                                   static_cast<std::uint8_t>(sent.level | flags::REPORTABLE),
                                   USM_SECURITY_MODEL};
        const UsmParameters usm{engine_.engine_id(), sent.boots, sent.time, sent.user, {}, {}};
        return seal_message(header, usm, ScopedPdu{engine_.engine_id(), sent.context, pdu},
                            sent.keys ? sent.keys : &keys_, 99);
    }
    std::string request(Pdu pdu) { return request(std::move(pdu), Sent{}); }

    // The answer's PDU, decrypted when it is encrypted.
    Pdu answer(std::string_view datagram, std::uint32_t now = 10) {
        const auto out = engine_.handle(datagram, now);
        EXPECT_TRUE(out);
        // EXPECT_TRUE does not end the function, so this return keeps an absent answer from being
        // dereferenced. The empty PDU then fails the caller's own checks.
        if (!out) {
            return {};
        }
        const IncomingMessage message = decode_message(*out);
        EXPECT_EQ(message.header.msg_id, msg_id_);
        // The digest covers the whole datagram, so the check needs the position of the digest
        // field as well as its value. An unauthenticated report skips this step.
        if (message.header.flags & flags::AUTH) {
            EXPECT_TRUE(
                digest_matches(keys_.auth, *out, message.auth_offset, message.usm.auth_params));
        }
        if (message.header.flags & flags::PRIV) {
            return decode_scoped_pdu(aes_decrypt(keys_, message.usm, message.data)).pdu;
        }
        return decode_scoped_pdu(message.data).pdu;
    }

    static Pdu get(std::vector<Oid> names, PduType type = PduType::Get) {
        Pdu pdu{type, 77, 0, 0, {}};
        for (auto& name : names) {
            pdu.varbinds.push_back({std::move(name), Value::null()});
        }
        return pdu;
    }

    static Oid report_of(const Pdu& pdu) {
        EXPECT_EQ(pdu.type, PduType::Report);
        // An empty Oid for a report without bindings makes the comparison fail instead of reading
        // the front of an empty list.
        return pdu.varbinds.empty() ? Oid{} : pdu.varbinds.front().name;
    }

    MibTable table_;
    AgentEngine engine_;
    UsmKeys keys_;
    std::int32_t msg_id_ = 100;
};

const Oid STATS{1, 3, 6, 1, 6, 3, 15, 1, 1};
// Appends the counter's number and the instance 0 of a scalar: stat(4) is 1.3.6.1.6.3.15.1.1.4.0.
Oid stat(std::uint32_t index) {
    Oid oid = STATS;
    oid.push_back(index);
    oid.push_back(0);
    return oid;
}

TEST_F(EngineTest, DiscoveryGetsTheEngineIdBootsAndTime) {
    const MessageHeader header{++msg_id_, 65000, flags::REPORTABLE, USM_SECURITY_MODEL};
    // Empty parameters and no keys: a manager that does not know the engine id yet cannot derive
    // keys. The engine answers with a report that carries its id, boots and the time it was given,
    // 33.
    const std::string probe =
        seal_message(header, {}, ScopedPdu{{}, {}, Pdu{PduType::Get, 5, 0, 0, {}}}, nullptr, 0);
    const auto out = engine_.handle(probe, 33);
    ASSERT_TRUE(out);
    const IncomingMessage message = decode_message(*out);
    EXPECT_EQ(message.usm.engine_id, engine_.engine_id());
    EXPECT_EQ(message.usm.engine_boots, BOOTS);
    EXPECT_EQ(message.usm.engine_time, 33u);
    const Pdu pdu = decode_scoped_pdu(message.data).pdu;
    EXPECT_EQ(report_of(pdu), stat(4));
    EXPECT_EQ(pdu.request_id, 5);
    EXPECT_EQ(engine_.counters().unknown_engine_ids, 1u);
}

TEST_F(EngineTest, GetAnswersObjectsAndNoSuchObjectOutsideTheRoot) {
    // Two objects from the table and one outside its root. The unknown one gets an exception in
    // its own place; the other values still arrive and the error status stays 0.
    const Pdu pdu =
        answer(request(get({at({1, 0}), at({100, 1, 24, 0}), {1, 3, 6, 1, 2, 1, 1, 1, 0}})));
    EXPECT_EQ(pdu.type, PduType::Response);
    EXPECT_EQ(pdu.request_id, 77);
    EXPECT_EQ(pdu.error_status, 0);
    ASSERT_EQ(pdu.varbinds.size(), 3u);
    EXPECT_EQ(pdu.varbinds[0].value, Value::octets("1.2.2"));
    EXPECT_EQ(pdu.varbinds[1].value, Value::octets("c"));
    EXPECT_EQ(pdu.varbinds[2].value, Value::exception(tag::NO_SUCH_OBJECT));
}

TEST_F(EngineTest, GetNextAndGetBulkWalkToTheEndOfTheView) {
    // GetNext takes a name that need not exist: 1.3 lies before the root and leads to the first
    // object. The second name is the last object, so nothing follows it.
    Pdu next = answer(request(get({{1, 3}, at({100, 1, 31, 0})}, PduType::GetNext)));
    ASSERT_EQ(next.varbinds.size(), 2u);
    EXPECT_EQ(next.varbinds[0].name, at({1, 0}));
    EXPECT_EQ(next.varbinds[1].value, Value::exception(tag::END_OF_MIB_VIEW));

    // One non-repeater, then repetitions that stop once every repeater has ended.
    Pdu bulk = get({{1, 3}, at({100, 1, 29, 0})}, PduType::GetBulk);
    // GetBulk uses the two error fields of a PDU for its counts: error_status holds the
    // non-repeaters, error_index the repetitions.
    bulk.error_status = 1;
    bulk.error_index = 1000000;
    const Pdu walked = answer(request(bulk));
    // One binding for the non-repeater, then the repeater goes from 29 to 30, to 31 and to the end
    // marker. That makes four, although a million repetitions were asked for.
    ASSERT_EQ(walked.varbinds.size(), 4u);
    EXPECT_EQ(walked.varbinds[0].name, at({1, 0}));
    EXPECT_EQ(walked.varbinds[1].name, at({100, 1, 30, 0}));
    EXPECT_EQ(walked.varbinds[2].name, at({100, 1, 31, 0}));
    EXPECT_EQ(walked.varbinds[3].value, Value::exception(tag::END_OF_MIB_VIEW));

    // Only non-repeaters, or hostile counts, end without looping.
    for (const auto& [non_repeaters, repetitions] :
         {std::pair{5, 2000000000}, std::pair{-3, -3}, std::pair{0, 2000000000}}) {
        Pdu odd = get({{1, 3}}, PduType::GetBulk);
        odd.error_status = non_repeaters;
        odd.error_index = repetitions;
        EXPECT_EQ(answer(request(odd)).type, PduType::Response);
    }
}

TEST_F(EngineTest, GetBulkStopsAtTheManagersMessageSize) {
    std::vector<VarBind> rows;
    MetricRows many;
    // A hundred values of 1024 bytes are 102400 bytes, well over the 65000 that the request header
    // allows for the answer.
    for (std::uint32_t row = 1; row <= 100; ++row) {
        many[row] = {{"last_error", std::string(1024, 'e')}};
    }
    table_.update({}, many);
    Pdu bulk = get({{1, 3}}, PduType::GetBulk);
    bulk.error_index = 3000;
    const std::string sent = request(bulk);
    const auto out = engine_.handle(sent, 10);
    ASSERT_TRUE(out);
    EXPECT_LE(out->size(), 65000u);
    // The same datagram is handled a second time, so the message id still matches. More than 31
    // bindings show that the answer is cut to what fits and not given up.
    EXPECT_GT(answer(sent).varbinds.size(), 31u);
}

TEST_F(EngineTest, LowerSecurityLevelsAndSetsAreRefusedWhole) {
    const Pdu no_auth = answer(request(get({at({1, 0})}), Sent{.level = 0}));
    const Pdu auth_only = answer(request(get({at({1, 0})}), Sent{.level = flags::AUTH}));
    const Pdu set = answer(request(Pdu{PduType::Set, 9, 0, 0, {{at({1, 0}), Value::octets("x")}}}));
    // Neither the missing protection nor the write may reveal the value: the binding comes back
    // with an authorization error and without 1.2.2. The lookup after the loop shows that the
    // write changed nothing.
    for (const Pdu& pdu : {no_auth, auth_only, set}) {
        EXPECT_EQ(pdu.type, PduType::Response);
        EXPECT_EQ(pdu.error_status, static_cast<int>(ErrorStatus::AuthorizationError));
        ASSERT_EQ(pdu.varbinds.size(), 1u);
        EXPECT_NE(pdu.varbinds[0].value, Value::octets("1.2.2"));
    }
    EXPECT_EQ(*table_.find(at({1, 0})), Value::octets("1.2.2"));
}

TEST_F(EngineTest, SecurityFailuresGetTheirReportsAndCounters) {
    const UsmKeys wrong_auth = localized_keys("wrongpass", USER.priv_password, engine_.engine_id());
    EXPECT_EQ(report_of(answer(request(get({at({1, 0})}), Sent{.user = "intruder"}))), stat(3));
    // The name is known and the keys belong to the right engine id, but they come from another
    // password, so the failure is the digest and not the user.
    EXPECT_EQ(report_of(answer(request(get({at({1, 0})}), Sent{.keys = &wrong_auth}))), stat(5));
    EXPECT_EQ(report_of(answer(request(get({at({1, 0})}), Sent{.boots = BOOTS - 1}))), stat(2));
    // The window is 150 seconds. A message of time 10 handled at 161 is 151 seconds old and
    // refused; at 160 it is exactly 150 and still accepted. With the outdated boots above this
    // makes two messages outside the window.
    EXPECT_EQ(report_of(answer(request(get({at({1, 0})}), Sent{.time = 10}), 161)), stat(2));
    EXPECT_EQ(answer(request(get({at({1, 0})}), Sent{.time = 10}), 160).type, PduType::Response);
    EXPECT_EQ(report_of(answer(request(get({at({1, 0})}), Sent{.context = "other"}))),
              (Oid{1, 3, 6, 1, 6, 3, 12, 1, 5, 0}));
    const EngineCounters& counters = engine_.counters();
    EXPECT_EQ(counters.unknown_user_names, 1u);
    EXPECT_EQ(counters.wrong_digests, 1u);
    EXPECT_EQ(counters.not_in_time_windows, 2u);
    EXPECT_EQ(counters.unknown_contexts, 1u);
}

TEST_F(EngineTest, AWrongPrivacyKeyGetsNoAnswer) {
    // Just the privacy key is replaced, so the digest is still right and the message gets as far
    // as decryption. The result is no readable PDU: it is counted as a parse error and dropped
    // without a report.
    UsmKeys wrong_priv = keys_;
    wrong_priv.priv = localized_keys(USER.auth_password, "wrongpass", engine_.engine_id()).priv;
    EXPECT_FALSE(engine_.handle(request(get({at({1, 0})}), Sent{.keys = &wrong_priv}), 10));
    EXPECT_EQ(engine_.counters().in_asn_parse_errs, 1u);
}

// Every cut and every single-bit change of real requests: the engine answers or
// drops, never reads outside the datagram (the sanitizer build checks that).
TEST_F(EngineTest, DamagedDatagramsAreDroppedOrAnsweredSafely) {
    Pdu bulk = get({{1, 3}}, PduType::GetBulk);
    bulk.error_index = 5;
    const MessageHeader header{1, 65000, flags::REPORTABLE, USM_SECURITY_MODEL};
    const std::vector<std::string> samples{
        request(get({at({1, 0}), at({100, 1, 24, 0})})), request(bulk),
        seal_message(header, {}, ScopedPdu{{}, {}, Pdu{PduType::Get, 5, 0, 0, {}}}, nullptr, 0)};
    // A fixed seed gives the same noise on each run, so a failure can be repeated.
    std::mt19937 random(12345);
    int answered = 0;
    for (const auto& sample : samples) {
        // Starts with the empty datagram and ends one byte short of the full one, so each length
        // in between is tried.
        for (std::size_t cut = 0; cut < sample.size(); ++cut) {
            answered += engine_.handle(sample.substr(0, cut), 10) ? 1 : 0;
        }
        for (std::size_t i = 0; i < sample.size(); ++i) {
            for (int bit = 0; bit < 8; ++bit) {
                std::string changed = sample;
                changed[i] = static_cast<char>(changed[i] ^ (1 << bit));
                answered += engine_.handle(changed, 10) ? 1 : 0;
            }
        }
        for (int round = 0; round < 2000; ++round) {
            std::string noise = sample;
            // Two positions are drawn separately and may be the same, and the new byte may equal
            // the old one, so some rounds send less damage or none.
            noise[random() % noise.size()] = static_cast<char>(random());
            noise[random() % noise.size()] = static_cast<char>(random());
            answered += engine_.handle(noise, 10) ? 1 : 0;
        }
    }
    // Both outcomes must have occurred. If the engine had dropped everything or answered without
    // parsing errors, the loops above would have tried just one of its paths.
    EXPECT_GT(engine_.counters().in_asn_parse_errs, 0u);
    EXPECT_GT(answered, 0);
}

}  // namespace
}  // namespace tarvel::snmp
