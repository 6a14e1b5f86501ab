#pragma once
// The machine-wide settings folder "global" and its settings.ini, which hold what is
// true for the whole machine rather than one client: the general service account and
// the general monitoring settings.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace tarvel::core::application_settings {

using Section = std::map<std::string, std::string>;

// The "global" folder of the machine-wide data folder, created when missing.
std::filesystem::path directory();
std::filesystem::path settings_path();

// The SERVICE section; empty when the file or the section is missing.
Section read_service(const std::optional<std::filesystem::path>& path = std::nullopt);
// Replaces the whole SERVICE section under the file's lock; other sections stay.
void write_service(const Section& values,
                   const std::optional<std::filesystem::path>& path = std::nullopt);

// Modification time of settings.ini in nanoseconds; 0 when the file does not exist.
std::int64_t stamp();

}  // namespace tarvel::core::application_settings
