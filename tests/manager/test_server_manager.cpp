// The main window over a machine of its own: registry, hand-made status files and
// counters, stand-in services under the real supervisor.
#include "manager/server_manager.hpp"

#include <gtest/gtest.h>
#include <sys/acl.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "core/clients/account_registry.hpp"
#include "core/clients/service_control.hpp"
#include "core/clients/service_identity.hpp"
#include "core/runtime/application_settings.hpp"
#include "core/runtime/config.hpp"
#include "core/runtime/edition.hpp"
#include "core/runtime/ini.hpp"
#include "manager/colours.hpp"
#include "manager/dialogs/folder_chooser.hpp"
#include "manager/dialogs/message_dialogs.hpp"
#include "manager/dialogs/monitoring_dialog.hpp"
#include "manager/dialogs/name_prompt.hpp"
#include "manager/dialogs/service_account_dialogs.hpp"
#include "modal.hpp"
#include "platforms/base/service_manager.hpp"
#include "support/child_process.hpp"
#include "support/local_account.hpp"
#include "support/log_capture.hpp"
#include "support/manager_machine.hpp"
#include "support/standin.hpp"

namespace tarvel::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using manager::ServerManager;
namespace colour = manager::window_colour;
using namespace std::chrono_literals;

std::string text(const QLabel* label) {
    return label->text().toStdString();
}

std::string colour_of(const QLabel* label) {
    return label->property("colour").toString().toStdString();
}

// Tests the condition before handling events, so one that already holds returns at once. It gives
// up after limit_ms, 20 seconds by default, and returns false, so the caller has to assert the
// result.
bool process_until(const std::function<bool()>& condition, int limit_ms = 20000) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > limit_ms) {
            return false;
        }
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

class ServerManagerTest : public ::testing::Test {
  protected:
    // Declared before the window, so it is destroyed after it: the window never outlives the
    // folders and services it reads.
    ManagerMachine machine;
    std::unique_ptr<ServerManager> window;

    // Clients, services and status files are normally prepared before this call, because it
    // returns only after a refresh has read them. A test replaces the dialog program by passing
    // another path. If a window is already open, the new one is constructed before the old one is
    // destroyed.
    void open(const fs::path& dialogs = TARVEL_SERVER_EXE) {
        window = std::make_unique<ServerManager>(
            true, manager::ManagerPrograms{TARVEL_TEST_SERVICE_EXE, dialogs});
        refreshed();
    }

    // Waits for a refresh that began after this call.
    void refreshed() {
        // The count is read before the request, so only a refresh finishing afterwards satisfies
        // the wait.
        const int seen = window->refresh_count();
        window->refresh_now();
        // A failed ASSERT leaves only this helper. The calling test runs on and reports its own
        // failures as well.
        ASSERT_TRUE(process_until([&] { return window->refresh_count() > seen; }));
    }

    const ServerManager::RowWidgets& row(const std::string& id) {
        // An id without a row makes at() throw, which the test framework reports as a failure of
        // the test.
        return window->client_rows().at(id);
    }

    // Clicks the name as a user would, then waits for a refresh, because the card is filled from a
    // reading of the newly selected client.
    void select(const std::string& id) {
        QTest::mouseClick(row(id).name, Qt::LeftButton);
        refreshed();
    }
};

// Four clients differ in one condition each, and each is checked first in its row and then in the
// card. A change to a status text or colour usually has to be made for both places.
TEST_F(ServerManagerTest, RowsAndCardShowEveryClientsState) {
    const std::string running = machine.add_client("Running Ltd");
    const std::string stale = machine.add_client("Stale Ltd");
    const std::string signed_out = machine.add_client("Signed Out Ltd");
    const std::string stopped = machine.add_client("Stopped Ltd");
    machine.keep_only({running, stale, signed_out, stopped});
    // Three services run and the fourth is only installed, which gives the "3 / 4" of the summary
    // further down.
    for (const auto& id : {running, stale, signed_out}) {
        machine.sign_in(id, id + "@example.test");
        machine.start_service(id);
    }
    machine.install_service(stopped);
    machine.write_status(running, machine.healthy_status(running, {{"failed_files", 2}}));
    // Only the heartbeat differs from a healthy status. The service itself still runs, so the row
    // says that a status is awaited, not that the client has stopped.
    machine.write_status(stale, machine.healthy_status(stale, {{"heartbeat", local_iso(60s)}}));
    machine.write_status(signed_out, machine.healthy_status(signed_out, {{"auth_valid", false}}));
    // Seven digits show the grouping, 1234567 becoming "1,234,567", and the seconds show the cut
    // to minutes, 14:05:09 becoming "14:05".
    machine.write_metrics(running, 1234567, "2026-03-01T14:05:09");
    open();

    EXPECT_EQ(text(row(running).state), "Running");
    EXPECT_EQ(colour_of(row(running).state), colour::OK);
    EXPECT_EQ(text(row(running).total), "1,234,567");
    EXPECT_EQ(text(row(running).last_cycle), "2026-03-01 14:05");
    EXPECT_EQ(text(row(stale).state), "Running \u00b7 awaiting status");
    EXPECT_EQ(text(row(signed_out).state), "Running \u00b7 sign-in required");
    EXPECT_EQ(text(row(stopped).state), "Stopped");
    EXPECT_EQ(text(row(stopped).total), "0");
    EXPECT_TRUE(row(stopped).start->isEnabled());
    EXPECT_FALSE(row(stopped).stop->isEnabled());
    EXPECT_EQ(text(window->label("running_summary")), "Services running: 3 / 4");

    // The first client is selected at start.
    EXPECT_EQ(window->client_id(), running);
    // The colour of the name marks the selected row. The same check after the next selection
    // proves that the mark moves and does not stay behind.
    EXPECT_EQ(colour_of(row(running).name), colour::HEADING);
    EXPECT_EQ(text(window->label("heading")), "Running Ltd");
    EXPECT_EQ(text(window->label("state")), "Running");
    EXPECT_EQ(text(window->label("failed_files")), "2");
    EXPECT_EQ(colour_of(window->label("failed_files")), colour::WARN);
    EXPECT_EQ(text(window->label("account")), "Signed in as " + running + "@example.test");
    EXPECT_TRUE(window->button("start_upload")->isEnabled());
    EXPECT_TRUE(window->button("retry_failed")->isEnabled());
    EXPECT_EQ(window->button("sign")->text(), "Sign Out");

    select(stale);
    EXPECT_EQ(text(window->label("state")), "Running, not responding yet");
    EXPECT_EQ(colour_of(window->label("dot")), colour::WARN);
    // The service runs here, yet the upload stays disabled: the button follows the reported
    // status, not the service state alone.
    EXPECT_FALSE(window->button("start_upload")->isEnabled());
    EXPECT_EQ(colour_of(row(stale).name), colour::HEADING);
    EXPECT_EQ(colour_of(row(running).name), colour::TEXT);

    select(signed_out);
    EXPECT_EQ(text(window->label("account")),
              "Not signed in. Uploads are paused until you sign in.");
    EXPECT_EQ(window->button("sign")->text(), "Sign In");

    select(stopped);
    EXPECT_EQ(text(window->label("state")), "Stopped");
    EXPECT_EQ(colour_of(window->label("dot")), colour::ERROR_RED);
    EXPECT_TRUE(window->button("start")->isEnabled());
    EXPECT_FALSE(window->button("stop")->isEnabled());
}

