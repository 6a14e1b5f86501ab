#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "common/error.hpp"
#include "platforms/base/environment.hpp"
#include "platforms/base/file_sync.hpp"
#include "platforms/base/machine.hpp"
#include "platforms/base/process.hpp"
#include "support/child_process.hpp"
#include "support/loop_disk.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::platform {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened and an empty file both give an empty string, because the failed
// read leaves the line empty.
std::string first_line(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Packs the six octets into the low 48 bits, the first one highest: "00:00:00:00:01:02" becomes
// 0x0102, or 258. The length check rejects longer link addresses, and the extra %c catches text
// after a short sixth octet: "1:2:3:4:5:6xxxxxx" also has 17 characters but yields seven
// conversions.
std::optional<std::uint64_t> parse_mac(const std::string& text) {
    unsigned int b[6];
    char tail = 0;
    if (text.size() != 17 || std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x%c", &b[0], &b[1], &b[2],
                                         &b[3], &b[4], &b[5], &tail) != 6) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const unsigned int byte : b) {
        value = (value << 8) | byte;
    }
    return value;
}

// The same rule read from sysfs instead of getifaddrs.
std::optional<std::uint64_t> node_from_sysfs() {
    std::optional<std::uint64_t> node;
    long best = 0;
    for (const auto& entry : fs::directory_iterator("/sys/class/net")) {
        // The flags attribute is hexadecimal with a 0x prefix, which stol accepts in base 16,
        // while ifindex is decimal. An unreadable attribute makes stol throw and fails the test.
        const long flags = std::stol(first_line(entry.path() / "flags"), nullptr, 16);
        const long index = std::stol(first_line(entry.path() / "ifindex"));
        const auto mac = parse_mac(first_line(entry.path() / "address"));
        // Directory order is unspecified, so the lowest index has to be tracked: after interface
        // 3, interface 2 replaces it. The !node test admits the first candidate, since no index is
        // below the initial best of 0.
        if ((flags & IFF_LOOPBACK) == 0 && mac && *mac != 0 && (!node || index < best)) {
            node = mac;
            best = index;
        }
    }
    return node;
}

TEST(System, HardwareNodeIsTheLowestNumberedRealInterface) {
    EXPECT_EQ(hardware_node(), node_from_sysfs());
}

TEST(System, NamesOfThisMachine) {
    EXPECT_EQ(os_name(), "linux");
    EXPECT_FALSE(host_name().empty());
    // This is the test binary's own name, so renaming the build target means changing it here too.
    EXPECT_EQ(executable_path().filename(), "test_platforms");
}

// Builds the named locale into a private folder; false when the locale sources are
// not installed.
bool build_locale(const fs::path& dir, const std::string& name) {
    const auto result = test::run_program("/usr/bin/localedef",
                                          {"-i", name, "-f", "UTF-8", (dir / (name + ".UTF-8"))});
    // localedef can exit with a non-zero code after mere warnings, so a written LC_TIME also
    // counts as success.
    return result.exit_code == 0 || fs::exists(dir / (name + ".UTF-8") / "LC_TIME");
}

TEST(System, TwentyFourHourClockFollowsTheLocaleTimeFormat) {
    test::TempDir locales;
    if (!fs::exists("/usr/bin/localedef") || !build_locale(locales.path(), "en_US") ||
        !build_locale(locales.path(), "de_DE")) {
        GTEST_SKIP() << "locale sources (package locales) are not installed";
    }
    // glibc looks for locales in this folder, so the test does not depend on those the machine has
    // installed.
    test::ScopedEnv locpath("LOCPATH", locales.path().string());
#if defined(__SANITIZE_ADDRESS__)
    // glibc 2.36 leaks its copy of LOCPATH in every newlocale call.
    __lsan::ScopedDisabler glibc_leaks_locpath;
#endif
    const std::pair<const char*, bool> cases[] = {
        {"C", true},             // %H:%M:%S
        {"en_US.UTF-8", false},  // %r
        {"de_DE.UTF-8", true},   // %T
        {"xx_NOWHERE", true},    // unknown: falls back to C
    };
    for (const auto& [locale, expected] : cases) {
        // LC_ALL outranks LC_TIME and LANG, so neither can influence the result.
        test::ScopedEnv lc_all("LC_ALL", locale);
        EXPECT_EQ(locale_uses_24_hour_clock(), expected) << locale;
    }
}

TEST(System, ClosedStandardStreamsAreReplacedByTheNullDevice) {
    // The streams are closed in a child, because the test runner needs its own. The outcome
    // travels back as the exit code.
    test::ChildProcess child([] {
        const fs::path out_before = fs::read_symlink("/proc/self/fd/1");
        ::close(0);
        ::close(2);
        ensure_standard_streams();
        const bool replaced = fs::read_symlink("/proc/self/fd/0") == "/dev/null" &&
                              fs::read_symlink("/proc/self/fd/2") == "/dev/null";
        const bool kept = fs::read_symlink("/proc/self/fd/1") == out_before;
        // Descriptor 3 may be inherited and open, so only a null device there counts as one opened
        // too many.
        const bool nothing_else =
            !fs::exists("/proc/self/fd/3") || fs::read_symlink("/proc/self/fd/3") != "/dev/null";
        return replaced && kept && nothing_else ? 0 : 2;
    });
    EXPECT_EQ(child.wait(), 0);
}

// More files than are held open at once, one missing and one a link among them: the
// failure names the first that could not be forced, every other file is whole after a
// power cut, and the link is refused, not followed.
TEST(System, FilesForcedAsAGroupAreWholeAfterAPowerCut) {
    test::TempDir dir;
    std::optional<test::LoopDisk> disk;
    try {
        disk.emplace(dir.path(), 64ull * 1024 * 1024);
    } catch (const test::LoopDiskRefused& e) {
        GTEST_SKIP() << "no power-cut disk here: " << e.what();
    }
    const std::filesystem::path root = disk->mount_point();
    std::vector<std::filesystem::path> files;
    for (int i = 0; i < 300; ++i) {
        files.push_back(root / ("record-" + std::to_string(i)));
        test::write_file(files.back(), "record " + std::to_string(i));
    }
    test::write_file(root / "target", "target");
    std::filesystem::create_symlink(root / "target", root / "link");
    std::vector<std::filesystem::path> group = files;
    group.insert(group.begin() + 1, root / "missing");
    group.insert(group.begin() + 280, root / "link");

    try {
        sync_files(group);
        ADD_FAILURE() << "no failure for the missing file";
    } catch (const OSError& e) {
        EXPECT_NE(std::string(e.what()).find("missing"), std::string::npos) << e.what();
    }
    disk->cut();
    ASSERT_LT(disk->boot_copy().exit_code, 4);

    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(test::read_file(files[static_cast<std::size_t>(i)]),
                  "record " + std::to_string(i));
    }
    // Whether the target reached the disk anyway is up to the kernel's write-back; that
    // the link is refused rather than followed is not.
    try {
        sync_files({root / "link"});
        ADD_FAILURE() << "the link was forced through";
    } catch (const OSError& e) {
        EXPECT_NE(std::string(e.what()).find("link"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace tarvel::platform
