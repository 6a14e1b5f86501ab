#include "import_bench.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/runtime/config.hpp"
#include "core/upload/folder_importer.hpp"
#include "core/upload/upload_folders.hpp"
#include "file_tree.hpp"
#include "memory_scratch.hpp"
#include "platforms/base/platform_manager.hpp"

namespace tarvel::bench {
namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

constexpr int SMALL_RUNS = 3;
constexpr int LARGE_RUNS = 3;
constexpr std::size_t KIB = 1024;
constexpr std::size_t MIB = 1024 * KIB;
// What a file takes in memory at the least.
constexpr std::size_t PAGE_BYTES = 4 * KIB;
constexpr std::uintmax_t SCRATCH_SPARE_BYTES = 512 * MIB;

// Files of one size in folders of at most 100.
struct FileGroup {
    std::size_t count;
    std::size_t bytes;
};

std::size_t total_files(const std::vector<FileGroup>& groups) {
    std::size_t files = 0;
    for (const auto& group : groups) {
        files += group.count;
    }
    return files;
}

// Settled an hour ago, so that every file is ready to move.
void make_source(const fs::path& source, const std::vector<FileGroup>& groups) {
    const auto settled = system_clock::now() - std::chrono::hours(1);
    std::size_t index = 0;
    for (const auto& group : groups) {
        for (std::size_t i = 0; i < group.count; ++i, ++index) {
            const fs::path file =
                source / fmt::format("S{:03}", index / 100) / fmt::format("f{:05}.pdf", index);
            write_file_of_size(file, group.bytes);
            fs::last_write_time(file, std::chrono::file_clock::from_sys(settled));
        }
    }
}

std::unique_ptr<core::ConfigFact> import_settings(const fs::path& work, const fs::path& source) {
    const fs::path settings_dir = work / "import-settings";
    std::shared_ptr<platform::PlatformManager> manager =
        platform::PlatformFactory::create_platform_manager([settings_dir] { return settings_dir; });
    auto settings =
        std::make_unique<core::ConfigFact>(core::TranslateFn{}, std::move(manager), settings_dir);
    settings->set("DIRECTORIES", "base_dir", (work / "import-base").string());
    settings->set(
        "DIRECTORIES", "folder_mappings",
        nlohmann::json::array({{{"id", "bench"}, {"source", source.string()}, {"target", "Scans"}}})
            .dump());
    return settings;
}

std::uintmax_t total_bytes(const std::vector<FileGroup>& groups) {
    std::uintmax_t bytes = 0;
    for (const auto& group : groups) {
        bytes += group.count * std::max(group.bytes, PAGE_BYTES);
    }
    return bytes;
}

// The sources lie in memory where there is room, as another file system (a share) the
// files come from; the copies, their flushes to disk and the baseline's go to the disk.
// Removing the sources, which both sides do, then costs what it costs on most disks
// rather than the discard of every freed block that this kind of machine's disk makes.
Figure import_ratio(const fs::path& work, const std::vector<FileGroup>& groups, int runs,
                    const std::string& name, const std::string& what, double target) {
    const MemoryScratch scratch(work, total_bytes(groups) + SCRATCH_SPARE_BYTES,
                                "the import sources");
    const fs::path source = scratch.path() / "import-source";
    const fs::path baseline_dest = work / "import-baseline";
    const auto settings = import_settings(work, source);
    const fs::path dest = core::UploadFolders(*settings).root() / "Scans";
    const std::size_t files = total_files(groups);
    const std::string script = fmt::format(
        "cp -r '{0}/.' '{1}' && find '{1}' -type f -exec sha256sum {{}} + >/dev/null && sync && "
        "find '{0}' -type f -delete",
        source.string(), baseline_dest.string());
    const std::string shell = program_path("sh");

    const Sides sides = measure_sides(
        runs,
        [&] {
            core::FolderImporter importer(*settings);
            if (const int moved = importer.run(); moved != static_cast<int>(files)) {
                throw std::runtime_error(fmt::format("imported {} of {} files", moved, files));
            }
        },
        [&] {
            run_program({shell, "-c", script});
        },
        [&] {
            fs::remove_all(source);
            fs::remove_all(dest);
            fs::remove_all(baseline_dest);
            fs::create_directories(dest);
            fs::create_directories(baseline_dest);
            make_source(source, groups);
            // The write-back of the new tree would otherwise land in the run.
            ::sync();
        });
    note(fmt::format(
        "import of {} from {}: FolderImporter::run {:.1f} ms, cp + sha256sum + "
        "sync {:.1f} ms (medians of {})",
        what, source.parent_path().string(), sides.measured * 1e3, sides.baseline * 1e3, runs));
    fs::remove_all(source);
    fs::remove_all(dest);
    fs::remove_all(baseline_dest);
    return {name, sides.ratio(), "ratio", target};
}

}  // namespace

Figure import_small_ratio(const fs::path& work) {
    return import_ratio(work, {{10'000, 4 * KIB}}, SMALL_RUNS, "import_small_ratio",
                        "10,000 files of 4 KiB", 2.0);
}

Figure import_large_ratio(const fs::path& work) {
    return import_ratio(work, {{2, 256 * MIB}, {128, 2 * MIB}, {4096, 64 * KIB}}, LARGE_RUNS,
                        "import_large_ratio", "1 GiB in 4,226 files of 256 MiB, 2 MiB and 64 KiB",
                        1.25);
}

}  // namespace tarvel::bench