// A reading begun before another client was selected arrives after the click: the card
// of the new client never shows it, so no card mixes one client's state with another's
// settings.
TEST_F(ServerManagerTest, AReadingOfThePreviousSelectionNeverFillsTheCard) {
    const std::string first = machine.add_client("First Ltd");
    const std::string second = machine.add_client("Second Ltd");
    machine.keep_only({first, second});
    for (const auto& id : {first, second}) {
        machine.sign_in(id, id + "@example.test");
        machine.start_service(id);
        machine.write_status(id, machine.healthy_status(id));
    }
    open();
    ASSERT_EQ(window->client_id(), first);

    // The reading of the first client is requested and the selection changed with no events
    // handled in between, so the result of that reading can only be delivered after the click.
    window->refresh_now();
    const int seen = window->refresh_count();
    window->select_client(second);
    // Events are taken one batch at a time, so the card is looked at after each refresh.
    QElapsedTimer timer;
    timer.start();
    // Stops at the first change of the count, so the card is checked at the earliest refresh.
    // Waiting longer would let a later, correct reading cover a wrong one.
    while (window->refresh_count() == seen && timer.elapsed() < 20000) {
        QApplication::processEvents();
        QThread::msleep(1);
    }
    ASSERT_GT(window->refresh_count(), seen);
    // The heading comes from the selection and the account line from the reading, so checking both
    // reveals a card that mixes two clients.
    EXPECT_EQ(text(window->label("heading")), "Second Ltd");
    EXPECT_EQ(text(window->label("account")), "Signed in as " + second + "@example.test");
    EXPECT_TRUE(window->button("start_upload")->isEnabled());
}

// One status file carries both notices, so the test also shows that the activation text and the
// update text appear side by side without replacing each other.
TEST_F(ServerManagerTest, ActivationAndUpdateNotices) {
    const std::string id = machine.add_client("Acme");
    machine.keep_only({id});
    machine.sign_in(id, "it@acme.test");
    machine.start_service(id);
    machine.write_status(
        id,
        machine.healthy_status(
            id,
            {{"activation_required", true},
             {"reactivation", {{"pending", true}}},
             {"pending_update", "9.0.0"},
             {"update_url",
              "https://downloads.brovik.example/software/Brovik-Tarvel-Server-Setup-v9.0.0.exe"}}));
    // Without a tray the announcement is a box, once per machine; it opens at the first
    // refresh.
    std::string announced;
    // Armed before the window opens, because the box is modal and holds up the code that opened it
    // until it is answered. The handler writes to a local variable of the test, which has to
    // outlive it.
    when_modal([&](QWidget& box) {
        for (QLabel* label : box.findChildren<QLabel*>()) {
            // The box may hold several labels. Only the one naming the version is kept, so an
            // empty string means that no announcement was seen.
            if (label->text().contains("9.0.0")) {
                announced = label->text().toStdString();
            }
        }
        QTest::keyClick(&box, Qt::Key_Return);
    });
    open();
    // The box may open only after open() has returned, so its text is awaited before anything else
    // is checked.
    ASSERT_TRUE(process_until([&] { return !announced.empty(); }));
    // In the window's language, English here.
    EXPECT_EQ(text(window->label("account")),
              "Signed in as it@acme.test\nReactivation required. Check the activation e-mail and "
              "confirm the link.");
    EXPECT_EQ(text(window->label("update_notice")),
              "Update available: 9.0.0. Run the latest Tarvel Server setup to install it.");
    EXPECT_TRUE(window->button("open_update")->isEnabled());
    EXPECT_EQ(announced,
              "Tarvel Server 9.0.0 is available. Open the Manager to download the update.");
    // The announced version is stored on disk, which is what limits the box to once per machine.
    // The test of refused update addresses writes this same key beforehand to keep the box away.
    const json state =
        json::parse(read_file(core::get_server_root() / "global" / "update-state.json"));
    EXPECT_EQ(state["popup_notified_version"], "9.0.0");
}

TEST_F(ServerManagerTest, NoClientsConfigured) {
    machine.keep_only({});
    open();
    EXPECT_TRUE(window->client_rows().empty());
    EXPECT_EQ(text(window->label("heading")), "No clients configured");
    EXPECT_EQ(text(window->label("state")), "No clients configured");
    // Each button that acts on a client is off when there is none. Central monitoring does not
    // depend on a client, so its button stays usable.
    for (const char* name : {"start", "stop", "restart", "sign", "start_upload", "retry_failed",
                             "schedule", "check_updates", "open_upload", "open_logs", "folders"}) {
        EXPECT_FALSE(window->button(name)->isEnabled()) << name;
    }
    EXPECT_TRUE(window->button("start_monitoring")->isEnabled());
}

