#pragma once
// The Debian packages of this build tree, built once per test binary: as the project's
// version, and the same tree again as a later version for upgrades.
#include <filesystem>
#include <string>

namespace tarvel::test {

struct PackagePair {
    std::string version;
    std::filesystem::path server;   // brovik-tarvel_<version>_<arch>.deb
    std::filesystem::path manager;  // brovik-tarvel-manager_<version>_<arch>.deb
};

struct BuiltPackages {
    PackagePair current;
    PackagePair next;
    // Why they could not be built; empty when they were.
    std::string failure;
};

// Built at the first call (scripts/build-package, twice); the files live to the end of
// the test binary.
const BuiltPackages& built_packages();

// A folder of its own for a test, removed at the end of the test binary.
std::filesystem::path scratch_folder(const std::string& name);

}  // namespace tarvel::test
