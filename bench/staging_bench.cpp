#include "staging_bench.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/runtime/config.hpp"
#include "core/runtime/logging.hpp"
#include "core/upload/file_processor.hpp"
#include "core/upload/upload_folders.hpp"
#include "file_tree.hpp"
#include "platforms/base/platform_manager.hpp"

namespace tarvel::bench {
namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

constexpr int SCAN_RUNS = 7;
constexpr int PASS_RUNS = 5;
constexpr int MOVE_RUNS = 3;
constexpr std::size_t FILES_PER_FOLDER = 100;
constexpr std::size_t MEMORY_FILES = 100'000;

// Settings of their own below work, uploading from work/base, with the platform
// manager the engine has, so that staging makes the engine's own lock test.
std::unique_ptr<core::ConfigFact> make_settings(const fs::path& work) {
    const fs::path settings_dir = work / "settings";
    std::shared_ptr<platform::PlatformManager> manager =
        platform::PlatformFactory::create_platform_manager([settings_dir] { return settings_dir; });
    auto settings =
        std::make_unique<core::ConfigFact>(core::TranslateFn{}, std::move(manager), settings_dir);
    settings->set("DIRECTORIES", "base_dir", (work / "base").string());
    return settings;
}

// `files` files of `bytes` each in folders of FILES_PER_FOLDER, below ten watched folders.
TreeShape shape_of(std::size_t files, std::size_t bytes,
                   std::optional<system_clock::time_point> modified) {
    const std::size_t folders = files / FILES_PER_FOLDER;
    return {.watched_folders = 10,
            .folders_per_watched = static_cast<int>(folders / 10),
            .files_per_folder = static_cast<int>(FILES_PER_FOLDER),
            .file_bytes = bytes,
            .modified = modified};
}

std::vector<std::string> with_watched(std::vector<std::string> args,
                                      const std::vector<fs::path>& watched) {
    for (const auto& folder : watched) {
        args.push_back(folder.string());
    }
    return args;
}

}  // namespace

Figure stage_scan_ratio(const fs::path& work) {
    const auto settings = make_settings(work);
    // Below the upload root, where the processor lists watched folders.
    const fs::path tree = core::UploadFolders(*settings).root();
    // Every file is written after this instant, so none is old enough to stage.
    const auto now = system_clock::now();
    const auto watched = make_tree(tree, {.watched_folders = 10,
                                          .folders_per_watched = 100,
                                          .files_per_folder = 100,
                                          .file_bytes = 0,
                                          .modified = std::nullopt});
    const std::string find = program_path("find");

    // A new processor per run, as at the engine's start: a running one reads nothing of a
    // tree where nothing changed (stage_unchanged_pass_ratio).
    const Sides sides = measure_sides(
        SCAN_RUNS,
        [&] {
            core::FileProcessor processor(*settings, [now] { return now; });
            if (const auto staged = processor.collect_ready_files(watched); !staged.empty()) {
                throw std::runtime_error(fmt::format("scan staged {} files", staged.size()));
            }
        },
        [&] {
            run_program({find, tree.string(), "-type", "f", "-printf", "%T@ %p\n"});
        });
    note(
        fmt::format("scan of 100,000 files in 1,000 folders on disk by a new processor: "
                    "collect_ready_files {:.1f} ms, "
                    "find {:.1f} ms (medians of {})",
                    sides.measured * 1e3, sides.baseline * 1e3, SCAN_RUNS));
    fs::remove_all(tree);
    return {"stage_scan_ratio", sides.ratio(), "ratio", 1.5};
}

// What a cycle of an engine with waiting files costs: the listing that finds nothing
// ready, then the sweep of emptied upload folders, as the engine runs them. A fresh
// processor reads the whole tree, as at the engine's start; a running one reads again
// only what changed, here nothing.
Figure stage_pass_ratio(const fs::path& work, std::size_t files, const std::string& suffix,
                        bool unchanged) {
    const auto settings = make_settings(work);
    const core::UploadFolders folders(*settings);
    const fs::path tree = folders.root();
    const auto now = system_clock::now();
    const auto watched = make_tree(tree, shape_of(files, 0, std::nullopt));
    auto processor = std::make_unique<core::FileProcessor>(*settings, [now] { return now; });
    const std::string find = program_path("find");

    const Sides sides = measure_sides(
        PASS_RUNS,
        [&] {
            if (!unchanged) {
                processor = std::make_unique<core::FileProcessor>(*settings, [now] { return now; });
            }
            if (const auto staged = processor->collect_ready_files(watched); !staged.empty()) {
                throw std::runtime_error(fmt::format("the pass staged {} files", staged.size()));
            }
            folders.cleanup(false, std::nullopt, processor->take_last_pass());
        },
        [&] {
            run_program({find, tree.string(), "-type", "f", "-printf", "%T@ %p\n"});
        });
    note(
        fmt::format("{} pass over {} waiting files in {} folders: listing + empty-folder cleanup "
                    "{:.1f} ms, find {:.1f} ms (medians of {})",
                    unchanged ? "unchanged" : "full", files, files / FILES_PER_FOLDER,
                    sides.measured * 1e3, sides.baseline * 1e3, PASS_RUNS));
    fs::remove_all(tree);
    return {(unchanged ? "stage_unchanged_pass_ratio" : "stage_pass_ratio") + suffix, sides.ratio(),
            "ratio", unchanged ? 0.1 : 1.2};
}