// A request to the engine is an empty file in the client's commands folder, and its name is the
// whole message. The test starts no service, so no engine takes the files away before they are
// listed.
TEST_F(ServerManagerTest, EngineRequestsCreateTheirFilesOnce) {
    const std::string id = machine.add_client("Acme");
    machine.keep_only({id});
    open();
    const fs::path commands = core::get_commands_dir(core::ClientId(id));
    window->send_command("upload_now");
    // Repeats a request that is still waiting. The listing below holds "upload_now" once, so the
    // second call added no further file.
    window->send_command("upload_now");
    EXPECT_EQ(text(window->label("flash")),
              "Upload started. Results appear here when it finishes.");
    window->send_command("retry_failed");
    EXPECT_EQ(text(window->label("flash")), "Failed files moved back for upload.");
    window->send_command("check_updates");
    EXPECT_EQ(text(window->label("flash")), "Checking for updates...");
    window->send_command("update_folders");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(commands)) {
        names.push_back(entry.path().filename().string());
        EXPECT_EQ(fs::file_size(entry.path()), 0u);
    }
    // A directory is listed in no particular order, so the names are sorted before they are
    // compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"check_updates", "retry_failed", "update_folders",
                                               "upload_now"}));
}

TEST_F(ServerManagerTest, StartButtonOfAClientWithoutServiceInstallsAndStartsIt) {
    const std::string id = machine.add_client("Acme");
    machine.keep_only({id});
    open();
    // A control object of the test's own asks for the real service state, so the checks do not
    // rest on what the window displays.
    const core::ServiceControl control(TARVEL_TEST_SERVICE_EXE);
    ASSERT_EQ(control.query_state(core::ClientId(id)), core::ServiceState::NotInstalled);
    QTest::mouseClick(row(id).start, Qt::LeftButton);
    // Read straight after the click, with no wait in between: the row has to show the pending
    // action and lock its buttons at once, not when the work ends.
    EXPECT_EQ(text(row(id).state), "Please wait\u2026");
    EXPECT_FALSE(row(id).start->isEnabled());
    EXPECT_FALSE(row(id).actions->isEnabled());
    EXPECT_EQ(text(window->label("flash")), "Starting service...");
    // A second start while the first runs is ignored.
    window->service_action("start", id);
    // The flash names the client as well as the outcome, because the action ends later, when
    // another client may be selected.
    ASSERT_TRUE(process_until([&] { return text(window->label("flash")) == "Acme: Done."; }));
    EXPECT_EQ(control.query_state(core::ClientId(id)), core::ServiceState::Running);
    // The result shows in the row too, where the button was.
    EXPECT_EQ(text(row(id).state), "Done.");
    EXPECT_EQ(colour_of(row(id).state), colour::OK);
    // The result stays in the row until the next refresh, which puts the ordinary state and the
    // matching buttons back.
    refreshed();
    EXPECT_TRUE(row(id).stop->isEnabled());

    // Stops through the card this time, where the start went through the row, so both sets of
    // buttons are exercised on the same client.
    QTest::mouseClick(window->button("stop"), Qt::LeftButton);
    ASSERT_TRUE(process_until([&] { return text(window->label("flash")) == "Acme: Done."; }));
    EXPECT_EQ(control.query_state(core::ClientId(id)), core::ServiceState::Stopped);
}

TEST_F(ServerManagerTest, StartAppliesTheServiceAccountPolicyFirst) {
    const std::string id = machine.add_client("Acme");
    machine.keep_only({id});
    machine.install_service(id);
    // A general account whose stored password this machine cannot reveal: the policy
    // refuses the start, where a start without it would run the service.
    core::application_settings::write_service({{"account", ".\\root"}, {"password", "dpapi:AAAA"}});
    open();
    QTest::mouseClick(row(id).start, Qt::LeftButton);
    // Waits for the interim text to go and not for one expected result, so an unexpected success
    // fails at the next line with its text shown instead of running into the time limit.
    ASSERT_TRUE(
        process_until([&] { return text(window->label("flash")) != "Starting service..."; }));
    EXPECT_EQ(text(window->label("flash")),
              "Acme: Failed: The protected value cannot be revealed on this machine.");
    // Stopped and not NotInstalled: the refusal leaves the registered service in place and merely
    // keeps it from starting.
    EXPECT_EQ(core::ServiceControl(TARVEL_TEST_SERVICE_EXE).query_state(core::ClientId(id)),
              core::ServiceState::Stopped);
}

TEST_F(ServerManagerTest, StartCentralMonitoringInstallsAndStartsIt) {
    machine.keep_only({});
    open();
    QTest::mouseClick(window->button("start_monitoring"), Qt::LeftButton);
    ASSERT_TRUE(
        process_until([&] { return text(window->label("flash")) == "Central monitoring: Done."; }));
    const core::ServiceControl control(TARVEL_TEST_SERVICE_EXE);
    // Central monitoring is a service like that of a client, under the fixed id "monitor", so the
    // same control object can query and stop it.
    EXPECT_EQ(control.query_state(core::ClientId("monitor")), core::ServiceState::Running);
    // Ends the service that the test itself started, so that it does not run on after the check.
    control.stop_service(core::ClientId("monitor"), core::STOP_TIMEOUT);
}

// Automatic upload counts as on while nothing is stored, so the first click has to store "False".
// Treating the missing value as off would store the opposite.
TEST_F(ServerManagerTest, ScheduleToggleStoresFalseWhenUnset) {
    const std::string id = machine.add_client("Acme");
    machine.keep_only({id});
    open();
    QTest::mouseClick(window->button("schedule"), Qt::LeftButton);
    ASSERT_TRUE(
        process_until([&] { return text(window->label("flash")) == "Automatic upload disabled"; }));
    // The setting is read back through a fresh object from the client's data folder, which proves
    // that it was stored and not just held by the window.
    const core::ConfigFact settings({}, nullptr, core::get_server_data_dir(core::ClientId(id)));
    EXPECT_EQ(settings.get("SETTINGS", "schedule_enabled"), "False");
    refreshed();
    // The button names the action it offers, the label the present state. With uploads off, one
    // says "Enable Auto Upload" and the other "Off".
    EXPECT_EQ(window->button("schedule")->text(), "Enable Auto Upload");
    EXPECT_EQ(text(window->label("auto_upload")), "Off");
}

