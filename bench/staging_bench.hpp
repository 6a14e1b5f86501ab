#pragma once
// Staging against the file system's own floor: a scan of a large tree where nothing is
// ready against find(1), a whole idle pass (listing and empty-folder cleanup) against
// find(1), the memory one pass costs per file, and the staging of ready files against
// a program doing only the work staging must do (time, lock test, rename, record).
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"

namespace tarvel::bench {

// work: an empty folder for the trees, the settings and the staging folder.
Figure stage_scan_ratio(const std::filesystem::path& work);
// One idle pass over `files` waiting files below "Upload Folders": a full one, or one of
// a running engine where nothing changed (stage_unchanged_pass_ratio); the figure's
// name carries the suffix (stage_pass_ratio_1m).
Figure stage_pass_ratio(const std::filesystem::path& work, std::size_t files,
                        const std::string& suffix, bool unchanged);
Figure stage_memory_bytes_per_file(const std::filesystem::path& work);
// 100,000 ready files staged against the baseline program: by a running engine's
// processor (stage_move_ratio), or by the first pass of a new one
// (stage_first_pass_ratio).
Figure stage_ready_ratio(const std::filesystem::path& work, bool first_pass);

// The child side of stage_memory_bytes_per_file, run as
// "tarvel-bench STAGE_MEMORY_CHILD_FLAG WORK".
inline constexpr std::string_view STAGE_MEMORY_CHILD_FLAG = "--stage-memory-child";
int run_stage_memory_child(const std::vector<std::string>& args);

}  // namespace tarvel::bench
