// The Debian packages as an administrator gets them: built from this build tree, listed
// with dpkg-deb, checked with lintian and apt's dependency closure, their manual pages
// read with man, and unpacked into a throw-away root whose executable answers --status.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/monitoring/monitoring_settings.hpp"
#include "core/runtime/config.hpp"
#include "packaging/built_packages.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/usage_text.hpp"

namespace tarvel::test {
namespace {

namespace fs = std::filesystem;

// Reads a pair of built packages, one for the server and one for the manager window, through the
// system's own tools. SetUp skips or fails a test before its body runs, so the bodies can rely on
// both packages being there. Some tests stay with the archives and turn tool output into sets and
// strings with contents() and field(), which the dependency helpers then process further. Others
// call unpacked(), which extracts into the fixture's scratch folder, and read or run what lies
// there. The free functions hold no state; what the tests share is the built pair, while dir_
// belongs to a single test.
class PackageTest : public ::testing::Test {
  protected:
    // A missing tool skips the test, but a failed package build fails it, with the build's message
    // shown as the difference from the empty string. Both macros return from SetUp, and googletest
    // then leaves out the test body.
    void SetUp() override {
        if (!fs::exists("/usr/bin/dpkg-deb") || !fs::exists("/usr/bin/dpkg-shlibdeps")) {
            GTEST_SKIP() << "dpkg-dev is not installed (scripts/install-deps installs it)";
        }
        ASSERT_EQ(built_packages().failure, "");
    }
    const PackagePair& packages() const { return built_packages().current; }

    // The package's files, "./usr/bin/..." one a line.
    static std::set<std::string> contents(const fs::path& deb) {
        const auto listing = run_program("/usr/bin/dpkg-deb", {"--contents", deb.string()});
        EXPECT_EQ(listing.exit_code, 0) << listing.err;
        EXPECT_EQ(listing.out.find("root/root") == std::string::npos, false) << listing.out;
        std::set<std::string> files;
        std::istringstream lines(listing.out);
        for (std::string line; std::getline(lines, line);) {
            // A listing line such as "-rwxr-xr-x root/root 512 ... ./usr/bin/x" is cut one
            // character after the space, which leaves "./usr/bin/x". Directories end in "/" and
            // are left out, so the exact comparison for the manager need not name them.
            const auto at = line.find(" ./");
            if (at != std::string::npos && !line.ends_with("/")) {
                files.insert(line.substr(at + 1));
            }
        }
        return files;
    }
    // Gives the first line of a control field. With a single field name dpkg-deb prints the bare
    // value, so the result can be compared from its first character.
    static std::string field(const fs::path& deb, const std::string& name) {
        const auto out = run_program("/usr/bin/dpkg-deb", {"--field", deb.string(), name}).out;
        return out.substr(0, out.find('\n'));
    }
    // Extracts without installing, so no maintainer script runs and no dependency is needed. The
    // target is the same "root" folder on every call within a test: a second package is laid over
    // the first.
    fs::path unpacked(const fs::path& deb) const {
        const fs::path root = dir_ / "root";
        EXPECT_EQ(
            run_program("/usr/bin/dpkg-deb", {"--extract", deb.string(), root.string()}).exit_code,
            0);
        return root;
    }