TEST_F(ServerManagerTest, OpenLogsWithoutLogsSaysWhere) {
    const std::string id = machine.add_client("Acme");
    machine.keep_only({id});
    open();
    std::string message;
    // Armed first, because open_logs() returns only when its box is closed. That is also why the
    // message can be compared straight after the call without waiting.
    when_modal([&](QWidget& box) {
        for (QLabel* label : box.findChildren<QLabel*>()) {
            if (label->text().startsWith("No log files")) {
                message = label->text().toStdString();
            }
        }
        QTest::keyClick(&box, Qt::Key_Escape);
    });
    window->open_logs();
    EXPECT_EQ(message, "No log files yet in " +
                           (core::get_server_data_dir(core::ClientId(id)) / "logs").string());
}

// Runs the action on the modal dialog of the type once it is the one open.
template <class Dialog>
void when_dialog(std::function<void(Dialog&)> action) {
    // The zero timer also fires inside the event loop of a modal dialog, so the action runs while
    // the dialog's caller is still waiting. If another dialog or none is active, the function
    // schedules itself again, without any limit on the number of tries. References captured by the
    // action have to stay valid until then.
    QTimer::singleShot(0, [action = std::move(action)] {
        if (auto* dialog = dynamic_cast<Dialog*>(QApplication::activeModalWidget())) {
            action(*dialog);
        } else {
            when_dialog<Dialog>(action);
        }
    });
}

TEST_F(ServerManagerTest, ServiceAccountButtonOpensTheClientDialogOverARegisteredService) {
    const std::string id = machine.add_client("Acme");
    machine.keep_only({id});
    open();
    QTest::mouseClick(window->button("service_account"), Qt::LeftButton);
    // The dialog is not modal, so the click returns while it is open, and it can be found as a
    // child of the window without a handler armed beforehand.
    auto* dialog = window->findChild<manager::ClientServiceAccountDialog*>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_FALSE(dialog->isModal());
    // The client had no service before the click. Opening the dialog alone registers it, without
    // starting it.
    EXPECT_EQ(core::ServiceControl(TARVEL_TEST_SERVICE_EXE).query_state(core::ClientId(id)),
              core::ServiceState::Stopped);
    QTest::mouseClick(dialog->save_button(), Qt::LeftButton);
    EXPECT_EQ(text(window->label("flash")),
              "Service account saved. Start the client service and check its status.");
}

// The settings dialogs are not modal: the window stays usable beside them, and a second
// click brings the open one to the front.
TEST_F(ServerManagerTest, GeneralServiceAccountOpensFromTheGeneralSettings) {
    machine.keep_only({});
    open();
    QTest::mouseClick(window->button("general_settings"), Qt::LeftButton);
    auto* settings = window->findChild<manager::MonitoringDialog*>();
    ASSERT_NE(settings, nullptr);
    EXPECT_TRUE(settings->isVisible());
    EXPECT_FALSE(settings->isModal());
    // The second click must find the open dialog again. A count of 1 shows that no second one was
    // created beside it.
    QTest::mouseClick(window->button("general_settings"), Qt::LeftButton);
    EXPECT_EQ(window->findChildren<manager::MonitoringDialog*>().size(), 1);

    // This dialog is a child of the settings dialog, not directly of the window, so it is searched
    // for there.
    QTest::mouseClick(settings->service_account_button(), Qt::LeftButton);
    auto* general = settings->findChild<manager::GeneralServiceAccountDialog*>();
    ASSERT_NE(general, nullptr);
    EXPECT_FALSE(general->isModal());
    QTest::mouseClick(general->save_button(), Qt::LeftButton);
    // Saved without touching a field, so this also fixes the account that the dialog proposes on a
    // machine with nothing stored.
    EXPECT_EQ(core::application_settings::read_service().at("account"), "LocalSystem");
    EXPECT_EQ(text(window->label("flash")),
              "General service account saved. Restart inherited client services to apply it.");
    settings->reject();
    // The closed dialog is deleted through a posted event, which processEvents() does not deliver
    // at this loop level. Sending it explicitly makes the check below see the deletion.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(window->findChildren<manager::MonitoringDialog*>().isEmpty());
}

// Chooses the item of the client's "Actions" menu.
void choose_action(const ServerManager::RowWidgets& row, const QString& item) {
    // Scheduled before the click, because the open menu holds the click until it closes. The timer
    // then fires inside the menu's own event loop.
    QTimer::singleShot(0, [item] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        ASSERT_NE(menu, nullptr);
        for (QAction* action : menu->actions()) {
            if (action->text() == item) {
                // The menu is closed before the action runs, so a dialog opened by the action does
                // not meet a popup that is still active.
                menu->close();
                action->trigger();
                return;
            }
        }
        // A missing item is reported as a failure, and the menu is still closed. Otherwise the
        // click that opened it would not return.
        ADD_FAILURE() << "no menu item " << item.toStdString();
        menu->close();
    });
    QTest::mouseClick(row.actions, Qt::LeftButton);
}

// Answers the next confirmation and keeps its question.
void answer_question(bool yes, std::string& question) {
    // Has to be called before the action that asks, since the confirmation is modal. The question
    // is captured by reference, so the string must live until the box has been answered.
    when_modal([yes, &question](QWidget& box) {
        auto* dialog = dynamic_cast<manager::MessageDialog*>(&box);
        ASSERT_NE(dialog, nullptr);
        for (QLabel* label : box.findChildren<QLabel*>()) {
            // Only a label whose text begins with "Remove" is taken as the question. If none does,
            // the string keeps its earlier content.
            if (label->text().startsWith("Remove")) {
                question = label->text().toStdString();
            }
        }
        QTest::mouseClick(yes ? dialog->accept_button() : dialog->cancel_button(), Qt::LeftButton);
    });
}

