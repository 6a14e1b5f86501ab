/*
 * Reads and replaces the SERVICE section of the machine-wide settings file and tells when that
 * file last changed. Reading needs no existing file, while writing takes the storage lock first
 * and carries the other sections over from disk.
 */
#include "core/runtime/application_settings.hpp"

#include <chrono>

#include "core/runtime/config_storage.hpp"
#include "core/runtime/edition.hpp"
#include "core/runtime/ini.hpp"

namespace tarvel::core::application_settings {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view SERVICE_SECTION = "SERVICE";

IniDocument load_if_present(const fs::path& path) {
    return fs::exists(path) ? IniDocument::load(path) : IniDocument{};
}

}  // namespace

fs::path directory() {
    // settings_path comes through here, so even asking for the stamp creates the folder.
    const fs::path dir = get_server_root() / "global";
    fs::create_directories(dir);
    return dir;
}

fs::path settings_path() {
    return directory() / "settings.ini";
}

Section read_service(const std::optional<fs::path>& path) {
    const IniDocument doc = load_if_present(path.value_or(settings_path()));
    Section values;
    if (const IniSection* service = doc.find(SERVICE_SECTION)) {
        for (const auto& [key, value] : service->entries()) {
            values.emplace(key, value);
        }
    }
    return values;
}

void write_service(const Section& values, const std::optional<fs::path>& path) {
    const fs::path target = path.value_or(settings_path());
    // Taken before the file is read, so that another writer using this lock cannot save between
    // the read and the write and be overwritten.
    const auto lock = storage_lock(target);
    IniDocument doc = load_if_present(target);
    IniSection& service = doc.section(SERVICE_SECTION);
    // Keys missing from the given values disappear from the file.
    service.clear();
    for (const auto& [key, value] : values) {
        service.set(key, value);
    }
    atomic_write(target, [&](std::ostream& out) { out << doc.to_string(); });
}

std::int64_t stamp() {
    std::error_code ec;
    const auto modified = fs::last_write_time(settings_path(), ec);
    if (ec) {
        return 0;
    }
    // The file clock's epoch depends on the platform; the conversion gives nanoseconds since the
    // Unix epoch.
    const auto since_epoch = std::chrono::file_clock::to_sys(modified).time_since_epoch();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
}

}  // namespace tarvel::core::application_settings
