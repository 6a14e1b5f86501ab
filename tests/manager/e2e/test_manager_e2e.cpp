// The window on a real X display (run under xvfb-run) over a real client service under
// the supervisor and the reference backend: the administrator selects the client,
// presses Start Upload, the documents reach the backend and the card shows the result.
// Also the tray icon on a display with a notification area (trayer).
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTest>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/clients/service_control.hpp"
#include "core/runtime/config.hpp"
#include "core/runtime/edition.hpp"
#include "manager/application.hpp"
#include "manager/manager_tray.hpp"
#include "manager/server_manager.hpp"
#include "support/child_process.hpp"
#include "support/colour_contrast.hpp"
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
    ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "run under xvfb-run";
    ManagerMachine machine;
    Standin standin{{"--token", TOKEN}};
    ScopedEnv cert_file{"SSL_CERT_FILE", standin.ca_file().string()};
    ScopedEnv cert_dir{"SSL_CERT_DIR", std::nullopt};
    const std::string other = machine.add_client("Other Ltd");
    const std::string id = machine.add_client("Acme Ltd");
    machine.keep_only({other, id});
    const fs::path base = machine.upload_root(id);
    // The backend's addresses are template values, which a merge-save never writes.
    write_file(core::get_server_data_dir(core::ClientId(id)) / "user.ini",
               "[DIRECTORIES]\nbase_dir = " + base.string() +
                   "\n\n[SETTINGS]\nupload_url = " + standin.base_url() +
                   "\ndownload_url = " + standin.origin() + "\nallowed_extensions = pdf\n");
    {
        core::ConfigFact settings({}, nullptr, core::get_server_data_dir(core::ClientId(id)));
        settings.set("AUTH", "oauth_token", TOKEN);
        settings.set("AUTH", "email", "it@acme.example");
        settings.save_config();
    }
    const fs::path source = base / "FTPS" / "Out" / "Docs";
    fs::create_directories(source);
    for (const char* name : {"invoice-1.pdf", "invoice-2.pdf", "invoice-3.pdf"}) {
        write_file(source / name, std::string("content of ") + name);
    }
    const core::ServiceControl control(TARVEL_SERVER_EXE);
    control.install(core::ClientId(id));

    manager::ServerManager window(false, {TARVEL_SERVER_EXE, TARVEL_MANAGER_EXE});
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QTest::mouseClick(window.client_rows().at(id).name, Qt::LeftButton);
    ASSERT_EQ(window.client_id(), id);
    QPushButton* upload = window.button("start_upload");
    // Enabled once a refresh found the engine answering with a valid token.
    const int seen = window.refresh_count();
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
    EXPECT_EQ(window.label("flash")->text(),
              "Upload started. Results appear here when it finishes.");

    ASSERT_TRUE(process_until(
        [&] { return window.label("last_result")->text() == "3 uploaded, 0 failed"; }, 90000))
        << window.label("last_result")->text().toStdString();
    for (const char* name : {"invoice-1.pdf", "invoice-2.pdf", "invoice-3.pdf"}) {
        EXPECT_TRUE(fs::exists(standin.archive_dir() / "Docs" / name)) << name;
    }
    EXPECT_EQ(window.label("failed_files")->text(), "0");
    ASSERT_TRUE(
        process_until([&] { return window.client_rows().at(id).total->text() == "3"; }, 10000));
    control.remove(core::ClientId(id));
}

// trayer gives the virtual display a notification area.
TEST(ManagerE2E, TheTrayIconTakesTheWindowWhenItIsClosed) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "run under xvfb-run";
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
    EXPECT_EQ(window.tray()->image_key(), "attention");
    EXPECT_TRUE(window.tray()->tooltip().startsWith("Tarvel Server\n"));
    window.close();
    EXPECT_FALSE(window.isVisible());
    // Without a notification service the hint comes as the tray's own balloon, whose
    // text must be readable on its background.
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        QLabel* message = nullptr;
        QWidget* balloon = nullptr;
        ASSERT_TRUE(process_until(
            [&] {
                for (QWidget* top : QApplication::topLevelWidgets()) {
                    for (QLabel* label : top->findChildren<QLabel*>()) {
                        if (label->isVisible() && label->text().startsWith("Server Manager is")) {
                            message = label;
                            balloon = top;
                        }
                    }
                }
                return message != nullptr;
            },
            10000));
        // The label as the balloon paints it, its background included.
        const QImage image =
            balloon->grab(QRect(message->mapTo(balloon, QPoint(0, 0)), message->size())).toImage();
        std::map<QRgb, int> counts;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                ++counts[image.pixel(x, y)];
            }
        }
        const QColor background(
            std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
                return a.second < b.second;
            })->first);
        double strongest = 1;
        for (const auto& [rgb, count] : counts) {
            strongest = std::max(strongest, contrast(QColor(rgb), background));
        }
        EXPECT_GE(strongest, 4.5) << "balloon text on " << background.name().toStdString();
    }
    window.show_window();
    EXPECT_TRUE(window.isVisible());
    trayer.kill_hard();
}

// The X tools' answers; empty when the tool failed.
std::string x_tool(const std::vector<std::string>& command) {
    const ProcessResult result = run_program(command.front(), {command.begin() + 1, command.end()});
    return result.exit_code == 0 ? result.out : std::string();
}

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string word; in >> word;) {
        found.push_back(word);
    }
    return found;
}

