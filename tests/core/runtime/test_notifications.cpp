/*
 * Checks how two notification services turn a level into output: the base one echoes a tagged line
 * to stdout, while the log one writes log records and keeps stdout empty. Both are run over a
 * table of levels that includes unlisted ones, which fall back to information. Output is compared
 * as whole text, so changed wording or spacing fails here.
 */
#include "core/runtime/notifications.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "support/log_capture.hpp"

namespace tarvel::core {
namespace {

TEST(NotificationService, IsOneLogServiceForTheWholeProcess) {
    LogNotificationService& first = get_notification_service();
    LogNotificationService& second = get_notification_service();
    EXPECT_EQ(&first, &second);
}

TEST(BaseNotificationService, EchoesOneTaggedLinePerLevel) {
    // Levels match by exact spelling: "ERROR" in capitals, "debug" and the empty string all end up
    // tagged [INFO].
    const struct {
        std::string level;
        std::string line;
    } cases[] = {
        {"error", "[ERROR] Title: text\n"}, {"warn", "[WARN] Title: text\n"},
        {"info", "[INFO] Title: text\n"},   {"debug", "[INFO] Title: text\n"},
        {"ERROR", "[INFO] Title: text\n"},  {"", "[INFO] Title: text\n"},
    };
    BaseNotificationService service;
    for (const auto& c : cases) {
        ::testing::internal::CaptureStdout();
        service.notify("Title", "text", c.level);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line) << c.level;
    }
    // With false the echo is off, for errors too.
    BaseNotificationService quiet(false);
    ::testing::internal::CaptureStdout();
    quiet.notify("Title", "text", "error");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(LogNotificationTest, LogsErrorsAtErrorLevelAndEverythingElseAsInformation) {
    test::LogCapture logs;
    // Unlike the echo, which has a [WARN] tag, the log keeps "warn" at Info.
    const struct {
        std::string level;
        log::Level logged;
    } cases[] = {
        {"error", log::Level::Error},
        {"warn", log::Level::Info},
        {"info", log::Level::Info},
        {"critical", log::Level::Info},
    };
    LogNotificationService service;
    ::testing::internal::CaptureStdout();
    for (const auto& c : cases) {
        service.notify("Unsupported Files Skipped", "3 file(s) skipped (unsupported format).",
                       c.level);
    }
    service.show_notification("Upload", "done", true);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

    const auto records = logs.records();
    // Four cases plus the one show_notification() call make 5 records; the assert stops the test
    // before the loop can index a shorter list.
    ASSERT_EQ(records.size(), std::size(cases) + 1);
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(records[i].level, cases[i].logged) << cases[i].level;
        EXPECT_EQ(records[i].message,
                  "[notification] Unsupported Files Skipped: 3 file(s) skipped (unsupported "
                  "format).");
    }
    EXPECT_EQ(records.back().level, log::Level::Info);
    EXPECT_EQ(records.back().message, "[notification] Upload: done");
}

}  // namespace
}  // namespace tarvel::core
