#include "staging_bench.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/runtime/config.hpp"
#include "core/upload/file_processor.hpp"
#include "file_tree.hpp"

namespace tarvel::bench {
namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

constexpr int SCAN_RUNS = 7;
constexpr int MOVE_RUNS = 7;

// Settings of their own below work, uploading from work/base.
std::unique_ptr<core::ConfigFact> make_settings(const fs::path& work) {
    auto settings =
        std::make_unique<core::ConfigFact>(core::TranslateFn{}, nullptr, work / "settings");
    settings->set("DIRECTORIES", "base_dir", (work / "base").string());
    return settings;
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
    const fs::path tree = work / "scan-tree";
    const auto settings = make_settings(work);
    // Every file is written after this instant, so none is old enough to stage.
    const auto now = system_clock::now();
    const auto watched = make_tree(tree, {.watched_folders = 10,
                                          .folders_per_watched = 100,
                                          .files_per_folder = 100,
                                          .file_bytes = 0,
                                          .modified = std::nullopt});
    core::FileProcessor processor(*settings, [now] { return now; });
    const std::string find = program_path("find");

    const Sides sides = measure_sides(
        SCAN_RUNS,
        [&] {
            if (const auto staged = processor.collect_ready_files(watched); !staged.empty()) {
                throw std::runtime_error(fmt::format("scan staged {} files", staged.size()));
            }
        },
        [&] {
            run_program({find, tree.string(), "-type", "f", "-printf", "%T@ %p\n"});
        });
    note(
        fmt::format("scan of 100,000 files in 1,000 folders: collect_ready_files {:.1f} ms, "
                    "find {:.1f} ms (medians of {})",
                    sides.measured * 1e3, sides.baseline * 1e3, SCAN_RUNS));
    fs::remove_all(tree);
    return {"stage_scan_ratio", sides.ratio(), "ratio", 1.5};
}

Figure stage_move_ratio(const fs::path& work) {
    constexpr std::size_t FILES = 10'000;
    const fs::path tree = work / "move-tree";
    const fs::path baseline_staging = work / "baseline-staging";
    const auto settings = make_settings(work);
    core::FileProcessor processor(*settings);
    const fs::path staging = processor.get_temp_dir();
    const TreeShape shape{.watched_folders = 10,
                          .folders_per_watched = 10,
                          .files_per_folder = 100,
                          .file_bytes = 1024,
                          .modified = system_clock::now() - std::chrono::hours(1)};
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
        // Write-back of the removals and the new tree would otherwise land in the run.
        ::sync();
    };

    const Sides sides = measure_sides(
        MOVE_RUNS,
        [&] {
            if (const auto staged = processor.collect_ready_files(watched);
                staged.size() != FILES) {
                throw std::runtime_error(
                    fmt::format("staged {} of {} ready files", staged.size(), FILES));
            }
        },
        [&] { run_program(baseline_args); }, fresh_tree);
    note(
        fmt::format("staging of 10,000 ready files: collect_ready_files {:.1f} ms, "
                    "rename + record baseline {:.1f} ms (medians of {})",
                    sides.measured * 1e3, sides.baseline * 1e3, MOVE_RUNS));
    fs::remove_all(tree);
    fs::remove_all(staging);
    fs::remove_all(baseline_staging);
    return {"stage_move_ratio", sides.ratio(), "ratio", 1.3};
}

}  // namespace tarvel::bench
