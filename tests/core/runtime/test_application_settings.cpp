/*
 * Exercises the machine-wide settings file by writing its SERVICE section and comparing the
 * resulting text on disk. A write replaces that one section and carries the others over, either in
 * the default file or in one passed by the caller. The stamp is derived from the file's
 * modification time, which lets a reader notice that the file has changed.
 */
#include "core/runtime/application_settings.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "support/temp_dir.hpp"

namespace tarvel::core {
namespace {
namespace fs = std::filesystem;
namespace settings = application_settings;
using test::read_file;
using test::write_file;

class ApplicationSettings : public testing::Test {
  protected:
    test::IsolatedMachine machine;
    // Only composes the path, so a check that the folder exists really tests what the settings
    // code created.
    fs::path global() const { return machine.data_root() / "global"; }
};

TEST_F(ApplicationSettings, ReadingBeforeAnyWriteGivesNothingAndCreatesOnlyTheFolder) {
    EXPECT_TRUE(settings::read_service().empty());
    EXPECT_TRUE(fs::is_directory(global()));
    EXPECT_FALSE(fs::exists(global() / "settings.ini"));
    EXPECT_EQ(settings::settings_path(), global() / "settings.ini");
}

TEST_F(ApplicationSettings, WritingServiceReplacesTheWholeSectionAndKeepsTheOthers) {
    write_file(global() / "settings.ini",
               "[SMTP]\n"
               "host = mail.example\n"
               "password = dpapi:AAAA\n"
               "\n"
               "[SERVICE]\n"
               "Account = .\\old\n"
               "password = dpapi:BBBB\n"
               "\n");

    // The old password must vanish because the new section does not name it; merging key by key
    // would leave it beside a different account. The SMTP password stays exactly as stored.
    settings::write_service({{"account", ".\\tarvel"}});

    EXPECT_EQ(read_file(global() / "settings.ini"),
              "[SMTP]\n"
              "host = mail.example\n"
              "password = dpapi:AAAA\n"
              "\n"
              "[SERVICE]\n"
              "account = .\\tarvel\n"
              "\n");
    EXPECT_EQ(settings::read_service(), (settings::Section{{"account", ".\\tarvel"}}));
}

TEST_F(ApplicationSettings, WritingToAnotherFileAddsTheSectionThere) {
    const fs::path other = machine.root() / "elsewhere" / "user.ini";
    write_file(other, "[AUTH]\nemail = a@b.example\n");

    // An empty value is still written as a key, and the new section is set off by a blank line
    // although the file did not end with one.
    settings::write_service({{"account", "LocalSystem"}, {"password", ""}}, other);

    EXPECT_EQ(read_file(other),
              "[AUTH]\nemail = a@b.example\n\n[SERVICE]\naccount = LocalSystem\npassword = \n\n");
    EXPECT_EQ(settings::read_service(other).at("account"), "LocalSystem");
    EXPECT_FALSE(fs::exists(global() / "settings.ini"));
}

TEST_F(ApplicationSettings, StampIsZeroWithoutAFileAndMovesWithEveryWrite) {
    EXPECT_EQ(settings::stamp(), 0);

    settings::write_service({{"account", "a"}});
    const auto first = settings::stamp();
    EXPECT_NE(first, 0);

    // Put the file's time in the past so the next write must move it, whatever the
    // file system's time resolution.
    const fs::path file = settings::settings_path();
    fs::last_write_time(file, fs::last_write_time(file) - std::chrono::hours(1));
    const auto backdated = settings::stamp();
    // One hour is 3600 seconds of 1,000,000,000 nanoseconds, which gives 3,600,000,000,000.
    EXPECT_EQ(first - backdated, 3'600'000'000'000) << "not nanoseconds";

    settings::write_service({{"account", "b"}});
    EXPECT_NE(settings::stamp(), backdated);
    EXPECT_GT(settings::stamp(), backdated);
}

}  // namespace
}  // namespace tarvel::core
