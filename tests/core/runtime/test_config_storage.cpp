/*
 * Exercises atomic file replacement, JSON writing and the lock between processes, using real files
 * in a temporary folder. The write tests look at the folder while the writer callback runs and
 * again afterwards, so both the temporary and the finished target are checked. Where two processes
 * are needed, a ChildProcess runs a lambda and the two sides meet through marker files such as
 * "held" and "done". The lock tests depend on when those markers are written relative to taking
 * and releasing the lock.
 */
#include "core/runtime/config_storage.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::core {
namespace {
namespace fs = std::filesystem;
using test::ChildProcess;
using test::read_file;
using test::TempDir;
using test::wait_until;
using test::write_file;

// A name must both start with a dot and end in ".tmp", so "user.ini" and "user.ini.lock" are not
// counted. directory_iterator gives no fixed order, so callers rely only on the count or on a
// single entry.
std::vector<std::string> temporaries_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".") && name.ends_with(".tmp")) {
            names.push_back(name);
        }
    }
    return names;
}

void write_text(const fs::path& path, const std::string& text) {
    atomic_write(path, [&](std::ostream& out) { out << text; });
}

TEST(AtomicWrite, CreatesTheFolderAndWritesThroughAHiddenTemporaryBesideTheTarget) {
    TempDir dir;
    const fs::path target = dir / "new" / "folder" / "user.ini";
    std::vector<std::string> during;

    atomic_write(target, [&](std::ostream& out) {
        out << "[AUTH]\n";
        // The listing has to be taken inside the callback, because the temporary is gone once
        // atomic_write returns.
        during = temporaries_in(target.parent_path());
    });

    EXPECT_EQ(read_file(target), "[AUTH]\n");
    ASSERT_EQ(during.size(), 1U);
    EXPECT_TRUE(during[0].starts_with(".user.ini")) << during[0];
    // ".user.ini.tmp" has 13 characters, so a longer name has something more than the target's
    // name and the suffix.
    EXPECT_GT(during[0].size(), std::string(".user.ini.tmp").size()) << "no random part";
    EXPECT_TRUE(temporaries_in(target.parent_path()).empty());
}

// Uses EXPECT because a gtest ASSERT can only return from a void function. After a failed stat the
// caller gets the zeroed struct.
struct stat status_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

// A settings file kept from other accounts stays so after every save, and the new
// content is never readable by more accounts than the old one was.
TEST(AtomicWrite, KeepsTheTargetsModeAndOwnerFromTheFirstByte) {
    TempDir dir;
    const fs::path target = dir / "user.ini";
    write_file(target, "old");
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
    const bool root = ::geteuid() == 0;
    // Only root can normally give a file to another account. As root the test picks ids other than
    // its own, so a replacement that merely took the process's ids would fail below; otherwise the
    // ids are the process's own.
    const uid_t owner = root ? 65534 : ::geteuid();
    const gid_t group = root ? 65534 : ::getegid();
    ASSERT_EQ(::chown(target.c_str(), owner, group), 0);

    mode_t mode_while_writing = 0;
    atomic_write(target, [&](std::ostream& out) {
        out << "new";
        // The mask drops the file-type bits, so a regular file's 0100600 becomes 0600. If no
        // temporary is found, at(0) throws instead of reading past the end.
        mode_while_writing = status_of(dir / temporaries_in(dir.path()).at(0)).st_mode & 07777;
    });

    const struct stat after = status_of(target);
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(after.st_mode & 07777, 0600U);
    EXPECT_EQ(mode_while_writing, 0600U);
    EXPECT_EQ(after.st_uid, owner);
    EXPECT_EQ(after.st_gid, group);
}

TEST(AtomicWrite, AWriterThatThrowsLeavesTheOldFileAndNoTemporary) {
    TempDir dir;
    const fs::path target = dir / "user.ini";
    write_file(target, "old content");

    EXPECT_THROW(atomic_write(target,
                              [](std::ostream& out) {
                                  // Some output goes to the stream before the throw, so the
                                  // failure comes in the middle of a write.
                                  out << "half of the new";
                                  throw std::runtime_error("writer failed");
                              }),
                 std::runtime_error);

    EXPECT_EQ(read_file(target), "old content");
    EXPECT_TRUE(temporaries_in(dir.path()).empty());
}

TEST(AtomicWrite, ATargetThatCannotBeReplacedFailsWithoutLeavingATemporary) {
    TempDir dir;
    const fs::path target = dir / "user.ini";
    // Turns the target into a folder with a file in it, which a regular file cannot replace.
    write_file(target / "inside", "kept");

    EXPECT_THROW(write_text(target, "new"), OSError);

    EXPECT_EQ(read_file(target / "inside"), "kept");
    EXPECT_TRUE(temporaries_in(dir.path()).empty());
}

