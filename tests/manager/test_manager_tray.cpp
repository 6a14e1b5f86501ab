/*
 * Checks the tray icon in two layers: functions that turn a TraySummary into an image key, a
 * tooltip and notices, and the ManagerTray that applies such summaries to a real menu and to the
 * desktop's notification service. A test starts from a healthy summary, changes some fields and
 * passes it on, either to the functions directly or through update(). The tray remembers the last
 * summary, so the order of update() and clear_summary() calls decides whether a notice is sent.
 * Texts go through a translation function that answers in English.
 */
#include "manager/manager_tray.hpp"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QMenu>

#include <string>

#include "support/log_capture.hpp"
#include "support/notification_bus.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::test {
namespace {

using manager::TraySummary;

// Stands in for the translator: the fallback text is the answer, and the key itself where the
// fallback is empty. Expected texts can then be written out in English, independent of language
// files.
std::string english(std::string_view key, std::string_view fallback) {
    return std::string(fallback.empty() ? key : fallback);
}

// The baseline in which nothing needs attention. can_upload stays at its default, so a test that
// needs the upload item must set it.
TraySummary healthy() {
    TraySummary s;
    s.svc_state = core::ServiceState::Running;
    s.healthy = true;
    s.signed_in = true;
    s.has_token = true;
    s.label = "Running";
    return s;
}

// The finished text is what tells two cycles apart: "t1" followed by "t1" is the same cycle, "t1"
// followed by "t2" a new one.
core::CycleSummary cycle(const char* finished, int success, int failed) {
    return {finished, success, failed};
}

// The summary is changed step by step, so the order of precedence shows: it is still unreachable
// when the state becomes Uploading, and uploading wins over attention. A summary with nothing
// filled in counts as attention, not as ok.
TEST(TrayImage, FollowsTheEngine) {
    TraySummary s = healthy();
    EXPECT_EQ(manager::tray_image_key(s), "ok");
    s.reachable = false;
    EXPECT_EQ(manager::tray_image_key(s), "attention");
    s.state = core::EngineState::Uploading;
    EXPECT_EQ(manager::tray_image_key(s), "uploading");
    EXPECT_EQ(manager::tray_image_key(TraySummary{}), "attention");
}

TEST(TrayTooltip, NamesTheNextUploadAndIsCutAt127Characters) {
    TraySummary s = healthy();
    s.next_upload = "09:42";
    EXPECT_EQ(manager::tray_tooltip(s, english), "Tarvel Server\nRunning\nNext upload: 09:42");
    // The title and its line break take 14 characters, so a label of 200 runs well past the limit.
    s.label = std::string(200, 'x');
    EXPECT_EQ(manager::tray_tooltip(s, english).size(), 127u);
}

// One pair of successive summaries with the notices expected between them, in order. The name
// becomes part of the test's name, so it may hold only letters, digits and underscores, and must
// be unique.
struct TransitionCase {
    std::string name;
    TraySummary previous;
    TraySummary next;
    std::vector<std::string> messages;
};

class TrayTransitionTest : public ::testing::TestWithParam<TransitionCase> {};

TEST_P(TrayTransitionTest, NotifiesChangesBetweenTwoRefreshes) {
    const auto& c = GetParam();
    EXPECT_EQ(manager::tray_transitions(c.previous, c.next, english), c.messages);
}

// Applies the change to a fresh healthy summary, so a case states only what differs and cases
// cannot influence each other.
TraySummary with(std::function<void(TraySummary&)> change) {
    TraySummary s = healthy();
    change(s);
    return s;
}

// The pairs fix these rules: a stop is announced when it comes straight from Running, not when
// Stopping was seen before it; a cycle is announced once, by its finished text; a cycle with no
// files at all is silent; and failures change the wording, as 5 uploaded and 2 failed shows.
INSTANTIATE_TEST_SUITE_P(
    Rules, TrayTransitionTest,
    ::testing::Values(
        TransitionCase{"Nothing", healthy(), healthy(), {}},
        TransitionCase{"ServiceStopped",
                       healthy(),
                       with([](auto& s) { s.svc_state = core::ServiceState::Stopped; }),
                       {"The Brovik Tarvel service stopped. Files are not being uploaded."}},
        TransitionCase{"ThroughStoppingNoNotice",
                       with([](auto& s) { s.svc_state = core::ServiceState::Stopping; }),
                       with([](auto& s) { s.svc_state = core::ServiceState::Stopped; }),
                       {}},
        TransitionCase{"SignedOut",
                       healthy(),
                       with([](auto& s) { s.signed_in = false; }),
                       {"Sign-in required. Uploads are paused until you sign in."}},
        TransitionCase{"CycleWithFailures",
                       healthy(),
                       with([](auto& s) { s.last_cycle = cycle("t1", 5, 2); }),
                       {"5 file(s) uploaded, 2 failed."}},
        TransitionCase{"CycleComplete",
                       with([](auto& s) { s.last_cycle = cycle("t1", 5, 0); }),
                       with([](auto& s) { s.last_cycle = cycle("t2", 3, 0); }),
                       {"Successfully uploaded 3 files."}},
        TransitionCase{"SameCycleAgain",
                       with([](auto& s) { s.last_cycle = cycle("t1", 5, 0); }),
                       with([](auto& s) { s.last_cycle = cycle("t1", 5, 0); }),
                       {}},
        TransitionCase{
            "EmptyCycle", healthy(), with([](auto& s) { s.last_cycle = cycle("t1", 0, 0); }), {}},
        TransitionCase{"SeveralAtOnce",
                       healthy(),
                       with([](auto& s) {
                           // Two changes in one refresh give two notices, the service first,
                           // because the vectors are compared in order.
                           s.svc_state = core::ServiceState::Stopped;
                           s.signed_in = false;
                       }),
                       {"The Brovik Tarvel service stopped. Files are not being uploaded.",
                        "Sign-in required. Uploads are paused until you sign in."}}),
    [](const auto& info) { return info.param.name; });

// Borrowed pointers into the tray's menu, valid only as long as the tray keeps these actions.
struct Menu {
    QAction* status;
    QAction* open;
    QAction* upload;
    QAction* sign;
    QAction* folder;
    QAction* exit;
};

// Items are found by position with separators skipped, so a new or moved menu item must be matched
// here. With fewer than six items, at() throws instead of reading past the end.
Menu items(QMenu& menu) {
    std::vector<QAction*> actions;
    for (QAction* a : menu.actions()) {
        if (!a->isSeparator()) {
            actions.push_back(a);
        }
    }
    return {actions.at(0), actions.at(1), actions.at(2),
            actions.at(3), actions.at(4), actions.at(5)};
}

TEST(ManagerTray, MenuFollowsTheRecord) {
    int shown = 0;
    int uploads = 0;
    // The callbacks are positional: the first belongs to the open item and the second to the
    // upload item, as the counters prove further down.
    manager::ManagerTray tray(english, {[&] { ++shown; }, [&] { ++uploads; }, [] {}, [] {}, [] {}});
    // Fetched once and used after each update, so update() has to change the existing actions and
    // not rebuild the menu.
    Menu m = items(*tray.menu());
    EXPECT_EQ(m.status->text(), "Tarvel Server");
    EXPECT_FALSE(m.status->isEnabled());
    EXPECT_FALSE(m.upload->isEnabled());
    EXPECT_TRUE(m.sign->isEnabled());
    EXPECT_EQ(m.sign->text(), "Sign In");
    EXPECT_EQ(tray.menu()->defaultAction(), m.open);

    TraySummary s = healthy();
    s.can_upload = true;
    tray.update(s);
    EXPECT_EQ(m.status->text(), "Running");
    EXPECT_TRUE(m.upload->isEnabled());
    EXPECT_EQ(m.sign->text(), "Sign Out");
    EXPECT_EQ(tray.image_key(), "ok");
    EXPECT_EQ(tray.tooltip(), "Tarvel Server\nRunning");
    m.upload->trigger();
    EXPECT_EQ(uploads, 1);

    // An open dialog locks the sign item although the client is signed in, while open, folder and
    // exit stay usable.
    s.dialog_open = true;
    s.can_upload = false;
    s.state = core::EngineState::Uploading;
    tray.update(s);
    EXPECT_FALSE(m.sign->isEnabled());
    EXPECT_FALSE(m.upload->isEnabled());
    EXPECT_EQ(tray.image_key(), "uploading");

    // A disabled item does nothing.
    m.upload->trigger();
    EXPECT_EQ(uploads, 1);
    m.open->trigger();
    EXPECT_EQ(shown, 1);
    EXPECT_TRUE(m.folder->isEnabled());
    EXPECT_TRUE(m.exit->isEnabled());

    tray.clear_summary();
    EXPECT_EQ(m.status->text(), "Tarvel Server");
}

TEST(ManagerTray, MissingImagesBecomeGreyWithAWarningEach) {
    TempDir empty;
    // The folder and the log capture must be in place before the tray is built, because the
    // warnings are counted before any update.
    ScopedEnv resources("TARVEL_RESOURCE_DIR", empty.path().string());
    LogCapture log;
    manager::ManagerTray tray(english, {[] {}, [] {}, [] {}, [] {}, [] {}});
    int warnings = 0;
    for (const auto& message : log.messages(log::Level::Warning)) {
        // The condition adds 1 or 0, so other warnings in the log do not count.
        warnings +=
            message.starts_with("Tray icon ") && message.find(" missing: ") != std::string::npos;
    }
    EXPECT_EQ(warnings, 3);
    tray.update(healthy());
    EXPECT_EQ(items(*tray.menu()).status->text(), "Running");
}

// Handles pending Qt events until the condition holds, which a plain sleep would not do. The
// condition is tested first, so one that already holds returns at once; after 10 seconds the
// answer is false.
bool process_until(const std::function<bool()>& condition) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > 10000) {
            return false;
        }
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Notifications go to the desktop's notification service, and only for a change of the
// selected client's state: selecting another client is none.
TEST(ManagerTray, NotifiesChangesOfStateThroughTheDesktopsNotificationService) {
    NotificationBus bus;
    if (!bus.available()) {
        GTEST_SKIP() << bus.failure();
    }
    bus.serve();
    manager::ManagerTray tray(english, {[] {}, [] {}, [] {}, [] {}, [] {}}, nullptr, bus.sender());
    TraySummary signed_in = healthy();
    TraySummary signed_out = healthy();
    signed_out.signed_in = false;
    // The first summary has nothing to be compared with and gives no notice.
    tray.update(signed_in);
    // Another client, signed out, selected.
    tray.clear_summary();
    // After clear_summary() this is a first summary again, so the signed-out state is only
    // remembered. The repeat below is no change either.
    tray.update(signed_out);
    tray.update(signed_out);
    // This client signs in and then out again: a change.
    tray.update(signed_in);
    // The one step from signed in to signed out without a clear between, hence the one sign-in
    // notice expected.
    tray.update(signed_out);
    const std::pair<std::string, std::string> expected{
        "Tarvel Server", "Sign-in required. Uploads are paused until you sign in."};
    // The bus keeps the order of one sender's messages.
    tray.notify("Another message");
    // Waiting for the last message proves that earlier ones have arrived, so a surplus notice is
    // caught without a fixed delay.
    ASSERT_TRUE(process_until([&] {
        return !bus.received().empty() && bus.received().back().second == "Another message";
    }));
    // One sign-in notice plus the closing message.
    ASSERT_EQ(bus.received().size(), 2u);
    EXPECT_EQ(bus.received().front(), expected);
}

}  // namespace
}  // namespace tarvel::test