// The visible top-level windows of the manager titled "Tarvel Server".
std::vector<std::string> manager_windows() {
    std::vector<std::string> found;
    for (const auto& window : words(x_tool({"/usr/bin/xdotool", "search", "--onlyvisible",
                                            "--classname", "^brovik-tarvel-manager$"}))) {
        if (x_tool({"/usr/bin/xprop", "-id", window, "WM_NAME"})
                .ends_with("= \"Tarvel Server\"\n")) {
            found.push_back(window);
        }
    }
    return found;
}

// The manager's icon window inside trayer's notification area, as xwininfo names it.
std::optional<std::string> embedded_tray_icon() {
    for (const auto& trayer : words(x_tool({"/usr/bin/xdotool", "search", "--class", "trayer"}))) {
        std::istringstream tree(x_tool({"/usr/bin/xwininfo", "-tree", "-id", trayer}));
        for (std::string line; std::getline(tree, line);) {
            if (line.find("\"brovik-tarvel-manager\"") != std::string::npos) {
                return words(line).front();
            }
        }
    }
    return std::nullopt;
}

// The real program on a real display with a window manager and a notification area:
// what an administrator sees and does, driven from outside like a person would.
TEST(ManagerE2E, TheProgramOnADesktopShowsOneWindowAndLivesInTheTray) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "run under xvfb-run";
    for (const char* tool : {"/usr/bin/openbox", "/usr/bin/xdotool", "/usr/bin/xprop",
                             "/usr/bin/xwininfo", "/usr/bin/trayer"}) {
        if (!fs::exists(tool)) {
            GTEST_SKIP() << tool << " is missing: run scripts/install-deps";
        }
    }
    ChildProcess window_manager([] {
        ::execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
        return 127;
    });
    if (!wait_until([] {
            return x_tool({"/usr/bin/xprop", "-root", "_NET_SUPPORTING_WM_CHECK"})
                       .find("window id") != std::string::npos;
        })) {
        GTEST_SKIP() << "openbox did not start on this display";
    }
    ChildProcess trayer([] {
        ::execlp("trayer", "trayer", "--edge", "top", "--height", "24",
                 static_cast<char*>(nullptr));
        return 127;
    });
    ManagerMachine machine;
    const std::string id = machine.add_client("Acme Ltd");
    machine.keep_only({id});
    TempDir runtime;
    fs::permissions(runtime.path(), fs::perms::owner_all);
    ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime.path().string());
    ScopedEnv session("XDG_SESSION_ID", "e2e-" + std::to_string(::getpid()));
    ChildProcess manager([] {
        ::execl(TARVEL_MANAGER_EXE, TARVEL_MANAGER_EXE, static_cast<char*>(nullptr));
        return 127;
    });

    // The window, with its title, class and icon.
    ASSERT_TRUE(wait_until([] { return manager_windows().size() == 1; }, 30s));
    const std::string window = manager_windows().front();
    const std::string properties =
        x_tool({"/usr/bin/xprop", "-id", window, "WM_CLASS", "_NET_WM_ICON", "WM_NAME"});
    EXPECT_NE(properties.find("WM_CLASS(STRING) = \"brovik-tarvel-manager\", "
                              "\"brovik-tarvel-manager\""),
              std::string::npos)
        << properties;
    EXPECT_NE(properties.find("_NET_WM_ICON(CARDINAL) = "), std::string::npos) << properties;
    const std::string geometry = x_tool({"/usr/bin/xdotool", "getwindowgeometry", window});
    EXPECT_NE(geometry.find("Geometry: "), std::string::npos) << geometry;

    // The icon sits in the notification area.
    ASSERT_TRUE(wait_until([] { return embedded_tray_icon().has_value(); }, 30s))
        << "the tray icon was not embedded in trayer";

    // A second start opens no second window and ends at once.
    const ProcessResult second = run_program(TARVEL_MANAGER_EXE, {});
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(manager_windows().size(), 1u);

    // Closing the window (the window manager's Alt+F4) hides it to the tray.
    // The second start brought the window to the front, briefly kept on top: it settles.
    std::this_thread::sleep_for(1s);
    const std::string shown = manager_windows().front();
    x_tool({"/usr/bin/xdotool", "windowactivate", "--sync", shown, "key", "alt+F4"});
    ASSERT_TRUE(wait_until([] { return manager_windows().empty(); }));
    EXPECT_EQ(::waitpid(manager.pid(), nullptr, WNOHANG), 0) << "closing ended the program";

    // A click on the tray icon shows it again.
    const std::string icon = *embedded_tray_icon();
    x_tool({"/usr/bin/xdotool", "mousemove", "--window", icon, "4", "4", "click", "1"});
    ASSERT_TRUE(wait_until([] { return manager_windows().size() == 1; }));

    // Exit, the last item of the tray's menu, ends the program with status 0. The window
    // settles first: coming to the front it is briefly kept on top, which would close a
    // menu opened meanwhile.
    std::this_thread::sleep_for(1s);
    x_tool({"/usr/bin/xdotool", "mousemove", "--window", icon, "4", "4", "click", "3"});
    std::this_thread::sleep_for(1s);
    x_tool({"/usr/bin/xdotool", "key", "Up", "Return"});
    const auto ended = [&manager] {
        std::ifstream stat("/proc/" + std::to_string(manager.pid()) + "/stat");
        std::string pid, name, state;
        stat >> pid >> name >> state;
        return state == "Z";
    };
    ASSERT_TRUE(wait_until(ended)) << "Exit in the tray menu did not end the program";
    EXPECT_EQ(manager.wait(), 0);
    trayer.kill_hard();
    window_manager.kill_hard();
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