// In a process of its own, so that nothing else this program did sets its peak.
Figure stage_memory_bytes_per_file(const fs::path& work) {
    const fs::path output = work / "stage-memory-child.txt";
    run_program({(executable_dir() / "tarvel-bench").string(), std::string(STAGE_MEMORY_CHILD_FLAG),
                 (work / "stage-memory").string()},
                output);
    std::ifstream in(output);
    std::string label;
    long delta = -1;
    in >> label >> delta;
    if (label != "PEAK_DELTA_KIB" || delta < 0) {
        throw std::runtime_error("the staging child reported no peak");
    }
    const double per_file = static_cast<double>(delta) * 1024.0 / MEMORY_FILES;
    note(fmt::format("staging {} ready files in one pass: VmHWM rose by {} KiB", MEMORY_FILES,
                     delta));
    fs::remove_all(work / "stage-memory");
    return {"stage_memory_bytes_per_file", per_file, "B", 200};
}

int run_stage_memory_child(const std::vector<std::string>& args) {
    if (args.size() != 1) {
        fmt::print(stderr, "{} WORK\n", STAGE_MEMORY_CHILD_FLAG);
        return 2;
    }
    const fs::path work = args[0];
    const auto settings = make_settings(work);
    core::init_logging(settings->user_config_file);
    // Below the upload root, where staging lists watched folders.
    const auto watched =
        make_tree(core::UploadFolders(*settings).root(),
                  shape_of(MEMORY_FILES, 0, system_clock::now() - std::chrono::hours(1)));
    core::FileProcessor processor(*settings);
    processor.get_temp_dir();
    const long before = peak_rss_kib();
    const auto staged = processor.collect_ready_files(watched);
    const long after = peak_rss_kib();
    if (staged.size() != MEMORY_FILES) {
        fmt::print(stderr, "staged {} of {} files\n", staged.size(), MEMORY_FILES);
        return 1;
    }
    fmt::print("PEAK_DELTA_KIB {}\n", after - before);
    return 0;
}

// Both sides stage 100,000 ready files of a fresh tree in the bench's work folder on
// disk, where the product keeps its upload tree: a running engine's processor, or a
// processor made for the run as at the engine's start (its first pass). The documents
// are empty: removing the trees between runs frees only the records' blocks, which
// this kind of disk discards one by one.
Figure stage_ready_ratio(const fs::path& work, bool first_pass) {
    constexpr std::size_t FILES = 100'000;
    const auto settings = make_settings(work);
    // Below the upload root, where staging lists watched folders.
    const fs::path tree = core::UploadFolders(*settings).root();
    const fs::path baseline_staging = work / "baseline-staging";
    auto processor = std::make_unique<core::FileProcessor>(*settings);
    const fs::path staging = processor->get_temp_dir();
    const TreeShape shape = shape_of(FILES, 0, system_clock::now() - std::chrono::hours(1));
    const std::string baseline = (executable_dir() / "tarvel-move-baseline").string();
    std::vector<fs::path> watched;
    std::vector<std::string> baseline_args;
    const auto fresh_tree = [&] {
        fs::remove_all(tree);
        fs::remove_all(staging);
        fs::remove_all(baseline_staging);
        fs::create_directories(staging);
        fs::create_directories(baseline_staging);
        watched = make_tree(tree, shape);
        baseline_args = with_watched({baseline, baseline_staging.string()}, watched);
        if (first_pass) {
            processor = std::make_unique<core::FileProcessor>(*settings);
        }
        // Write-back of the removals and the new tree would otherwise land in the run.
        ::sync();
    };

    const Sides sides = measure_sides(
        MOVE_RUNS,
        [&] {
            if (const auto staged = processor->collect_ready_files(watched);
                staged.size() != FILES) {
                throw std::runtime_error(
                    fmt::format("staged {} of {} ready files", staged.size(), FILES));
            }
        },
        [&] { run_program(baseline_args); }, fresh_tree);
    note(
        fmt::format("{} of 100,000 ready files, tree on disk below {}: collect_ready_files "
                    "{:.1f} ms, baseline (time, lock test, rename, record) {:.1f} ms (medians "
                    "of {})",
                    first_pass ? "first pass of a new processor" : "staging", work.string(),
                    sides.measured * 1e3, sides.baseline * 1e3, MOVE_RUNS));
    fs::remove_all(tree);
    fs::remove_all(staging);
    fs::remove_all(baseline_staging);
    return {first_pass ? "stage_first_pass_ratio" : "stage_move_ratio", sides.ratio(), "ratio",
            1.15};
}

}  // namespace tarvel::bench