TEST(AtomicWrite, AReaderSeesOnlyWholeVersionsWhileAnotherProcessReplacesTheFile) {
    TempDir dir;
    const fs::path target = dir / "daily-reports.json";
    const std::string first(1 << 20, 'a');
    // The versions differ in both letter and length, so a truncated read or a mix of the two
    // equals neither.
    const std::string second((1 << 20) + 4096, 'b');
    write_file(target, first);

    ChildProcess writer([&] {
        for (int i = 0; i < 60; ++i) {
            // Starts with second because the file already holds first, so each of the 60 writes
            // changes the content.
            write_text(target, i % 2 == 0 ? second : first);
        }
        // Written after the last replacement; this marker ends the parent's read loop.
        write_file(dir / "done", "");
        return 0;
    });

    int reads = 0;
    int partial = 0;
    while (!fs::exists(dir / "done")) {
        const std::string seen = read_file(target);
        ++reads;
        partial += (seen != first && seen != second) ? 1 : 0;
    }
    EXPECT_EQ(writer.wait(), 0);
    // With no reads at all, a partial count of zero would prove nothing.
    EXPECT_GT(reads, 0);
    EXPECT_EQ(partial, 0) << "of " << reads << " reads";
}

TEST(WriteJson, IndentsKeepsMemberOrderEscapesNonAsciiAndEndsAtTheBrace) {
    TempDir dir;
    nlohmann::ordered_json value;
    value["zeta"] = "caf\u00e9";
    value["alpha"] = {1, 2};

    write_json(dir / "x.json", value);

    EXPECT_EQ(read_file(dir / "x.json"),
              "{\n  \"zeta\": \"caf\\u00e9\",\n  \"alpha\": [\n    1,\n    2\n  ]\n}");
}

TEST(StorageLock, ASecondProcessWaitsUntilTheHolderReleases) {
    TempDir dir;
    const fs::path target = dir / "missing" / "user.ini";

    ChildProcess holder([&] {
        const auto lock = storage_lock(target);
        write_file(dir / "held", "");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Written while the lock is still held, since the lock is destroyed only when the lambda
        // returns. Whoever gets the lock next must therefore find this marker.
        write_file(dir / "releasing", "");
        return 0;
    });
    // Without this wait the parent could take the lock first and the test would not show any
    // waiting.
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "held"); }));

    {
        const auto lock = storage_lock(target);
        EXPECT_TRUE(fs::exists(dir / "releasing")) << "took the lock while the holder kept it";
    }
    EXPECT_EQ(holder.wait(), 0);
    // The folder did not exist before, so taking the lock creates it. The lock file stays behind
    // after release.
    EXPECT_TRUE(fs::exists(dir / "missing" / "user.ini.lock"));
}

TEST(StorageLock, IsReleasedWhenItsScopeEndsWithAnError) {
    TempDir dir;
    const fs::path target = dir / "user.ini";
    try {
        const auto lock = storage_lock(target);
        throw std::runtime_error("inside the lock");
    } catch (const std::runtime_error&) {
    }

    ChildProcess other([&] {
        const auto lock = storage_lock(target);
        return 0;
    });
    EXPECT_EQ(other.wait(), 0);
}

// Takes the full 15 seconds: the time-out is the behaviour under test.
TEST(StorageLock, TimesOutAfterFifteenSecondsAndTheFileIsUntouched) {
    TempDir dir;
    const fs::path target = dir / "user.ini";
    write_file(target, "old content");

    ChildProcess holder([&] {
        const auto lock = storage_lock(target);
        write_file(dir / "held", "");
        // The 60 seconds are well over the lock's 15, so the holder outlasts the parent's attempt.
        // Exit code 2 means that "done" never appeared.
        return wait_until([&] { return fs::exists(dir / "done"); }, std::chrono::seconds(60)) ? 0
                                                                                              : 2;
    });
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "held"); }));

    const auto start = std::chrono::steady_clock::now();
    try {
        const auto lock = storage_lock(target);
        // Reached only if the lock is wrongly granted; the content check below would then fail as
        // well.
        write_text(target, "new content");
        ADD_FAILURE() << "took a lock that another process holds";
    } catch (const LockTimeout& e) {
        EXPECT_EQ(std::string(e.what()), "Timed out waiting for the lock on " + target.string());
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, STORAGE_LOCK_TIMEOUT);
    EXPECT_EQ(read_file(target), "old content");

    write_file(dir / "done", "");
    EXPECT_EQ(holder.wait(), 0);
}

}  // namespace
}  // namespace tarvel::core