    // googletest builds a new fixture object for each test, so nothing unpacked by one test is
    // visible to another.
    TempDir dir_;
};

TEST_F(PackageTest, TheServerPackageHoldsEverythingButTheWindowWhichItsOwnPackageHolds) {
    const auto server = contents(packages().server);
    // These paths must be present, but further files in the server package do not fail the test.
    // The manager's set below is compared whole, so a file added to that package has to be added
    // here too.
    for (const std::string path :
         {"./usr/bin/brovik-tarvel-server", "./usr/share/brovik-tarvel/resources/core/config.ini",
          "./usr/share/brovik-tarvel/resources/locales/en.json",
          "./usr/share/doc/brovik-tarvel/README.md", "./usr/share/doc/brovik-tarvel/copyright",
          "./usr/share/doc/brovik-tarvel/changelog.gz", "./etc/pam.d/brovik-tarvel",
          "./usr/lib/systemd/system/brovik-tarvel-boot.service",
          "./usr/share/man/man8/brovik-tarvel-server.8.gz",
          "./usr/share/man/man5/brovik-tarvel.conf.5.gz",
          "./usr/share/bash-completion/completions/brovik-tarvel-server"}) {
        EXPECT_TRUE(server.contains(path)) << path;
    }
    const auto manager = contents(packages().manager);
    EXPECT_EQ(manager, (std::set<std::string>{
                           "./usr/bin/brovik-tarvel-manager",
                           "./usr/share/applications/brovik-tarvel-manager.desktop",
                           "./usr/share/icons/hicolor/64x64/apps/brovik-tarvel-manager.png",
                           "./usr/share/doc/brovik-tarvel-manager/copyright",
                           "./usr/share/doc/brovik-tarvel-manager/changelog.gz",
                           "./usr/share/man/man1/brovik-tarvel-manager.1.gz"}));
    EXPECT_FALSE(server.contains("./usr/bin/brovik-tarvel-manager"));

    // rfind with position 0 can match at the start alone, so 0 means "begins with". For version
    // 1.2.3 the field must begin with "brovik-tarvel (= 1.2.3), ": the exact version keeps apt
    // from pairing a manager with another server, and the final comma demands at least one more
    // dependency.
    EXPECT_EQ(field(packages().manager, "Depends")
                  .rfind("brovik-tarvel (= " + packages().version + "), ", 0),
              0u);
    // The postinst checked below calls addgroup, which the adduser package provides, so this
    // dependency has to be there before the package is configured.
    EXPECT_EQ(field(packages().server, "Depends").rfind("adduser, ", 0), 0u);
    EXPECT_NE(field(packages().server, "Depends").find(" libc6 (>= "), std::string::npos);
    // The metrics server loads libmicrohttpd only when it starts: no link names it.
    EXPECT_NE(field(packages().server, "Depends").find(", libmicrohttpd"), std::string::npos)
        << field(packages().server, "Depends");

    const fs::path scripts = dir_ / "control";
    // Extracts the maintainer scripts and the conffiles list, which are not part of the --contents
    // listing.
    ASSERT_EQ(run_program("/usr/bin/dpkg-deb",
                          {"--control", packages().server.string(), scripts.string()})
                  .exit_code,
              0);
    const std::string postinst = read_file(scripts / "postinst");
    EXPECT_NE(postinst.find("addgroup --system --quiet brovik-tarvel"), std::string::npos);
    EXPECT_NE(postinst.find("install -d -m 0750 -o root -g brovik-tarvel /etc/brovik-tarvel"),
              std::string::npos);
    EXPECT_TRUE(fs::exists(scripts / "prerm"));
    EXPECT_TRUE(fs::exists(scripts / "postrm"));
    // The whole file is compared, so a second conffile fails here. dpkg asks before it replaces a
    // listed file that the administrator has changed.
    EXPECT_EQ(read_file(scripts / "conffiles"), "/etc/pam.d/brovik-tarvel\n");
}

TEST_F(PackageTest, LintianReportsNothing) {
    if (!fs::exists("/usr/bin/lintian")) {
        GTEST_SKIP() << "lintian is not installed (scripts/install-deps installs it)";
    }
    // A limit of 0 shows every occurrence of a tag instead of cutting off repeated ones. Requiring
    // empty output is stricter than the exit code, because lintian can print warnings and still
    // exit with 0.
    const auto result = run_program(
        "/usr/bin/lintian",
        {"--tag-display-limit", "0", packages().server.string(), packages().manager.string()});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.exit_code, 0) << result.err;
}

// What apt would install with each package: the packages its dependencies pull, all the
// way down.
std::set<std::string> dependency_closure(const std::string& depends) {
    std::vector<std::string> args{"depends",       "--recurse",      "--no-recommends",
                                  "--no-suggests", "--no-conflicts", "--no-breaks",
                                  "--no-replaces", "--no-enhances"};
    // The optional group swallows a version restriction together with its name. "libc6 (>= 2.38),
    // libcurl4" gives libc6 and libcurl4; without the group "2.38" would match as a package name
    // of its own.
    const std::regex name(R"(([a-z0-9][a-z0-9+.-]+)(?: \([^)]*\))?)");
    for (auto it = std::sregex_iterator(depends.begin(), depends.end(), name);
         it != std::sregex_iterator(); ++it) {
        // The manager depends on the server package, which comes from this build and not from an
        // apt source, so it is not asked for. Its own dependencies are therefore not followed in
        // the manager's closure.
        if ((*it)[1] != "brovik-tarvel") {
            args.push_back((*it)[1]);
        }
    }
    const auto result = run_program("/usr/bin/apt-cache", args);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::set<std::string> closure;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        // apt-cache prints a package at the start of a line and its dependencies indented below
        // it. With --recurse those dependencies get an unindented line of their own, so the
        // indented ones can be dropped.
        if (!line.empty() && line.front() != ' ') {
            closure.insert(line);
        }
    }
    return closure;
}

