// The Windows side of the windows_upload_ratio figure, run under Wine by tarvel-bench:
// one batch upload of every file staged below <base dir>\System\Temp to the backend,
// after one batch of them untimed that opens the process's first connection, as a
// running service has. Prints "SECONDS <seconds of the timed upload>".
//   tarvel-upload-run.exe <settings dir> <base dir> <upload url> <token>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "core/runtime/config.hpp"
#include "core/upload/upload_manager.hpp"

namespace {
namespace fs = std::filesystem;
using namespace tarvel;

std::vector<fs::path> staged_files(const fs::path& staging) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(staging)) {
        if (entry.is_regular_file()) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

void upload_all(core::UploadManager& uploader, const std::vector<fs::path>& files) {
    const auto result = uploader.upload_files_batch(files);
    if (result.accepted.size() != files.size()) {
        throw std::runtime_error(fmt::format(
            "the backend took {} of {} files: first failure {}", result.accepted.size(),
            files.size(), result.failed.empty() ? "none" : result.failed.front().second));
    }
}

int run(const std::vector<std::string>& args) {
    if (args.size() != 4) {
        fmt::print(stderr,
                   "usage: tarvel-upload-run <settings dir> <base dir> <upload url> <token>\n");
        return 2;
    }
    core::ConfigFact settings(core::TranslateFn{}, nullptr, fs::u8path(args[0]));
    settings.is_dev_mode = false;
    settings.set("SETTINGS", "upload_url", args[2]);
    settings.set("AUTH", "oauth_token", args[3]);
    settings.set("DIRECTORIES", "base_dir", args[1]);
    settings.set("DIRECTORIES", "temp_dir_name", "Temp");
    const std::vector<fs::path> files = staged_files(fs::u8path(args[1]) / "System" / "Temp");
    core::UploadManager uploader(settings);
    const auto batch = static_cast<std::ptrdiff_t>(settings.get_int("AUTH", "batch_size", 20));
    upload_all(uploader,
               {files.begin(), files.begin() + std::min<std::ptrdiff_t>(batch, std::ssize(files))});
    const auto start = std::chrono::steady_clock::now();
    upload_all(uploader, files);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    fmt::print("SECONDS {:.6f}\n", took.count());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run({argv + 1, argv + argc});
    } catch (const std::exception& e) {
        fmt::print(stderr, "tarvel-upload-run: {}\n", e.what());
        return 1;
    }
}
