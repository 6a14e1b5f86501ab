/*
 * Drives a FolderWatch with real changes in a temporary folder and checks what each wait returns:
 * true for a name that appears, false for a time-out or a wake. Changes are made after the watch
 * is built and before the wait, so a wait has to report what came ahead of it. Names that were
 * there before the watch do not count.
 */
#include "platforms/base/folder_watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/temp_dir.hpp"

namespace tarvel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::write_file;

// Long enough never to run out on a busy machine: a wait that should end at once and
// does not fails the test instead of passing late.
constexpr auto LONG_WAIT = 60s;
// Waits that expect nothing spend this in full; a false report that came later than this would go
// unnoticed.
constexpr auto NO_CHANGE_WAIT = 50ms;

class FolderWatchTest : public ::testing::Test {
  protected:
    test::TempDir temp;
    fs::path folder = temp.path() / "commands";
    void SetUp() override { fs::create_directories(folder); }
};

TEST_F(FolderWatchTest, NameMadeOrMovedInEndsTheWaitAsAChange) {
    const fs::path outside = temp.path() / "outside";
    write_file(outside, "");
    struct Arrival {
        const char* what;
        std::function<void()> make;
    };
    // One watch sees these in turn, so a notice left over from one arrival would show up in the
    // next wait. The rename stays within the temporary folder.
    const std::vector<Arrival> arrivals{
        {"made", [&] { write_file(folder / "upload_now", ""); }},
        {"moved in", [&] { fs::rename(outside, folder / "retry_failed"); }},
        {"folder made", [&] { fs::create_directory(folder / "sub"); }},
    };
    FolderWatch watch(folder);
    for (const auto& arrival : arrivals) {
        arrival.make();
        EXPECT_TRUE(watch.wait(LONG_WAIT)) << arrival.what;
        EXPECT_FALSE(watch.wait(NO_CHANGE_WAIT)) << "taken with the wait before: " << arrival.what;
    }
}

TEST_F(FolderWatchTest, RemovalsAndWritesOutsideAreNoChange) {
    write_file(folder / "upload_now", "");
    write_file(temp.path() / "elsewhere", "");
    FolderWatch watch(folder);
    fs::remove(folder / "upload_now");
    write_file(temp.path() / "elsewhere", "more");
    EXPECT_FALSE(watch.wait(NO_CHANGE_WAIT));
}

TEST_F(FolderWatchTest, WakeEndsTheWaitUnderWayOrTheNextOne) {
    FolderWatch watch(folder);
    watch.wake();
    EXPECT_FALSE(watch.wait(LONG_WAIT));

    // The sleep makes it likely that the wait below is already under way when the wake comes.
    std::thread waker([&] {
        std::this_thread::sleep_for(NO_CHANGE_WAIT);
        watch.wake();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(watch.wait(LONG_WAIT));
    waker.join();
    // A wake and a time-out both return false, so the time taken is what tells them apart.
    EXPECT_LT(std::chrono::steady_clock::now() - start, LONG_WAIT);
}

TEST_F(FolderWatchTest, FolderMadeLaterOrAgainIsFollowedFromTheNextWait) {
    fs::remove(folder);
    FolderWatch watch(folder);
    EXPECT_FALSE(watch.wait(NO_CHANGE_WAIT)) << "nothing to follow yet";
    fs::create_directory(folder);
    // The return of the folder is not itself a change; this wait picks the folder up, and the file
    // written after it is the first name reported.
    EXPECT_FALSE(watch.wait(NO_CHANGE_WAIT)) << "followed from here";
    write_file(folder / "upload_now", "");
    EXPECT_TRUE(watch.wait(LONG_WAIT));

    fs::remove_all(folder);
    EXPECT_FALSE(watch.wait(NO_CHANGE_WAIT)) << "the removal ends the watch";
    fs::create_directory(folder);
    EXPECT_FALSE(watch.wait(NO_CHANGE_WAIT));
    write_file(folder / "check_updates", "");
    EXPECT_TRUE(watch.wait(LONG_WAIT));
}

}  // namespace
}  // namespace tarvel::platform