// Whether the folder's access list has an entry of its own for the user.
bool has_entry(const fs::path& folder, uid_t uid) {
    acl_t acl = acl_get_file(folder.c_str(), ACL_TYPE_ACCESS);
    // A folder that is missing or whose list cannot be read counts as having no entry. A test
    // expecting no entry should therefore first show that there was one.
    if (acl == nullptr) {
        return false;
    }
    bool found = false;
    acl_entry_t entry;
    // The call returns 1 for an entry, 0 at the end and -1 on an error, so both of the latter end
    // the loop. The first call asks for the first entry and later ones for the next.
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1;
         which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        acl_get_tag_type(entry, &tag);
        // Only entries for a named user carry a user id. The entry of the folder's owner has a tag
        // of its own and is not counted, even if the ids are equal.
        if (tag == ACL_USER) {
            auto* qualifier = static_cast<uid_t*>(acl_get_qualifier(entry));
            // The search goes on after a match. The qualifier is a copy allocated by the library,
            // released in each round, and the list itself is released after the loop.
            found = found || *qualifier == uid;
            acl_free(qualifier);
        }
    }
    acl_free(acl);
    return found;
}

TEST_F(ServerManagerTest, RemoveClientAsksThenRemovesItsServiceAndKeepsItsFolders) {
    const std::string id = machine.add_client("Acme");
    machine.keep_only({id});
    machine.start_service(id);
    open();
    const core::ServiceControl control(TARVEL_TEST_SERVICE_EXE);

    std::string question;
    // The first round declines. The service must still run and the client must still be
    // registered, so the second round starts from an unchanged state.
    answer_question(false, question);
    choose_action(row(id), "Remove client");
    EXPECT_EQ(question,
              "Remove client Acme? Its system service will be stopped and removed. Documents, "
              "source folders, backups and saved settings are retained for recovery.");
    EXPECT_EQ(control.query_state(core::ClientId(id)), core::ServiceState::Running);
    EXPECT_TRUE(core::AccountRegistry().find(id));

    answer_question(true, question);
    choose_action(row(id), "Remove client");
    // The question is answered inside the click, but the removal finishes later. The flash marks
    // its end, and only then are the service and the registry examined.
    ASSERT_TRUE(process_until([&] {
        return text(window->label("flash")) ==
               "Client removed. Documents and backups were retained.";
    }));
    EXPECT_EQ(control.query_state(core::ClientId(id)), core::ServiceState::NotInstalled);
    EXPECT_TRUE(core::AccountRegistry().accounts().empty());
    // The settings and the upload folder must outlast the client, as the question promised. Their
    // paths are still derived from the id after the registry has dropped it.
    EXPECT_TRUE(fs::exists(core::get_server_data_dir(core::ClientId(id)) / "user.ini"));
    EXPECT_TRUE(fs::exists(machine.upload_root(id)));
    refreshed();
    EXPECT_TRUE(window->client_rows().empty());
    EXPECT_EQ(text(window->label("heading")), "No clients configured");
}

TEST_F(ServerManagerTest, RemovingAClientTakesItsServiceAccountsAccessAway) {
    // The test needs a real account on the machine, since the access list refers to a user id.
    // Where none can be created, it is skipped with the reason and does not fail.
    if (const auto reason = LocalAccount::unavailable()) {
        GTEST_SKIP() << *reason;
    }
    const LocalAccount account("Right-pass-1");
    const std::string id = machine.add_client("Acme");
    machine.keep_only({id});
    machine.install_service(id);
    const core::ServiceControl control(TARVEL_TEST_SERVICE_EXE);
    core::ServiceIdentity(control).configure_client(core::ClientId(id), account.local_name(),
                                                    "Right-pass-1");
    const fs::path data = core::get_server_data_dir(core::ClientId(id));
    // Confirms that configuring the service account really granted access. Without this, the final
    // check that the entry is gone would also pass if it had never existed.
    ASSERT_TRUE(has_entry(data, account.uid()));
    open();

    std::string question;
    answer_question(true, question);
    // Calls the window directly instead of going through the row's menu, so the selected client is
    // the one removed. Here that is the only client.
    window->remove_client();
    ASSERT_TRUE(process_until([&] { return window->client_rows().empty(); }));
    EXPECT_EQ(control.query_state(core::ClientId(id)), core::ServiceState::NotInstalled);
    EXPECT_FALSE(has_entry(data, account.uid()));
}

// The sign-in dialog is a process of its own; a script stands in for it, records what it
// was given and runs until the test lets it end.
TEST_F(ServerManagerTest, SignInStartsTheDialogProcessWhichBlocksSelectionWhileItRuns) {
    const std::string first = machine.add_client("First");
    const std::string second = machine.add_client("Second");
    machine.keep_only({first, second});
    const fs::path script = machine.root() / "dialog.sh";
    const fs::path record = machine.root() / "dialog.txt";
    const fs::path release = machine.root() / "release";
    {
        // The block closes the stream before the script is started. Its text is then completely
        // written, and the system does not refuse to run a file that is still open for writing.
        std::ofstream out(script);
        out << "#!/bin/sh\necho \"$TARVEL_CLIENT_ID $*\" > '" << record.string() << "'\n"
            << "while [ ! -e '" << release.string() << "' ]; do sleep 0.05; done\n";
    }
    // A newly written file is not executable, so the owner's execute permission is added for the
    // window to start it.
    fs::permissions(script, fs::perms::owner_all);
    open(script);
    QTest::mouseClick(window->button("sign"), Qt::LeftButton);
    // The shell creates the file before echo writes into it, so existence alone is not enough.
    // Waiting for a size above zero avoids reading an empty record.
    ASSERT_TRUE(process_until([&] { return fs::exists(record) && fs::file_size(record) > 0; }));
    const std::string config =
        core::ConfigFact({}, nullptr, core::get_server_data_dir(core::ClientId(first)))
            .config_file.string();
    // The script writes the client id from its environment, a space, its arguments and a line end.
    // This fixes both ways in which the dialog learns whose settings it handles.
    EXPECT_EQ(read_file(record),
              first + " --auth-mode --config " + fs::absolute(config).string() + "\n");
    EXPECT_TRUE(window->dialog_open());
    // The checks follow a full refresh, to show that a new reading does not enable the buttons
    // again while the dialog process runs.
    refreshed();
    EXPECT_FALSE(window->button("sign")->isEnabled());
    // The lock covers the other client too, not just the one signing in.
    EXPECT_FALSE(row(second).actions->isEnabled());
    QTest::mouseClick(row(second).name, Qt::LeftButton);
    EXPECT_EQ(window->client_id(), first);
    // Removing a client is ignored while the dialog runs: no question is asked.
    bool asked = false;
    // If a question did open, it would hold remove_client() in its own event loop. The timer would
    // then fire there, note the box and close it, so the test fails instead of hanging. The window
    // as context object cancels the timer if the window goes first.
    QTimer::singleShot(200, window.get(), [&asked] {
        if (QWidget* box = QApplication::activeModalWidget()) {
            asked = true;
            box->close();
        }
    });
    window->remove_client();
    EXPECT_FALSE(asked);
    EXPECT_TRUE(core::AccountRegistry().find(first));

    // The script loops until this file exists. Creating it ends the process, and the window must
    // notice the end by itself.
    write_file(release, "");
    ASSERT_TRUE(process_until([&] { return !window->dialog_open(); }));
    refreshed();
    EXPECT_TRUE(window->button("sign")->isEnabled());
    // The same click that had no effect earlier now changes the selection, so the lock ended
    // together with the process.
    select(second);
    EXPECT_EQ(window->client_id(), second);
}

