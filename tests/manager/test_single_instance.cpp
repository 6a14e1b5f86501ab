/*
 * Checks how a second start of the manager finds the first over a local socket, and how a start
 * without administrator rights is relaunched. A ShowChannel listens under a name, and
 * signal_running_instance reports whether a manager of the same user answers there; its flag
 * decides whether the window is also asked to show. The show callback runs from the event loop, so
 * the tests call settle() before counting. The elevation tests put a lambda in place of the
 * relaunch and inspect the built command without running it.
 */
#include "manager/single_instance.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QTest>
#include <QUuid>

#include <cstring>
#include <filesystem>

#include "manager/elevation.hpp"
#include "manager/manager_app.hpp"
#include "modal.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::test {
namespace {

namespace fs = std::filesystem;

// A fresh UUID per call keeps a listener from another test or run from answering. The Id128 form
// is 32 hex digits without braces or hyphens.
QString unique_name() {
    return QStringLiteral("TarvelTest-") + QUuid::createUuid().toString(QUuid::Id128);
}

// Processes events for the whole period and does not stop at the first one, so a surplus show
// request is counted too.
void settle(int ms = 300) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

TEST(SingleInstance, ASecondStartShowsTheFirstWindowAndATrayStartChangesNothing) {
    const QString name = unique_name();
    // Nobody listens under this name yet, so the start counts as the first.
    EXPECT_FALSE(manager::signal_running_instance(name, true));
    int shows = 0;
    const manager::ShowChannel channel(name, [&] { ++shows; });
    ASSERT_TRUE(channel.listening());
    EXPECT_TRUE(manager::signal_running_instance(name, true));
    // A tray start also learns that an instance is running, but sends no show request: two
    // signals, one show.
    EXPECT_TRUE(manager::signal_running_instance(name, false));
    settle();
    EXPECT_EQ(shows, 1);
}

TEST(SingleInstance, TheSocketLiesInTheUsersRuntimeFolderAndIsNamedForTheSession) {
    TempDir runtime;
    ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime.path().string());
    ScopedEnv session("XDG_SESSION_ID", "7");
    EXPECT_EQ(manager::show_channel_name().toStdString(),
              (runtime / "BrovikTarvelServerManager.Show-7").string());
    // Hides the session id set above, so the name falls back to the display.
    ScopedEnv no_session("XDG_SESSION_ID", std::nullopt);
    ScopedEnv display("DISPLAY", ":3");
    EXPECT_TRUE(manager::show_channel_name().endsWith("Show-:3"));

    // Without a runtime folder: one of the user's own in the temporary folder, 0700.
    TempDir tmp;
    ScopedEnv tmp_env("TMPDIR", tmp.path().string());
    ScopedEnv no_runtime("XDG_RUNTIME_DIR", std::nullopt);
    const fs::path own = tmp / ("brovik-tarvel-manager-" + std::to_string(::geteuid()));
    EXPECT_EQ(manager::show_channel_name().toStdString(),
              (own / "BrovikTarvelServerManager.Show-:3").string());
    // Asking for the name created the folder, open to its owner alone.
    EXPECT_EQ(fs::status(own).permissions(), fs::perms::owner_all);
    // Once others can enter the folder, no name is given at all, and an empty name counts as no
    // running instance.
    fs::permissions(own, fs::perms::all);
    EXPECT_TRUE(manager::show_channel_name().isEmpty());
    EXPECT_FALSE(manager::signal_running_instance({}, true));
}

// Another account that listens where this user's manager would never keeps it from
// starting, and gets no show request.
TEST(SingleInstance, AListenerOfAnotherAccountIsNoRunningInstance) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to listen as another account";
    }
    TempDir folder;
    // Lets the unprivileged child create its socket in a folder made by root.
    fs::permissions(folder.path(), fs::perms::all);
    const fs::path path = folder / "squatted";
    ChildProcess squatter([&path] {
        // The group must change first: after setuid the process no longer has the right to change
        // it.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            return 126;
        }
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copies at most one byte less than the array; the zeroed structure supplies the
        // terminator.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd, 8) != 0) {
            return 125;
        }
        for (;;) {
            // Connections are accepted and then closed, so a false answer below cannot be
            // explained by a missing listener.
            const int peer = ::accept(fd, nullptr, nullptr);
            if (peer >= 0) {
                ::close(peer);
            }
        }
    });
    ASSERT_TRUE(wait_until([&] { return fs::exists(path); }));
    const QString name = QString::fromStdString(path.string());
    EXPECT_FALSE(manager::signal_running_instance(name, true));
    int shows = 0;
    // The channel takes over the name although the other account's socket file already lies there,
    // and later signals reach it.
    const manager::ShowChannel channel(name, [&] { ++shows; });
    EXPECT_TRUE(channel.listening());
    EXPECT_TRUE(manager::signal_running_instance(name, true));
    settle();
    EXPECT_EQ(shows, 1);
    squatter.kill_hard();
}

TEST(Elevation, ARefusedRelaunchShowsTheAdministratorRightsBox) {
    QString message;
    when_modal([&](QWidget& box) {
        for (QLabel* label : box.findChildren<QLabel*>()) {
            if (label->text().startsWith("Administrator")) {
                message = label->text();
            }
        }
        QTest::keyClick(&box, Qt::Key_Return);
    });
    // An empty result means the relaunch did not happen: the box appears and the status is 0.
    EXPECT_EQ(manager::refuse_without_administrator([] { return std::nullopt; }), 0);
    EXPECT_EQ(message, "Administrator rights are required to manage the Brovik Tarvel service.");
    // An elevated run that happened gives its own exit status, without a box.
    EXPECT_EQ(manager::refuse_without_administrator([] { return std::optional<int>(3); }), 3);
}

TEST(Elevation, TheElevatedCommandCarriesTheDisplayAndTheProductsVariables) {
    ScopedEnv display("DISPLAY", ":5");
    ScopedEnv programdata("PROGRAMDATA", "/tmp/pd");
    ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    const auto command = manager::elevated_command("/usr/bin/brovik-tarvel-manager", {"--tray"});
    // At least pkexec, env, the program and its argument; this also keeps the index from the end
    // within range.
    ASSERT_GE(command.size(), 4u);
    EXPECT_EQ(command[0], "pkexec");
    // pkexec starts programs with a reduced environment, so env sets the needed variables again.
    EXPECT_EQ(command[1], "env");
    EXPECT_NE(std::find(command.begin(), command.end(), "DISPLAY=:5"), command.end());
    EXPECT_NE(std::find(command.begin(), command.end(), "PROGRAMDATA=/tmp/pd"), command.end());
    // An unset variable is left out entirely and not passed on as an empty one.
    EXPECT_EQ(std::find_if(command.begin(), command.end(),
                           [](const std::string& a) { return a.starts_with("WAYLAND_DISPLAY="); }),
              command.end());
    // The program and its arguments come last, after the assignments that env reads.
    EXPECT_EQ(command[command.size() - 2], "/usr/bin/brovik-tarvel-manager");
    EXPECT_EQ(command.back(), "--tray");
}

}  // namespace
}  // namespace tarvel::test
