#pragma once
// A folder in memory for the trees that every run of a figure makes and removes again.
// This kind of machine's disk discards each freed block while its file is removed, so
// clearing tens of thousands of files there takes minutes, and where files are removed
// in the timed work that cost lands on both sides alike and pulls the ratio towards 1.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "support/temp_dir.hpp"

namespace tarvel::bench {

class MemoryScratch {
  public:
    // Below /dev/shm when it has `bytes` free, else below fallback (with a note).
    MemoryScratch(const std::filesystem::path& fallback, std::uintmax_t bytes,
                  std::string_view what);
    const std::filesystem::path& path() const { return path_; }

  private:
    std::unique_ptr<test::TempDir> dir_;
    std::filesystem::path path_;
};

}  // namespace tarvel::bench
