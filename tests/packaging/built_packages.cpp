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

// The two paths that scripts/build-package prints; the failure's text when it fails.
std::string build(const fs::path& out, const std::string& version, PackagePair& pair) {
    fs::create_directories(out);
    std::vector<std::string> args{TARVEL_BUILD_DIR, out.string()};
    if (!version.empty()) {
        args.push_back(version);
    }
    const auto built = run_program(fs::path(TARVEL_SOURCE_DIR) / "scripts" / "build-package", args);
    if (built.exit_code != 0) {
        return "scripts/build-package failed: " + built.err;
    }
    std::istringstream lines(built.out);
    std::string server;
    std::string manager;
    std::getline(lines, server);
    std::getline(lines, manager);
    pair.server = server;
    pair.manager = manager;
    const auto field = run_program("/usr/bin/dpkg-deb", {"--field", server, "Version"});
    pair.version = field.out.substr(0, field.out.find('\n'));
    return fs::exists(pair.server) && fs::exists(pair.manager)
               ? ""
               : "scripts/build-package printed no packages: " + built.out;
}

BuiltPackages build_both() {
    BuiltPackages packages;
    packages.failure = build(folder() / "current", "", packages.current);
    if (packages.failure.empty()) {
        packages.failure =
            build(folder() / "next", packages.current.version + "+next", packages.next);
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
