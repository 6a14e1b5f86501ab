// What a refresh reads, from the files an engine and the registry write on a machine of
// its own.
#include "manager/dashboard_reading.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/engine/status_record.hpp"
#include "core/runtime/edition.hpp"
#include "manager/dashboard_view.hpp"
#include "support/manager_machine.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Returns the English text given with the key, or the key itself when there is none, so the tests
// need no language files.
std::string english(std::string_view key, std::string_view fallback) {
    return std::string(fallback.empty() ? key : fallback);
}

// The service state is fixed at Running, so what the tests see differ comes from the status file
// alone. machine comes first because id and reader are built from it.
class DashboardReadingTest : public testing::Test {
  protected:
    ManagerMachine machine;
    std::string id = machine.add_client("Acme");
    manager::DashboardReader reader{[](const std::string&) { return core::ServiceState::Running; },
                                    machine.root() / "legacy"};

    // Reads the files again on each call, so a test writes its status file first. The empty set
    // and false mean no busy client and no open dialog.
    manager::DashboardView view() {
        const manager::DashboardReading reading = reader.read({{id, "Acme"}}, id);
        return manager::build_view(reading, {english, {}, false, "1.0.0"});
    }
};

TEST_F(DashboardReadingTest, TheRecordAnEngineWritesIsReadAsWritten) {
    core::StatusRecord record;
    record.state = core::EngineState::Idle;
    // Taken from the real clock, as read() is given no time. Five seconds is recent enough to
    // count as a live engine.
    record.heartbeat = core::status_time(std::chrono::system_clock::now() - 5s);
    record.auth_valid = true;
    record.failed_files = 3;
    record.last_cycle =
        core::CycleSummary{core::status_time(std::chrono::system_clock::now()), 7, 1};
    record.last_error = "Upload failed for a.pdf: HTTP 500";
    core::write_status_file(core::get_status_file(core::ClientId(id)), record);

    const manager::DashboardView shown = view();
    EXPECT_EQ(shown.card.state.text, "Running");
    EXPECT_EQ(shown.card.failed_files.text, "3");
    EXPECT_EQ(shown.card.last_result, "7 uploaded, 1 failed");
    EXPECT_EQ(shown.card.last_error, "Upload failed for a.pdf: HTTP 500");
    ASSERT_TRUE(shown.tray.last_cycle);
    EXPECT_EQ(shown.tray.last_cycle->success, 7);
}

TEST_F(DashboardReadingTest, AMalformedStatusFileIsAnEngineThatDoesNotAnswer) {
    // The JSON stops after the colon. The reader must not throw but show a running service without
    // a heartbeat, with zero failed files.
    write_file(core::get_status_file(core::ClientId(id)), "{\"heartbeat\": ");
    const manager::DashboardView shown = view();
    EXPECT_EQ(shown.card.state.text, "Running, not responding yet");
    EXPECT_EQ(shown.rows.at(0).status.text, "Running \u00b7 awaiting status");
    EXPECT_EQ(shown.card.failed_files.text, "0");
}

}  // namespace
}  // namespace tarvel::test
