#pragma once
// Staging against the file system's own floor: a scan of a large tree where nothing is
// ready against find(1), and the staging of ready files against bare renames.
#include <filesystem>

#include "bench_support.hpp"

namespace tarvel::bench {

// work: an empty folder for the trees, the settings and the staging folder.
Figure stage_scan_ratio(const std::filesystem::path& work);
Figure stage_move_ratio(const std::filesystem::path& work);

}  // namespace tarvel::bench
