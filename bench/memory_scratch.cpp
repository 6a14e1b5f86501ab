/*
 * Gives short-lived benchmark files a temporary directory in shared memory if enough is free
 * there, else the caller's fallback.
 */
#include "memory_scratch.hpp"

#include <fmt/format.h>

#include <string>
#include <system_error>

#include "bench_support.hpp"

namespace tarvel::bench {
namespace fs = std::filesystem;

namespace {

constexpr const char* MEMORY_FOLDER = "/dev/shm";

}  // namespace

MemoryScratch::MemoryScratch(const fs::path& fallback, std::uintmax_t bytes,
                             std::string_view what) {
    std::error_code ec;
    // On failure space() reports the largest possible size, so ec must be tested too.
    if (fs::space(MEMORY_FOLDER, ec).available >= bytes && !ec) {
        const test::ScopedEnv tmpdir("TMPDIR", MEMORY_FOLDER);
        dir_ = std::make_unique<test::TempDir>();
        path_ = dir_->path();
        return;
    }
    note(fmt::format("{} lie below {}: no room in {}", what, fallback.string(), MEMORY_FOLDER));
    path_ = fallback;
}

}  // namespace tarvel::bench
