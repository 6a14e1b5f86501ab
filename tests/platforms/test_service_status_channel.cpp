/*
 * Plays the receiver of a service's status reports and checks each message word for word.
 * ServiceStatusChannel::connect finds its receiver in the environment: either a descriptor number,
 * for which the fixture holds a socket pair, or the systemd socket named by NOTIFY_SOCKET, which
 * the last test binds itself. The variables are needed only while connect runs. The reports then
 * go through the connected channel, and the receiving end is read without waiting.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platforms/base/service_status_channel.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::platform {
namespace {

using namespace std::chrono_literals;

class ServiceStatusChannelTest : public ::testing::Test {
  protected:
    // SOCK_SEQPACKET keeps message boundaries, so one recv returns one report and never two run
    // together.
    ServiceStatusChannelTest() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends_), 0); }
    ~ServiceStatusChannelTest() override {
        ::close(ends_[0]);
        if (ends_[1] >= 0) {
            ::close(ends_[1]);
        }
    }

    // The channel takes over ends_[1], so the member is set to -1 and the destructor does not
    // close the same number a second time.
    std::optional<ServiceStatusChannel> connect_service_end() {
        const test::ScopedEnv env(std::string(SERVICE_STATUS_FD_ENV), std::to_string(ends_[1]));
        auto channel = ServiceStatusChannel::connect();
        ends_[1] = -1;  // owned by the channel now
        return channel;
    }

    // MSG_DONTWAIT keeps a missing report from blocking the test: nothing waiting, an error and a
    // closed peer all give an empty text.
    std::string next_message() const {
        char buffer[256];
        const ssize_t got = ::recv(ends_[0], buffer, sizeof buffer, MSG_DONTWAIT);
        return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
    }

    int ends_[2] = {-1, -1};
};

TEST_F(ServiceStatusChannelTest, NoUsableDescriptorMeansNoSupervisor) {
    // "3x" starts with a number but has a rest, and "987" is a proper number under which no
    // descriptor is open.
    const std::vector<std::optional<std::string>> values{std::nullopt, "abc", "3x", "-1", "987"};
    for (const auto& value : values) {
        const test::ScopedEnv env(std::string(SERVICE_STATUS_FD_ENV), value);
        EXPECT_FALSE(ServiceStatusChannel::connect().has_value()) << value.value_or("unset");
    }
}

TEST_F(ServiceStatusChannelTest, EachReportIsOneLine) {
    // Kept here because connect_service_end() overwrites the member, and the number is looked up
    // again after the channel has closed it.
    const int fd = ends_[1];
    auto channel = connect_service_end();
    ASSERT_TRUE(channel.has_value());
    EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "not for programs it starts";

    channel->report_running();
    // The supervisor has no status line: the system's log carries what goes wrong.
    channel->report_trouble("The status file cannot be written");
    channel->report_stop_pending(30000ms);
    channel->report_stopped(3);
    EXPECT_EQ(next_message(), "RUNNING\n");
    // This message follows RUNNING directly, which shows that report_trouble sent nothing.
    EXPECT_EQ(next_message(), "STOP_PENDING 30000\n");
    EXPECT_EQ(next_message(), "STOPPED 3\n");

    channel.reset();
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "closed with the channel";
}

// Without MSG_NOSIGNAL the report would end the service with SIGPIPE.
TEST_F(ServiceStatusChannelTest, AVanishedSupervisorDoesNotEndTheService) {
    auto channel = connect_service_end();
    ASSERT_TRUE(channel.has_value());
    ::close(ends_[0]);
    // Gives the destructor an open descriptor to close in place of the one closed above.
    ends_[0] = ::open("/dev/null", O_RDONLY);
    // The reports are made in a child process, so a SIGPIPE would end the child and show in its
    // exit code instead of ending the test program.
    test::ChildProcess service([&] {
        channel->report_stop_pending(1000ms);
        channel->report_stopped(0);
        return 0;
    });
    EXPECT_EQ(service.wait(), 0);
}

// systemd's side: a datagram socket at the address NOTIFY_SOCKET names, a path or an
// abstract name after "@". Each report is one datagram of its lines.
TEST(ServiceStatusChannelSystemd, EachReportIsOneDatagramToTheNotifySocket) {
    const test::TempDir dir;
    const std::string abstract = "@tarvel-notify-" + std::to_string(::getpid());
    for (const std::string& name : {(dir / "notify").string(), abstract}) {
        SCOPED_TRACE(name);
        const int systemd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(systemd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name.data(), name.size());
        // An abstract address begins with a nul byte where its written form has "@". The length
        // given to bind covers just the name, because further zero bytes would count as part of an
        // abstract name.
        if (name.starts_with('@')) {
            address.sun_path[0] = '\0';
        }
        ASSERT_EQ(::bind(systemd, reinterpret_cast<const sockaddr*>(&address),
                         static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())),
                  0);
        const auto next_datagram = [systemd] {
            char buffer[256];
            const ssize_t got = ::recv(systemd, buffer, sizeof buffer, MSG_DONTWAIT);
            return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
        };
        {
            const test::ScopedEnv supervisor(std::string(SERVICE_STATUS_FD_ENV), std::nullopt);
            const test::ScopedEnv notify("NOTIFY_SOCKET", name);
            auto channel = ServiceStatusChannel::connect();
            ASSERT_TRUE(channel.has_value());
            channel->report_running();
            channel->report_trouble("The status file cannot be written;\nfree space");
            channel->report_trouble("");
            channel->report_stop_pending(30000ms);
            channel->report_stopped(3);
        }
        // Sent by connect itself, before any report was made.
        EXPECT_EQ(next_datagram(), "STATUS=Starting");
        EXPECT_EQ(next_datagram(), "READY=1\nSTATUS=Running");
        // A line break separates assignments in a datagram, so the one within the text has become
        // a space. The empty trouble text that follows brings the status back to "Running".
        EXPECT_EQ(next_datagram(), "STATUS=The status file cannot be written; free space");
        EXPECT_EQ(next_datagram(), "STATUS=Running");
        // systemd counts in microseconds: 30000 ms are 30000000.
        EXPECT_EQ(next_datagram(), "STOPPING=1\nSTATUS=Stopping\nEXTEND_TIMEOUT_USEC=30000000");
        EXPECT_EQ(next_datagram(), "STATUS=Stopped with exit code 3");
        // Destroying the channel sends nothing more.
        EXPECT_EQ(next_datagram(), "");
        ::close(systemd);
    }
}

}  // namespace
}  // namespace tarvel::platform