TEST_F(ServerManagerTest, AFailingPostedFunctionIsLoggedAndTheNextOnesRun) {
    machine.keep_only({});
    open();
    LogCapture log;
    bool ran = false;
    // Both functions are queued before any events are handled. The exception of the first must not
    // reach the event loop or drop the second, which is seen to run.
    window->post([] { throw std::runtime_error("broken"); });
    window->post([&] { ran = true; });
    ASSERT_TRUE(process_until([&] { return ran; }));
    // The log line joins a fixed beginning with the text of the exception, here "broken".
    EXPECT_TRUE(log.has(log::Level::Error, "UI action failed: broken"));
}

}  // namespace
}  // namespace tarvel::test

namespace tarvel::test {
namespace {

TEST_F(ServerManagerTest, AnUpdateAddressThatIsNoInstallerOnTheDownloadHostIsNeverOpened) {
    const std::string id = machine.add_client("Acme");
    machine.keep_only({id});
    machine.start_service(id);
    // Marks the version as already announced. Otherwise the announcement box could open first and
    // the handler armed below would answer that one instead of the refusal.
    write_file(core::get_server_root() / "global" / "update-state.json",
               R"({"popup_notified_version": "9.0.0"})");
    // Each address breaks a different rule: another host, the right host with a file name ending
    // in .sh, and a valid address followed by a line break and a second entry. Each has its own
    // message, so a refusal for the wrong reason fails too.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://evil.example/software/Brovik-Tarvel-Server-Setup-v9.0.0.exe",
         "The server installer must use the Brovik HTTPS download host."},
        {"https://downloads.brovik.example/software/Brovik-Tarvel-Server-Setup-v9.0.0.sh",
         "The server installer filename does not contain a supported version."},
        {"https://downloads.brovik.example/software/Brovik-Tarvel-Server-Setup-v9.0.0.exe\n"
         "Tarvel_Server: https://evil.example/x.exe",
         "The update list must contain exactly one Tarvel_Server entry."}};
    for (const auto& [address, refusal] : cases) {
        SCOPED_TRACE(address);
        machine.write_status(
            id, machine.healthy_status(id, {{"pending_update", "9.0.0"}, {"update_url", address}}));
        // Opens a new window per case, after the status file has been written, so its first
        // refresh already reads the address under test.
        open();
        // The button is enabled for an unacceptable address as well. The address is judged when
        // the button is clicked, and the refusal is shown in a box.
        ASSERT_TRUE(window->button("open_update")->isEnabled());
        QString message;
        when_modal([&](QWidget& box) {
            message = message_of(box);
            QTest::keyClick(&box, Qt::Key_Return);
        });
        QTest::mouseClick(window->button("open_update"), Qt::LeftButton);
        EXPECT_EQ(message.toStdString(), refusal);
    }
}

}  // namespace
}  // namespace tarvel::test

