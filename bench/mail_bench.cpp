#include "mail_bench.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "common/log.hpp"
#include "core/monitoring/error_journal.hpp"
#include "core/monitoring/error_mail.hpp"
#include "core/monitoring/monitoring_settings.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::bench {
namespace {

using namespace std::chrono_literals;

constexpr int RECORDS = 20'000;
constexpr int RUNS = 7;

// A loopback TCP port that nothing listens on: bound once, then let go.
int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("no loopback port for the mail server");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace

Figure error_mail_log_ns() {
    core::monitoring_settings::Section smtp = core::monitoring_settings::defaults().at("SMTP");
    smtp["enabled"] = "true";
    smtp["host"] = "127.0.0.1";
    smtp["port"] = std::to_string(closed_port());
    smtp["security"] = "relay";
    smtp["sender"] = "tarvel@example.com";
    smtp["recipients"] = "ops@example.com";
    smtp["interval_seconds"] = "60";
    const log::Record record{
        log::Level::Error, std::chrono::system_clock::now(),
        "Upload of batch 17 failed for Docs/2024/invoice-000123.pdf: ConnectionError (the "
        "archive server did not answer within 60 seconds)"};
    // The first record, in the journal the mailer mails from, makes the mailer try the
    // server and fail; the rest wait for the interval, as they do while a mail server is
    // down.
    const test::TempDir dir;
    core::ErrorJournal journal(dir.path(), "bench");
    journal.emit(record);
    // The secrets a client service redacts: its token and two SNMP passwords.
    core::ErrorMailer mailer(
        smtp, {"bench-sign-in-token-0123456789", "bench-auth-secret", "bench-priv-secret"},
        {journal.folder(), {}});
    mailer.emit(record);
    for (int i = 0; i < 100 && mailer.state().delivery_state == "ready"; ++i) {
        std::this_thread::sleep_for(50ms);
    }
    if (!mailer.state().delivery_state.starts_with("failed: ")) {
        throw std::runtime_error("the mail server was expected to be down");
    }
    note(fmt::format("delivery state with the server down: {}", mailer.state().delivery_state));

    std::vector<double> per_record;
    for (int run = 0; run < RUNS; ++run) {
        const double seconds = seconds_of([&] {
            for (int i = 0; i < RECORDS; ++i) {
                mailer.emit(record);
            }
        });
        per_record.push_back(seconds * 1e9 / RECORDS);
    }
    note(fmt::format("{} records in each of {} runs; {} counted", RECORDS, RUNS,
                     mailer.state().error_count));
    return {"error_mail_log_ns", median(per_record), "ns", 5000};
}

}  // namespace tarvel::bench