std::set<std::string> window_libraries(const std::set<std::string>& packages) {
    // regex_match needs the whole name to fit, hence the ".*" endings. The digit classes keep out
    // unrelated names: "libgl[0-9x].*" takes libgl1 and libglx0 but not libglib2.0-0, and
    // "libxi[0-9].*" takes libxi6 but not libxinerama1.
    const std::regex window(
        "(lib)?qt.*|libx11.*|libxcb.*|libxkb.*|libxext.*|libxrender.*|libxi[0-9].*|libxau.*|"
        "libwayland.*|libgl[0-9x].*|libegl.*|libdrm.*|libgbm.*");
    std::set<std::string> found;
    for (const auto& package : packages) {
        if (std::regex_match(package, window)) {
            found.insert(package);
        }
    }
    return found;
}

// A server without a display gets no window library with the server package; the
// manager's closure shows that the check sees such libraries.
TEST_F(PackageTest, TheServerPackagePullsNoWindowLibrary) {
    if (!fs::exists("/usr/bin/apt-cache")) {
        GTEST_SKIP() << "apt is not installed";
    }
    const auto server = dependency_closure(field(packages().server, "Depends"));
    // An empty closure would pass the next check without proving anything, so a library known to
    // be in it is looked for first.
    EXPECT_TRUE(server.contains("libcurl4")) << testing::PrintToString(server);
    EXPECT_EQ(window_libraries(server), std::set<std::string>{});
    const auto manager = dependency_closure(field(packages().manager, "Depends"));
    EXPECT_TRUE(window_libraries(manager).contains("libqt6widgets6"));
}

// The page as man prints it, without hyphenation or justification.
std::string manual_page(const fs::path& page) {
    // The callers search for literal text. A hyphenated line end would split an option name,
    // justification could widen the spaces in "key = value", and a narrow page would wrap long
    // lines. An empty MAN_KEEP_FORMATTING counts as unset, so no formatting codes reach the
    // output.
    const auto shown = run_program("/usr/bin/man", {"--nh", "--nj", "-l", page.string()},
                                   {"MANWIDTH=200", "MAN_KEEP_FORMATTING=", "LC_ALL=C.UTF-8"});
    EXPECT_EQ(shown.exit_code, 0) << shown.err;
    return shown.out;
}

TEST_F(PackageTest, TheServersManualPageShowsEveryOptionOfHelp) {
    if (!fs::exists("/usr/bin/man")) {
        GTEST_SKIP() << "man-db is not installed";
    }
    const fs::path root = unpacked(packages().server);
    const std::string page = manual_page(root / "usr/share/man/man8/brovik-tarvel-server.8.gz");
    const auto help = run_program(root / "usr/bin/brovik-tarvel-server", {"--help"});
    ASSERT_EQ(help.exit_code, 0);
    const auto options = options_named_in(help.out);
    // Without a lower bound, a help text from which no option could be read would make the loop
    // below pass with nothing compared.
    ASSERT_GT(options.size(), 30u);
    const auto shown = options_named_in(page);
    for (const auto& option : options) {
        EXPECT_TRUE(shown.contains(option)) << option;
    }
    const fs::path manager_root = unpacked(packages().manager);
    EXPECT_NE(manual_page(manager_root / "usr/share/man/man1/brovik-tarvel-manager.1.gz")
                  .find("brovik-tarvel-manager - the Server Manager window"),
              std::string::npos);
}