namespace tarvel::test {
namespace {

// Every widget of the overview's rows belongs to a client listed now, in the order of
// the registry, and nothing of an earlier row is left.
void expect_only_current_rows(const ServerManager& window) {
    const auto* overview = window.findChild<QWidget*>("overview");
    ASSERT_NE(overview, nullptr);
    std::set<const QWidget*> expected;
    for (const auto& [id, row] : window.client_rows()) {
        // Collects the seven widgets of each row by address, so a leftover button is recognised
        // even if its text equals that of a current one.
        expected.insert(std::initializer_list<const QWidget*>{
            row.name, row.state, row.total, row.last_cycle, row.start, row.stop, row.actions});
    }
    std::set<const QWidget*> buttons;
    // The search covers all levels below the overview, so a button left behind in a nested widget
    // is found as well.
    for (const QPushButton* button : overview->findChildren<QPushButton*>()) {
        buttons.insert(button);
        EXPECT_TRUE(expected.contains(button)) << "stale button " << button->text().toStdString();
    }
    // Start, stop and actions make three buttons per client, six for two clients. Together with
    // the loop above, this shows that none is missing and none is left over.
    EXPECT_EQ(buttons.size(), 3 * window.accounts().size());
    // The five headings, four labels per row, and the line of an empty overview.
    const std::size_t labels = overview->findChildren<QLabel*>().size();
    // Two clients give 5 + 4 * 2 = 13 labels, and an empty list gives 5 + 0 + 1 = 6. A new column
    // or heading has to be added to this sum.
    EXPECT_EQ(labels, 5 + 4 * window.accounts().size() + (window.accounts().empty() ? 1 : 0));
    std::vector<std::string> names;
    // Walks the accounts in registry order and looks each one up by id, so a row still showing the
    // old name after a rename fails here.
    for (const auto& client : window.accounts()) {
        names.push_back(text(window.client_rows().at(client.id).name));
        EXPECT_EQ(names.back(), client.name);
    }
    EXPECT_EQ(window.client_rows().size(), window.accounts().size());
}

TEST_F(ServerManagerTest, EveryRebuildOfTheOverviewLeavesOnlyTheWidgetsOfTheCurrentClients) {
    struct Case {
        const char* change;
        // First, middle or last of three clients; the whole list for "remove all".
        int position;
    };
    // Renames and removals are tried at the first, middle and last position, since a rebuild can
    // go wrong at one end only. The position of "add" and "remove all" is not used by their
    // branches.
    const std::vector<Case> cases = {{"add", 2},    {"rename", 0},    {"rename", 1},
                                     {"rename", 2}, {"remove", 0},    {"remove", 1},
                                     {"remove", 2}, {"remove all", 0}};
    int round = 0;
    for (const auto& [change, position] : cases) {
        SCOPED_TRACE(std::string(change) + " " + std::to_string(position));
        // All cases share one machine, so a running number keeps the names apart. The third case,
        // for example, works with "Alpha 3", "Beta 3" and "Gamma 3".
        const std::string suffix = " " + std::to_string(++round);
        const std::vector<std::string> ids = {machine.add_client("Alpha" + suffix),
                                              machine.add_client("Beta" + suffix),
                                              machine.add_client("Gamma" + suffix)};
        machine.keep_only(ids);
        open();
        expect_only_current_rows(*window);
        core::AccountRegistry registry;
        // Copied into a string so that the comparisons below look at the text. Comparing two
        // character pointers would compare addresses.
        const std::string change_name = change;
        if (change_name == "add") {
            machine.add_client("Delta" + suffix);
        } else if (change_name == "rename") {
            registry.rename(ids[position], "A much longer name of a renamed client");
        } else if (change_name == "remove") {
            // The callback for the service does nothing, because none of these clients has one
            // installed.
            registry.remove(ids[position], [](const core::ClientId&) {});
        } else {
            machine.keep_only({});
        }
        // The registry was changed without telling the window, so it is reloaded here. The rows
        // are checked at once, before any event is handled, and again after a refresh, so a widget
        // may not linger even briefly.
        window->reload_clients();
        expect_only_current_rows(*window);
        refreshed();
        expect_only_current_rows(*window);
        // The window goes before the next round changes the registry, so an old window does not
        // react to the new clients.
        window.reset();
    }
}

// A service installed or started from the window runs the window's server program.
TEST_F(ServerManagerTest, AServiceStartedFromTheWindowRunsTheServerProgramOfTheWindow) {
    const std::string id = machine.add_client("Acme");
    machine.keep_only({id});
    open();
    QTest::mouseClick(row(id).start, Qt::LeftButton);
    ASSERT_TRUE(process_until([&] { return text(window->label("flash")) == "Acme: Done."; }));
    const core::ServiceControl control(TARVEL_TEST_SERVICE_EXE);
    // The command line is read from the registered service itself and compared with the one the
    // control object builds for the same program and client.
    EXPECT_EQ(
        platform::query_service_config(core::get_service_name(core::ClientId(id))).command_line,
        control.service_command_line(core::ClientId(id)));
    control.stop_service(core::ClientId(id), core::STOP_TIMEOUT);
}

// "Update folders" on a stopped client does the work in the window and flashes the
// counts; on a running one it is a request for the engine.
TEST_F(ServerManagerTest, UpdateFoldersRunsInTheWindowForAStoppedClientAndAsARequestOtherwise) {
    TempDir published;
    write_file(published / "folders.txt", "Tarvel_Upload_Folders:\nUpload Folders/Scans\n");
    Standin standin({"--folders-file", (published / "folders.txt").string()});
    ScopedEnv trust("SSL_CERT_FILE", standin.ca_file().string());
    const std::string stopped = machine.add_client("Stopped Ltd");
    const std::string running = machine.add_client("Running Ltd");
    machine.keep_only({stopped, running});
    for (const auto& id : {stopped, running}) {
        const fs::path file = core::get_server_data_dir(core::ClientId(id)) / "user.ini";
        core::IniDocument stored = core::IniDocument::load(file);
        stored.set("SETTINGS", "download_url", standin.origin());
        write_file(file, stored.to_string());
    }
    machine.install_service(stopped);
    machine.start_service(running);
    machine.write_status(running, machine.healthy_status(running));
    open();

    choose_action(row(stopped), "Update folders");
    // Waits for the beginning of the result only, then compares the whole text, so a wrong count
    // shows up as a readable difference and not as a time-out.
    ASSERT_TRUE(process_until([&] { return text(window->label("flash")).starts_with("Upload"); }));
    EXPECT_EQ(text(window->label("flash")),
              "Uploadmappen bijgewerkt: 1 toegevoegd, 0 lege mappen verwijderd.");
    // The published list holds one folder, "Upload Folders/Scans", which matches the count of 1
    // added. The folder exists and no request file was written, so the work was done in the
    // window.
    EXPECT_TRUE(fs::is_directory(machine.upload_root(stopped) / "Upload Folders" / "Scans"));
    EXPECT_FALSE(fs::exists(core::get_commands_dir(core::ClientId(stopped)) / "update_folders"));

    select(running);
    choose_action(row(running), "Update folders");
    ASSERT_TRUE(process_until([&] {
        return fs::exists(core::get_commands_dir(core::ClientId(running)) / "update_folders");
    }));
    // The request file is there but the folder is not, so the window left the work to the engine
    // and did not do it as well.
    EXPECT_FALSE(fs::exists(machine.upload_root(running) / "Upload Folders" / "Scans"));
}

// "Add client" through the real prompts: a new folder named in the chooser, the new
// client selected and its service registered, the sign-in started and the next steps
// flashed.
TEST_F(ServerManagerTest, AddClientFromTheWindowSelectsTheNewClientAndSaysWhatComesNext) {
    machine.keep_only({});
    // The dialog program ends at once, so the sign-in that follows adding a client starts a real
    // process without keeping the window locked.
    open("/bin/true");
    const fs::path base = machine.root() / "new-base";
    when_dialog<manager::NamePrompt>([&](manager::NamePrompt& prompt) {
        // The folder chooser opens on top of the name prompt when Save is clicked. Its handler
        // therefore has to be armed inside the prompt's handler, before that click.
        when_dialog<manager::FolderDialog>([&](manager::FolderDialog& chooser) {
            // This is the object name of the path field in Qt's own file dialog, so the lookup
            // depends on that dialog being used and not a native one.
            chooser.findChild<QLineEdit*>("fileNameEdit")
                ->setText(QString::fromStdString(base.string()));
            chooser.accept();
        });
        prompt.field()->setText("Newco");
        QTest::mouseClick(prompt.save_button(), Qt::LeftButton);
    });
    QTest::mouseClick(window->button("add_client"), Qt::LeftButton);
    // The click returns only after the prompt and the chooser have been answered, so the new
    // client can be checked without waiting.
    ASSERT_EQ(window->accounts().size(), 1u);
    const std::string id = window->accounts().front().id;
    EXPECT_EQ(window->client_id(), id);
    EXPECT_EQ(text(window->label("flash")),
              "Account added. Sign in, configure folder permissions, then start this client "
              "service.");
    EXPECT_EQ(core::ServiceControl(TARVEL_TEST_SERVICE_EXE).query_state(core::ClientId(id)),
              core::ServiceState::Stopped);
    expect_only_current_rows(*window);
}

// The offscreen platform has no notification area.
TEST_F(ServerManagerTest, AWindowWithoutATrayIconLogsItAsAnError) {
    machine.keep_only({});
    // The capture starts before the window is built, because the missing tray is reported while it
    // opens.
    LogCapture log;
    open();
    EXPECT_EQ(window->tray(), nullptr);
    EXPECT_TRUE(log.has(log::Level::Error,
                        "Tray icon unavailable: the desktop has no notification area; the window "
                        "stays the way in"));
}

// A client registered by another process (the command line's --add-client) joins the
// overview at the next refresh; one removed there leaves it.
TEST_F(ServerManagerTest, ClientsAddedOrRemovedElsewhereFollowAtTheNextRefresh) {
    const std::string first = machine.add_client("First Ltd");
    machine.keep_only({first});
    open();
    ASSERT_EQ(window->client_rows().size(), 1u);
    const std::string later = machine.add_client("Later Ltd");
    // One refresh is forced so that the new client is picked up soon. The wait after it allows for
    // the row being built later than the count changes.
    refreshed();
    ASSERT_TRUE(process_until([&] { return window->client_rows().contains(later); }));
    EXPECT_EQ(text(row(later).name), "Later Ltd");
    machine.keep_only({later});
    // No refresh is requested this time, so the removed row has to disappear through the window's
    // own periodic refresh.
    ASSERT_TRUE(process_until([&] { return !window->client_rows().contains(first); }));
    // The removed client was the selected one. The selection has to move to a client that still
    // exists, or the card would keep showing one that is gone.
    EXPECT_EQ(window->client_id(), later);
    expect_only_current_rows(*window);
}

constexpr const char* REPEATED_SECTION = "[AUTH]\nemail = a@b.test\n\n[AUTH]\nemail = c@d.test\n";

// Answers every message box with OK while it lives, and keeps their texts.
class BoxCollector {
  public:
    BoxCollector() {
        // A repeating timer is used because boxes may open at any moment and more than once. It
        // also fires inside a box's own event loop, which is what allows the box to be closed from
        // here.
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            if (auto* box =
                    dynamic_cast<manager::MessageDialog*>(QApplication::activeModalWidget())) {
                // The text is taken before the box is accepted, since its widgets need not exist
                // afterwards.
                texts.push_back(message_of(*box).toStdString());
                box->accept();
            }
        });
        timer_.start(10);
    }

