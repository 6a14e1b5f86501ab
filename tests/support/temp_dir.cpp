/*
 * Gives tests a private folder, environment variables that return to their old values, and small
 * file helpers. IsolatedMachine combines the first two by pointing the product's variables at
 * paths inside its own folder.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platforms/base/environment.hpp"

namespace tarvel::test {
namespace fs = std::filesystem;

// A random name made only by this process: create_directory fails for a name taken.
TempDir::TempDir() {
    std::random_device random;
    const fs::path base = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        path_ = base / ("tarvel-test-" + std::to_string(random()));
        if (fs::create_directory(path_)) {
            // Replaces whatever mode the umask left with access for the owner alone.
            fs::permissions(path_, fs::perms::owner_all, fs::perm_options::replace);
            return;
        }
    }
    throw std::runtime_error("cannot make a temporary folder in " + base.string());
}

// A test may have taken the folder's own mode bits away, so they are added back before the
// removal. Errors go to ec, since a destructor must not throw.
TempDir::~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // Copied before the change below. old_ stays without a value when the variable was unset,
    // which the destructor tells apart from an empty one.
    if (const char* old = std::getenv(name_.c_str()); old != nullptr) {
        old_ = old;
    }
    if (value) {
        platform::set_env(name_, *value);
    } else {
        platform::unset_env(name_);
    }
}

ScopedEnv::~ScopedEnv() {
    if (old_) {
        platform::set_env(name_, *old_);
    } else {
        platform::unset_env(name_);
    }
}

// The folder is declared first, so it exists before the paths are built, and it is removed only
// after the variables are restored. The subfolders are named here but not created.
IsolatedMachine::IsolatedMachine()
    : programdata_("PROGRAMDATA", (dir_ / "programdata").string()),
      machine_key_("TARVEL_MACHINE_KEY", (dir_ / "machine.key").string()),
      scm_dir_("TARVEL_SCM_DIR", (dir_ / "scm").string()),
      config_dirs_("XDG_CONFIG_DIRS", (dir_ / "xdg").string()),
      client_("TARVEL_CLIENT_ID", std::nullopt) {}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    std::ostringstream out;
    // For an empty file this sets the fail bit on out, yet str() still returns an empty string.
    out << in.rdbuf();
    return out.str();
}

void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Buffered content may reach the disk only at the flush, so a failed write shows up here.
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

std::chrono::system_clock::time_point modified(const fs::path& path) {
    return std::chrono::file_clock::to_sys(fs::last_write_time(path));
}

void set_modified(const fs::path& path, std::chrono::system_clock::time_point time) {
    fs::last_write_time(path, std::chrono::file_clock::from_sys(time));
}

}  // namespace tarvel::test
