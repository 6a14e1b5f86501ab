#pragma once
// Daily log files beside each settings file, switched at midnight UTC and kept for
// 90 days, also in processes that run for months.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/log.hpp"

namespace tarvel::core {

inline constexpr int LOG_RETENTION_DAYS = 90;

using Clock = std::function<std::chrono::system_clock::time_point()>;

// Sets up the process-wide logger for the settings file's folder; safe to call any
// number of times.
log::Logger& init_logging(const std::filesystem::path& user_config_file);

// Deletes "*.log" files of the folder last modified before now minus 90 days, except
// the active file. Errors on single files are ignored.
void cleanup_logs(const std::filesystem::path& folder,
                  std::optional<std::chrono::system_clock::time_point> now = std::nullopt,
                  const std::optional<std::filesystem::path>& active = std::nullopt);

}  // namespace tarvel::core
