/*
 * Runs machine_key_bytes on a key file in a temporary folder, whose path is handed over in an
 * environment variable. The tests compare the returned bytes with the file and with what child
 * processes get, then put files of the wrong length in its place. The fixture sets the variable
 * before a test body starts, so the children see the same path.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "common/error.hpp"
#include "platforms/linux/machine_key.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::platform {
namespace {

namespace fs = std::filesystem;

class MachineKeyTest : public ::testing::Test {
  protected:
    test::TempDir dir;
    fs::path key_file = dir / "keys" / "machine.key";
    // Built from key_file, which is built from dir, so these three members have to stay in this
    // order.
    test::ScopedEnv key_env{"TARVEL_MACHINE_KEY", key_file.string()};
};

TEST_F(MachineKeyTest, CreatedOnceWithMode0640AndReusedByAnotherProcess) {
    const std::string key = machine_key_bytes();
    ASSERT_EQ(key.size(), 32U);
    EXPECT_EQ(test::read_file(key_file), key);
    struct stat info {};
    ASSERT_EQ(::stat(key_file.c_str(), &info), 0);
    // The mask 07777 drops the file type and keeps the set-id and sticky bits, so a stray one of
    // those would fail too.
    EXPECT_EQ(info.st_mode & 07777, 0640U);
    // Nothing but the key is left behind in its folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(key_file.parent_path()), {}), 1);

    EXPECT_EQ(machine_key_bytes(), key);
    test::ChildProcess other([&] { return machine_key_bytes() == key ? 0 : 2; });
    EXPECT_EQ(other.wait(), 0);
}

TEST_F(MachineKeyTest, ConcurrentCreatorsEndWithTheSameKey) {
    constexpr int ROUNDS = 10;
    constexpr int CREATORS = 6;
    for (int round = 0; round < ROUNDS; ++round) {
        fs::remove(key_file);
        // Serves as a starting gate: nothing is written to it, and the end of file is the signal.
        int start[2];
        ASSERT_EQ(::pipe(start), 0);
        std::vector<std::unique_ptr<test::ChildProcess>> creators;
        for (int i = 0; i < CREATORS; ++i) {
            const fs::path out = dir / ("key-" + std::to_string(i));
            creators.push_back(std::make_unique<test::ChildProcess>([&, out] {
                ::close(start[1]);
                // Blocks until the last write end is closed. Each child closes its own copy first,
                // so the parent's close after the loop releases the creators together.
                char ignored = 0;
                (void)!::read(start[0], &ignored, 1);
                test::write_file(out, machine_key_bytes());
                return 0;
            }));
        }
        ::close(start[0]);
        ::close(start[1]);
        for (auto& creator : creators) {
            ASSERT_EQ(creator->wait(), 0) << "round " << round;
        }
        const std::string key = test::read_file(key_file);
        ASSERT_EQ(key.size(), 32U);
        for (int i = 0; i < CREATORS; ++i) {
            EXPECT_EQ(test::read_file(dir / ("key-" + std::to_string(i))), key)
                << "round " << round << ", creator " << i;
        }
    }
}

TEST_F(MachineKeyTest, DamagedKeyFileIsAnErrorAndIsKept) {
    // Lengths 0, 5 and 33 stand against the 32 bytes of a whole key: empty, cut short and one byte
    // too long.
    for (const std::string& damaged : {std::string(), std::string("short"), std::string(33, 'k')}) {
        test::write_file(key_file, damaged);
        EXPECT_THROW(machine_key_bytes(), OSError) << damaged.size() << " bytes";
        EXPECT_EQ(test::read_file(key_file), damaged);
    }
}

}  // namespace
}  // namespace tarvel::platform
