#include "manager/single_instance.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QTest>
#include <QUuid>

#include "manager/elevation.hpp"
#include "manager/manager_app.hpp"
#include "modal.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::test {
namespace {

QString unique_name() {
    return QStringLiteral("TarvelTest-") + QUuid::createUuid().toString(QUuid::Id128);
}

void settle(int ms = 300) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

TEST(SingleInstance, ASecondStartShowsTheFirstWindowAndATrayStartChangesNothing) {
    const QString name = unique_name();
    EXPECT_FALSE(manager::signal_running_instance(name, true));
    int shows = 0;
    const manager::ShowChannel channel(name, [&] { ++shows; });
    ASSERT_TRUE(channel.listening());
    EXPECT_TRUE(manager::signal_running_instance(name, true));
    EXPECT_TRUE(manager::signal_running_instance(name, false));
    settle();
    EXPECT_EQ(shows, 1);
}

TEST(SingleInstance, TheNameBelongsToTheUserAndTheSession) {
    ScopedEnv session("XDG_SESSION_ID", "7");
    EXPECT_TRUE(manager::show_channel_name().startsWith("BrovikTarvelServerManager.Show-"));
    EXPECT_TRUE(manager::show_channel_name().endsWith("-7"));
    ScopedEnv no_session("XDG_SESSION_ID", std::nullopt);
    ScopedEnv display("DISPLAY", ":3");
    EXPECT_TRUE(manager::show_channel_name().endsWith("-:3"));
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
    ASSERT_GE(command.size(), 4u);
    EXPECT_EQ(command[0], "pkexec");
    EXPECT_EQ(command[1], "env");
    EXPECT_NE(std::find(command.begin(), command.end(), "DISPLAY=:5"), command.end());
    EXPECT_NE(std::find(command.begin(), command.end(), "PROGRAMDATA=/tmp/pd"), command.end());
    EXPECT_EQ(std::find_if(command.begin(), command.end(),
                           [](const std::string& a) { return a.starts_with("WAYLAND_DISPLAY="); }),
              command.end());
    EXPECT_EQ(command[command.size() - 2], "/usr/bin/brovik-tarvel-manager");
    EXPECT_EQ(command.back(), "--tray");
}

}  // namespace
}  // namespace tarvel::test
