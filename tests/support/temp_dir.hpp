#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace tarvel::test {

// A fresh folder under the system's temporary folder, removed with its content.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& child) const {
        return path_ / child;
    }

  private:
    std::filesystem::path path_;
};

// Sets (or with no value unsets) an environment variable for the scope's life.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// PROGRAMDATA, TARVEL_MACHINE_KEY, TARVEL_SCM_DIR and XDG_CONFIG_DIRS (the autostart
// entries) inside a temporary folder, so a test never touches the machine's own data.
class IsolatedMachine {
  public:
    IsolatedMachine();
    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path data_root() const { return dir_ / "programdata" / "Brovik Tarvel"; }
    std::filesystem::path autostart_dir() const { return dir_ / "xdg" / "autostart"; }

  private:
    TempDir dir_;
    ScopedEnv programdata_;
    ScopedEnv machine_key_;
    ScopedEnv scm_dir_;
    ScopedEnv config_dirs_;
    ScopedEnv client_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);
// The file's modification time, read and set as a moment of the system clock.
std::chrono::system_clock::time_point modified(const std::filesystem::path& path);
void set_modified(const std::filesystem::path& path, std::chrono::system_clock::time_point time);

}  // namespace tarvel::test
