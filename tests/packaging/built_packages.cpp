/*
 * Builds the Debian packages for the packaging tests with one run of scripts/build-package and
 * gives tests scratch folders. The result sits in a function-local static, so the first call does
 * the build and later calls get the same object, a failed build included. Packages and scratch
 * folders share one temporary folder.
 */
#include "packaging/built_packages.hpp"

#include <memory>
#include <sstream>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::test {

namespace fs = std::filesystem;

namespace {

TempDir& folder() {
    static TempDir dir;
    return dir;
}

// A cache line "CMAKE_PROJECT_VERSION:STATIC=1.4.0" gives "1.4.0"; without such a line the result
// is empty.
std::string project_version() {
    std::istringstream cache(read_file(fs::path(TARVEL_BUILD_DIR) / "CMakeCache.txt"));
    const std::string key = "CMAKE_PROJECT_VERSION:STATIC=";
    for (std::string line; std::getline(cache, line);) {
        if (line.starts_with(key)) {
            return line.substr(key.size());
        }
    }
    return "";
}

// One run of scripts/build-package for both versions, which stages the tree once.
BuiltPackages build_both() {
    BuiltPackages packages;
    packages.current.version = project_version();
    // dpkg sorts 1.4.0+next after 1.4.0, which makes the second package an upgrade of the first.
    packages.next.version = packages.current.version + "+next";
    const fs::path out = folder() / "packages";
    fs::create_directories(out);
    // dpkg-deb's xz at its fastest level: the sanitizer build's executables are large,
    // and the tests do not weigh the packages.
    const auto built = run_program(
        fs::path(TARVEL_SOURCE_DIR) / "scripts" / "build-package",
        {TARVEL_BUILD_DIR, out.string(), packages.current.version, packages.next.version},
        {"DPKG_DEB_COMPRESSOR_LEVEL=1"});
    if (built.exit_code != 0) {
        packages.failure = "scripts/build-package failed: " + built.err;
        return packages;
    }
    std::istringstream lines(built.out);
    // The paths are read in the order of the versions passed above, server before manager. Missing
    // lines leave empty paths, which do not exist and so set failure.
    for (PackagePair* pair : {&packages.current, &packages.next}) {
        std::string server;
        std::string manager;
        std::getline(lines, server);
        std::getline(lines, manager);
        pair->server = server;
        pair->manager = manager;
        if (!fs::exists(pair->server) || !fs::exists(pair->manager)) {
            packages.failure = "scripts/build-package printed no packages: " + built.out;
        }
    }
    return packages;
}

}  // namespace

const BuiltPackages& built_packages() {
    static const BuiltPackages packages = build_both();
    return packages;
}

fs::path scratch_folder(const std::string& name) {
    const fs::path path = folder() / "scratch" / name;
    fs::create_directories(path);
    return path;
}

}  // namespace tarvel::test
