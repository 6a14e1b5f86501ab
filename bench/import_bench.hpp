#pragma once
// The journaled importer against the least a verified move costs with the standard
// tools: cp, sha256sum of the copies, sync, and the removal of the sources.
#include <filesystem>

#include "bench_support.hpp"

namespace tarvel::bench {

// work: an empty folder for the source trees, the settings and the upload tree.
Figure import_small_ratio(const std::filesystem::path& work);
Figure import_large_ratio(const std::filesystem::path& work);

}  // namespace tarvel::bench
