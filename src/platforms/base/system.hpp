#pragma once
// Operating-system services that portable code needs. Implemented once per platform.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvel::platform {

// The operating system's name: "linux", "macos", "windows" or "unknown".
std::string os_name();
void set_env(std::string_view name, std::string_view value);
void unset_env(std::string_view name);

std::string host_name();
// The identifier of the running process.
int process_id();
// The account the process runs as, in the product's "DOMAIN\user" form: "LocalSystem"
// for root, ".\<name>" for a local account, a directory-service name ("DOMAIN\user",
// "user@domain") as it is.
std::string process_account();
// The 48-bit address of the non-loopback interface with the lowest index and a
// non-zero address; none when there is no such interface.
std::optional<std::uint64_t> hardware_node();
std::filesystem::path executable_path();
// The arguments the process was started with, the program name first.
std::vector<std::string> process_arguments();
// True when the locale's time format is a 24-hour one.
bool locale_uses_24_hour_clock();

// Replaces a closed standard input, output or error stream by the null device.
void ensure_standard_streams();

// Forces a file's content, or a folder's entries, to the disk. Throws OSError.
void sync_file(const std::filesystem::path& path);
void sync_directory(const std::filesystem::path& path);

// Removes a folder only when it is empty: never a file, and a symbolic link is refused
// rather than followed. Throws OSError (not empty, in use, access denied, no folder).
void remove_empty_directory(const std::filesystem::path& path);

// An exclusive advisory lock on a file held through its own descriptor, so threads
// of one process exclude each other as processes do.
class FileLock {
  public:
    // Opens (creating) the file and tries the lock once without waiting; none when
    // another holder keeps it. Throws OSError when the file cannot be opened.
    static std::optional<FileLock> try_acquire(const std::filesystem::path& path);
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

  private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// The bytes of the machine key file ($TARVEL_MACHINE_KEY or
// /etc/brovik-tarvel/machine.key), created with 32 random bytes on first use.
std::string machine_key_bytes();
// The machine identifier that salts the key derivation; empty when missing.
std::string machine_id();

}  // namespace tarvel::platform