// Every key that the settings object and the monitoring settings know, with its
// default, as the page prints it: "key = default".
TEST_F(PackageTest, TheSettingsPageShowsEveryKeyWithItsDefault) {
    if (!fs::exists("/usr/bin/man")) {
        GTEST_SKIP() << "man-db is not installed";
    }
    // Declared before the settings object, so it is in place when that object is built and is
    // destroyed after it.
    IsolatedMachine machine;
    const std::string page =
        manual_page(unpacked(packages().server) / "usr/share/man/man5/brovik-tarvel.conf.5.gz");
    const auto shows = [&page](const std::string& key, const std::string& value) {
        // The line break ends the match, so a default of 80 is not found in "port = 8080". An
        // empty default must be printed as "(empty)", since a bare "key = " would tell the reader
        // nothing.
        return page.find(key + " = " + (value.empty() ? "(empty)" : value) + "\n") !=
               std::string::npos;
    };
    const core::ConfigFact settings;
    std::size_t keys = 0;
    for (const auto& section : settings.config.sections()) {
        for (const auto& [key, value] : section.entries()) {
            EXPECT_TRUE(shows(key, value)) << section.name() << " " << key << " = " << value;
            ++keys;
        }
    }
    for (const auto& [section, entries] : core::monitoring_settings::defaults()) {
        for (const auto& [key, value] : entries) {
            EXPECT_TRUE(shows(key, value)) << section << " " << key << " = " << value;
            ++keys;
        }
    }
    // Guards both loops at once: if the defaults came back nearly empty, the checks inside them
    // would hardly run.
    EXPECT_GT(keys, 40u);
    // For these names the key alone has to appear; whatever the page prints after the equals sign
    // is accepted.
    for (const std::string key : {"account", "password", "applied_revision", "allowed_extensions",
                                  "type_mapping", "type_default", "folder_mappings"}) {
        EXPECT_NE(page.find(key + " = "), std::string::npos) << key;
    }
}

TEST_F(PackageTest, TheUnpackedProgramRunsFromItsOwnTree) {
    const fs::path root = unpacked(packages().server);
    // These paths lie in the scratch folder, so the --status run and the window run below are
    // pointed at files of this test. Nothing has been written there yet, which is why the status
    // is expected to say not_installed.
    const std::vector<std::string> env{"PROGRAMDATA=" + (dir_ / "data").string(),
                                       "TARVEL_SCM_DIR=" + (dir_ / "scm").string(),
                                       "TARVEL_MACHINE_KEY=" + (dir_ / "machine.key").string()};
    const fs::path program = root / "usr" / "bin" / "brovik-tarvel-server";
    // The program's own version is the package's.
    EXPECT_EQ(run_program(program, {"--version"}).out,
              "brovik-tarvel-server " + packages().version + "\n");
    const auto status = run_program(program, {"--status"}, env);
    EXPECT_EQ(status.exit_code, 0) << status.err;
    EXPECT_NE(status.out.find("default"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("not_installed"), std::string::npos) << status.out;

    // Without the manager's package the window role says which package it needs.
    auto window_env = env;
    // Qt's offscreen platform needs no display, so a missing display cannot be the reason for the
    // failure expected next.
    window_env.push_back("QT_QPA_PLATFORM=offscreen");
    const auto window = run_program(program, {}, window_env);
    EXPECT_EQ(window.exit_code, 1);
    EXPECT_NE(window.err.find("package brovik-tarvel-manager"), std::string::npos) << window.err;

    // The boot unit names the packaged program; systemd accepts it once that program
    // is where it says, here in the unpacked root.
    const std::string installed = "/usr/bin/brovik-tarvel-server";
    std::string unit = read_file(root / "usr/lib/systemd/system/brovik-tarvel-boot.service");
    // Asserted first, because the loop below would silently change nothing if the unit named
    // another path.
    ASSERT_NE(unit.find("ExecStart=" + installed + " --start-auto-services"), std::string::npos);
    const std::string unpacked_program = program.string();
    // The unpacked path itself ends in the installed path, so the search must go on behind the
    // replacement or it would never end. With a root of "/tmp/t/root" (11 characters), a match at
    // 100 is replaced by 40 characters that contain the installed path again at 111; the next
    // search starts at 140.
    for (auto at = unit.find(installed); at != std::string::npos;
         at = unit.find(installed, at + unpacked_program.size())) {
        unit.replace(at, installed.size(), unpacked_program);
    }
    // The file keeps the unit's name because systemd takes the unit type from the suffix.
    const fs::path unpacked_unit = dir_ / "brovik-tarvel-boot.service";
    write_file(unpacked_unit, unit);
    const auto verify = run_program("/usr/bin/systemd-analyze", {"verify", unpacked_unit.string()});
    EXPECT_EQ(verify.exit_code, 0) << verify.err;
    // systemd-analyze can warn about a unit on its error output and still exit with 0, so that
    // output must be empty as well.
    EXPECT_EQ(verify.err, "");
}

}  // namespace
}  // namespace tarvel::test
