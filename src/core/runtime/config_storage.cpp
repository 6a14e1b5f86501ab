#include "core/runtime/config_storage.hpp"

#include <fmt/format.h>

#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "common/error.hpp"
#include "common/path_text.hpp"
#include "platforms/base/file_sync.hpp"

namespace tarvel::core {
namespace fs = std::filesystem;
namespace {

constexpr std::chrono::milliseconds LOCK_RETRY_INTERVAL{50};

void create_parent(const fs::path& path) {
    if (const fs::path parent = path.parent_path(); !parent.empty()) {
        fs::create_directories(parent);
    }
}

std::string random_part() {
    static constexpr std::string_view alphabet =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";
    std::random_device device;
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string part(12, ' ');
    for (auto& c : part) {
        c = alphabet[pick(device)];
    }
    return part;
}

fs::path new_temporary_path(const fs::path& target) {
    fs::path candidate;
    do {
        candidate = target.parent_path() /
                    utf8_path("." + path_text(target.filename()) + random_part() + ".tmp");
    } while (fs::exists(candidate));
    return candidate;
}

// The temporary takes the target's mode and owner before it holds any content, so a
// file kept from other accounts (user.ini, 0600) never becomes readable by them.
void write_temporary(const fs::path& temporary, const fs::path& target,
                     const std::function<void(std::ostream&)>& writer) {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) {
        throw OSError(fmt::format("Cannot create {}", path_text(temporary)));
    }
    if (std::error_code ec; fs::exists(target, ec)) {
        platform::copy_mode_and_owner(target, temporary);
    }
    writer(out);
    out.flush();
    out.close();
    if (!out) {
        throw OSError(fmt::format("Cannot write {}", path_text(temporary)));
    }
    platform::sync_file(temporary);
}

}  // namespace

StorageLock storage_lock(const fs::path& path) {
    create_parent(path);
    fs::path lock_path = path;
    lock_path += ".lock";
    const auto deadline = std::chrono::steady_clock::now() + STORAGE_LOCK_TIMEOUT;
    while (true) {
        if (auto lock = platform::FileLock::try_acquire(lock_path)) {
            return StorageLock(std::move(*lock));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            throw LockTimeout(fmt::format("Timed out waiting for the lock on {}", path_text(path)));
        }
        std::this_thread::sleep_for(LOCK_RETRY_INTERVAL);
    }
}

void atomic_write(const fs::path& path, const std::function<void(std::ostream&)>& writer) {
    create_parent(path);
    const fs::path temporary = new_temporary_path(path);
    try {
        write_temporary(temporary, path, writer);
        std::error_code ec;
        fs::rename(temporary, path, ec);
        if (ec) {
            throw OSError(fmt::format("Cannot replace {}: {}", path_text(path), ec.message()));
        }
    } catch (...) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw;
    }
    platform::sync_directory(path.parent_path().empty() ? fs::path(".") : path.parent_path());
}

void write_json(const fs::path& path, const nlohmann::ordered_json& value) {
    // Serialise first: a value that cannot be written as JSON must not touch the file.
    const std::string text = value.dump(2, ' ', true);
    atomic_write(path, [&](std::ostream& out) { out << text; });
}

}  // namespace tarvel::core
