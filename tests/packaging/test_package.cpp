// The Debian package as an administrator gets it: built from this build tree, listed
// with dpkg-deb, checked with lintian, and unpacked into a throw-away root whose
// executable answers --status.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::test {
namespace {

namespace fs = std::filesystem;

class PackageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!fs::exists("/usr/bin/dpkg-deb") || !fs::exists("/usr/bin/dpkg-shlibdeps")) {
            GTEST_SKIP() << "dpkg-dev is not installed (scripts/install-deps installs it)";
        }
        const auto built = run_program(fs::path(TARVEL_SOURCE_DIR) / "scripts" / "build-package",
                                       {TARVEL_BUILD_DIR, dir_.path().string()});
        ASSERT_EQ(built.exit_code, 0) << built.err;
        std::istringstream out(built.out);
        std::getline(out, deb_);
        ASSERT_TRUE(fs::exists(deb_)) << built.out;
    }

    TempDir dir_;
    std::string deb_;
};

TEST_F(PackageTest, HoldsTheProgramItsFilesAndItsMaintainerScripts) {
    const auto listing = run_program("/usr/bin/dpkg-deb", {"--contents", deb_});
    ASSERT_EQ(listing.exit_code, 0) << listing.err;
    for (const std::string path :
         {"./usr/bin/brovik-tarvel-server", "./usr/share/brovik-tarvel/resources/core/config.ini",
          "./usr/share/brovik-tarvel/resources/locales/en.json",
          "./usr/share/doc/brovik-tarvel/README.md", "./usr/share/doc/brovik-tarvel/copyright",
          "./usr/share/doc/brovik-tarvel/changelog.gz", "./etc/pam.d/brovik-tarvel",
          "./usr/lib/systemd/system/brovik-tarvel-boot.service"}) {
        EXPECT_NE(listing.out.find(" " + path + "\n"), std::string::npos) << path;
    }
    EXPECT_NE(listing.out.find("root/root"), std::string::npos) << listing.out;

    const auto control = run_program("/usr/bin/dpkg-deb", {"--info", deb_});
    ASSERT_EQ(control.exit_code, 0) << control.err;
    for (const std::string part : {"Package: brovik-tarvel", "postinst", "postrm", "conffiles",
                                   "Depends: adduser, ", " libc6 (>= "}) {
        EXPECT_NE(control.out.find(part), std::string::npos) << part << "\n" << control.out;
    }
    const fs::path scripts = dir_ / "control";
    ASSERT_EQ(run_program("/usr/bin/dpkg-deb", {"--control", deb_, scripts.string()}).exit_code, 0);
    const std::string postinst = read_file(scripts / "postinst");
    EXPECT_NE(postinst.find("addgroup --system --quiet brovik-tarvel"), std::string::npos);
    EXPECT_NE(postinst.find("install -d -m 0750 -o root -g brovik-tarvel /etc/brovik-tarvel"),
              std::string::npos);
    EXPECT_EQ(read_file(scripts / "conffiles"), "/etc/pam.d/brovik-tarvel\n");
}

TEST_F(PackageTest, LintianFindsNoError) {
    if (!fs::exists("/usr/bin/lintian")) {
        GTEST_SKIP() << "lintian is not installed (scripts/install-deps installs it)";
    }
    const auto result = run_program("/usr/bin/lintian", {"--no-tag-display-limit", deb_});
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_FALSE(line.starts_with("E: ")) << line;
    }
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
}

TEST_F(PackageTest, TheUnpackedProgramRunsFromItsOwnTree) {
    const fs::path root = dir_ / "root";
    ASSERT_EQ(run_program("/usr/bin/dpkg-deb", {"--extract", deb_, root.string()}).exit_code, 0);
    const auto status = run_program(
        root / "usr" / "bin" / "brovik-tarvel-server", {"--status"},
        {"PROGRAMDATA=" + (dir_ / "data").string(), "TARVEL_SCM_DIR=" + (dir_ / "scm").string(),
         "TARVEL_MACHINE_KEY=" + (dir_ / "machine.key").string()});
    EXPECT_EQ(status.exit_code, 0) << status.err;
    EXPECT_NE(status.out.find("default"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("not_installed"), std::string::npos) << status.out;

    // The boot unit names the packaged program; systemd accepts it once that program
    // is where it says, here in the unpacked root.
    const std::string program = "/usr/bin/brovik-tarvel-server";
    std::string unit = read_file(root / "usr/lib/systemd/system/brovik-tarvel-boot.service");
    ASSERT_NE(unit.find("ExecStart=" + program + " --start-auto-services"), std::string::npos);
    const std::string unpacked = (root / program.substr(1)).string();
    for (auto at = unit.find(program); at != std::string::npos;
         at = unit.find(program, at + unpacked.size())) {
        unit.replace(at, program.size(), unpacked);
    }
    const fs::path unpacked_unit = dir_ / "brovik-tarvel-boot.service";
    write_file(unpacked_unit, unit);
    const auto verify = run_program("/usr/bin/systemd-analyze", {"verify", unpacked_unit.string()});
    EXPECT_EQ(verify.exit_code, 0) << verify.err;
    EXPECT_EQ(verify.err, "");
}

}  // namespace
}  // namespace tarvel::test
