// The window on a real X display (run under xvfb-run) over a real client service under
// the supervisor and the reference backend: the administrator selects the client,
// presses Start Upload, the documents reach the backend and the card shows the result.
// Also the tray icon on a display with a notification area (trayer).
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTest>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/clients/service_control.hpp"
#include "core/runtime/config.hpp"
#include "core/runtime/edition.hpp"
#include "manager/application.hpp"
#include "manager/manager_tray.hpp"
#include "manager/server_manager.hpp"
#include "support/child_process.hpp"
#include "support/manager_machine.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives a ServerManager window with simulated mouse clicks against separate processes. The upload
// test prepares everything on disk first (backend, clients, settings, documents), installs the
// service, and only then opens the window. Results arrive asynchronously through the window's
// periodic refresh, so process_until keeps the event loop turning until a label or counter shows
// them. The tray test needs its notification area running before the window is built. The token
// below is given to both the backend and the client's settings, so the two sides agree.
constexpr const char* TOKEN = "manager-e2e-token-0123456789";

// Tests the condition before the clock, so one that already holds returns true without handling an
// event. The loop is needed because refreshes and repaints happen only while this thread processes
// events; a plain sleep would freeze the window. The limit is checked between passes, so a slow
// pass can overrun it.
bool process_until(const std::function<bool()>& condition, int limit_ms) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > limit_ms) {
            return false;
        }
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

TEST(ManagerE2E, StartUploadFromTheWindowSendsTheDocumentsAndTheCardShowsTheCycle) {
    // A fatal check placed first, so that on another platform nothing is created or installed.
    ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "run under xvfb-run";
    ManagerMachine machine;
    Standin standin{{"--token", TOKEN}};
    // Set before the service is installed, because the backend presents a certificate from its own
    // CA.
    ScopedEnv cert_file{"SSL_CERT_FILE", standin.ca_file().string()};
    ScopedEnv cert_dir{"SSL_CERT_DIR", std::nullopt};
    // The tested client is added second, so its row has to be clicked rather than merely being the
    // first in the list.
    const std::string other = machine.add_client("Other Ltd");
    const std::string id = machine.add_client("Acme Ltd");
    machine.keep_only({other, id});
    const fs::path base = machine.upload_root(id);
    // The backend's addresses are template values, which a merge-save never writes.
    write_file(core::get_server_data_dir(id) / "user.ini",
               "[DIRECTORIES]\nbase_dir = " + base.string() +
                   "\n\n[SETTINGS]\nupload_url = " + standin.base_url() +
                   "\ndownload_url = " + standin.origin() + "\nallowed_extensions = pdf\n");
    {
        // Saved after user.ini has been written by hand, so the credentials join the addresses
        // already there. The block ends the settings object before the service starts.
        core::ConfigFact settings({}, nullptr, core::get_server_data_dir(id));
        settings.set("AUTH", "oauth_token", TOKEN);
        settings.set("AUTH", "email", "it@acme.example");
        settings.save_config();
    }
    // The last folder name matters: files from Docs are looked for under Docs in the backend's
    // archive below.
    const fs::path source = base / "FTPS" / "Out" / "Docs";
    fs::create_directories(source);
    for (const char* name : {"invoice-1.pdf", "invoice-2.pdf", "invoice-3.pdf"}) {
        write_file(source / name, std::string("content of ") + name);
    }
    const core::ServiceControl control(TARVEL_SERVER_EXE);
    // Installs and starts the service in one call. Nothing waits for it here; the first
    // process_until below does.
    control.install(true, id);

    manager::ServerManager window(false, {TARVEL_SERVER_EXE, TARVEL_MANAGER_EXE});
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QTest::mouseClick(window.client_rows().at(id).name, Qt::LeftButton);
    ASSERT_EQ(window.client_id(), id);
    QPushButton* upload = window.button("start_upload");
    // Enabled once a refresh found the engine answering with a valid token.
    const int seen = window.refresh_count();
    // Demanding a higher refresh count than at selection keeps the labels of an earlier refresh
    // from satisfying the wait. The state label is printed on a timeout to show where the service
    // got stuck.
    ASSERT_TRUE(process_until(
        [&] {
            return window.refresh_count() > seen && upload->isEnabled() &&
                   window.label("state")->text() == "Running";
        },
        60000))
        << window.label("state")->text().toStdString();
    EXPECT_EQ(window.label("state")->text(), "Running");
    EXPECT_EQ(window.label("account")->text(), "Signed in as it@acme.example");
    QTest::mouseClick(upload, Qt::LeftButton);
    // Checked without processing events in between, so the click handler itself must set this
    // text.
    EXPECT_EQ(window.label("flash")->text(),
              "Upload started. Results appear here when it finishes.");

    // The exact text is awaited: three source files give "3 uploaded, 0 failed", while a cycle
    // with one failure would run into the 90 second limit and print what the card said.
    ASSERT_TRUE(process_until(
        [&] { return window.label("last_result")->text() == "3 uploaded, 0 failed"; }, 90000))
        << window.label("last_result")->text().toStdString();
    for (const char* name : {"invoice-1.pdf", "invoice-2.pdf", "invoice-3.pdf"}) {
        EXPECT_TRUE(fs::exists(standin.archive_dir() / "Docs" / name)) << name;
    }
    EXPECT_EQ(window.label("failed_files")->text(), "0");
    // The row's total gets a wait of its own, as it need not change together with the card. The
    // row is looked up again on each poll instead of being held across refreshes.
    ASSERT_TRUE(
        process_until([&] { return window.client_rows().at(id).total->text() == "3"; }, 10000));
    // This service was installed directly, not through ManagerMachine, whose destructor stops only
    // the services it recorded itself.
    control.remove(id);
}

// trayer gives the virtual display a notification area.
TEST(ManagerE2E, TheTrayIconTakesTheWindowWhenItIsClosed) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "run under xvfb-run";
    // execlp returns only when it fails, for example when trayer is not installed. The child then
    // ends with 127, the shell's code for a command not found, and the wait below times out.
    ChildProcess trayer([] {
        ::execlp("trayer", "trayer", "--edge", "top", "--height", "24",
                 static_cast<char*>(nullptr));
        return 127;
    });
    ASSERT_TRUE(process_until([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 20000));
    ManagerMachine machine;
    const std::string id = machine.add_client("Acme Ltd");
    machine.keep_only({id});
    manager::ServerManager window(false, {TARVEL_TEST_SERVICE_EXE, TARVEL_MANAGER_EXE});
    ASSERT_NE(window.tray(), nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_TRUE(process_until([&] { return window.refresh_count() > 0; }, 20000));
    // The client was added without a service, a sign-in or a status file, which is the situation
    // this image stands for.
    EXPECT_EQ(window.tray()->image_key(), "attention");
    EXPECT_TRUE(window.tray()->tooltip().startsWith("Tarvel Server\n"));
    // Closing must only hide the window: the object stays alive, and show_window brings the same
    // one back.
    window.close();
    EXPECT_FALSE(window.isVisible());
    window.show_window();
    EXPECT_TRUE(window.isVisible());
    trayer.kill_hard();
}

}  // namespace
}  // namespace tarvel::test

// GoogleTest goes first because it strips its own flags from argv before the rest is handed to the
// application. The application object must exist before any widget and is held until all tests
// have run.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    tarvel::manager::set_process_arguments(argc, argv);
    const auto app = tarvel::manager::make_application();
    return RUN_ALL_TESTS();
}