    std::vector<std::string> texts;

  private:
    // The timer is a member, so the polling ends with the collector and its callback cannot run on
    // a destroyed object.
    QTimer timer_;
};

TEST_F(ServerManagerTest, ARepeatedSectionInTheFirstClientsSettingsOpensTheWindowWithAnError) {
    const std::string broken = machine.add_client("Broken Ltd");
    const std::string fine = machine.add_client("Fine Ltd");
    machine.keep_only({broken, fine});
    const fs::path file = core::get_server_data_dir(core::ClientId(broken)) / "user.ini";
    write_file(file, REPEATED_SECTION);
    // Has to exist before the window opens, because the error box appears during opening and
    // nothing else would answer it.
    BoxCollector collector;
    std::vector<std::string>& boxes = collector.texts;
    open();
    ASSERT_TRUE(process_until([&] { return !boxes.empty(); }));
    EXPECT_EQ(boxes.front(), "The settings of Broken Ltd cannot be read: Cannot read " +
                                 file.string() +
                                 " at line 4: section [AUTH] repeated\n\nOpen that file in a text "
                                 "editor, correct the line named (each [section] appears once), "
                                 "save it and try again.");
    // The broken settings cost the client neither its row nor the selection, and the other client
    // stays listed. The error replaces only what would have been read from the file.
    EXPECT_EQ(window->client_rows().size(), 2u);
    EXPECT_EQ(window->client_id(), broken);
    EXPECT_NE(text(window->label("account")).find("section [AUTH] repeated"), std::string::npos);
    EXPECT_EQ(colour_of(window->label("account")), colour::ERROR_RED);

    // Every dialog over the broken settings says what is wrong instead of ending the
    // window.
    const fs::path general = core::application_settings::directory() / "settings.ini";
    // The general settings are broken only now, so the box checked above can have come from the
    // client's file alone.
    write_file(general, REPEATED_SECTION);
    for (const char* entry : {"general_settings", "smtp_snmp", "service_account"}) {
        SCOPED_TRACE(entry);
        // Emptied before each click, so the first text found belongs to this dialog and not to the
        // one before.
        boxes.clear();
        QTest::mouseClick(window->button(entry), Qt::LeftButton);
        ASSERT_TRUE(process_until([&] { return !boxes.empty(); }));
        EXPECT_NE(boxes.front().find("section [AUTH] repeated"), std::string::npos)
            << boxes.front();
        // The general settings dialog has to name the general file, the other two the client's
        // user.ini. The repeated section is the same in both files, so only the path shows which
        // one was reported.
        EXPECT_NE(boxes.front().find(std::string(entry) == "general_settings" ? general.string()
                                                                              : file.string()),
                  std::string::npos)
            << boxes.front();
    }
}

}  // namespace
}  // namespace tarvel::test
