/*
 * Exercises UdpSocket with pairs of real sockets on the loopback address. Port 0 lets the system
 * pick a free port, which local_port then reports, so tests need no fixed numbers. A reader waits
 * with wait_readable and then calls receive, which gives no value when there is nothing to
 * deliver.
 */
#include "snmp/udp_socket.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>

#include "common/error.hpp"

namespace tarvel::snmp {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t LOOPBACK = 0x7F000001;

TEST(UdpSocket, DatagramsArriveWholeWithTheirSource) {
    const UdpSocket agent(LOOPBACK, 0);
    const UdpSocket manager(LOOPBACK, 0);
    ASSERT_NE(agent.local_port(), 0);
    std::array<char, 64> buffer{};
    EXPECT_FALSE(agent.wait_readable(20ms));
    // With nothing sent, receive has to return at once and not block.
    EXPECT_FALSE(agent.receive(buffer).has_value());

    manager.send("get-request", {LOOPBACK, agent.local_port()});
    ASSERT_TRUE(agent.wait_readable(5s));
    const auto datagram = agent.receive(buffer);
    ASSERT_TRUE(datagram.has_value());
    // The text is not terminated in the buffer, so its length comes from the datagram.
    EXPECT_EQ(std::string(buffer.data(), datagram->size), "get-request");
    EXPECT_EQ(datagram->source.address, LOOPBACK);
    EXPECT_EQ(datagram->source.port, manager.local_port());
    EXPECT_EQ(endpoint_text(datagram->source), "127.0.0.1:" + std::to_string(manager.local_port()));
}

// Nothing valid is larger than the buffer: such a datagram is dropped, the next one read.
TEST(UdpSocket, AnOversizedDatagramIsDroppedAndTheNextOneRead) {
    const UdpSocket agent(LOOPBACK, 0);
    const UdpSocket manager(LOOPBACK, 0);
    manager.send(std::string(200, 'x'), {LOOPBACK, agent.local_port()});
    manager.send("small", {LOOPBACK, agent.local_port()});
    std::array<char, 64> buffer{};
    ASSERT_TRUE(agent.wait_readable(5s));
    std::optional<Datagram> datagram;
    // receive may come back empty for the dropped datagram, so it is tried again, for at most
    // about 100 * 50 ms = 5 s.
    for (int attempt = 0; attempt < 100 && !datagram; ++attempt) {
        agent.wait_readable(50ms);
        datagram = agent.receive(buffer);
    }
    ASSERT_TRUE(datagram.has_value());
    EXPECT_EQ(std::string(buffer.data(), datagram->size), "small");
}

// A send to a port where nobody listens must not fail the next receive.
TEST(UdpSocket, ARefusedSendLeavesTheSocketWorking) {
    const UdpSocket agent(LOOPBACK, 0);
    const UdpSocket other(LOOPBACK, 0);
    // The temporary socket closes when the lambda returns, leaving a port number that nobody
    // listens on.
    const std::uint16_t closed = [] { return UdpSocket(LOOPBACK, 0).local_port(); }();
    // The system can report the refusal on a later call of the same socket, which is why receive
    // is tested after it.
    agent.send("to nobody", {LOOPBACK, closed});
    other.send("hello", {LOOPBACK, agent.local_port()});
    std::array<char, 64> buffer{};
    std::optional<Datagram> datagram;
    for (int attempt = 0; attempt < 100 && !datagram; ++attempt) {
        agent.wait_readable(50ms);
        datagram = agent.receive(buffer);
    }
    ASSERT_TRUE(datagram.has_value());
    EXPECT_EQ(std::string(buffer.data(), datagram->size), "hello");
}

TEST(UdpSocket, ATakenPortIsRefusedWithItsAddress) {
    const UdpSocket first(LOOPBACK, 0);
    try {
        const UdpSocket second(LOOPBACK, first.local_port());
        FAIL() << "bound twice";
    } catch (const OSError& e) {
        // The message must name address and port, so that the user can tell which listener is in
        // conflict.
        EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(first.local_port())),
                  std::string::npos)
            << e.what();
    }
}

}  // namespace
}  // namespace tarvel::snmp
