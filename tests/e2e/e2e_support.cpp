/*
 * Gives the end-to-end tests their shared plumbing: reading back what services left on disk,
 * running a program with prepared input, and clearing services in tear-down. The two folder
 * readers walk recursively and return plain values to compare. The runner passes all three
 * standard streams through files in a temporary folder. The clean-up works on the service
 * manager's current list, first stopping, then waiting and deleting.
 */
#include "e2e/e2e_support.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/upload/retry_marker.hpp"
#include "platforms/base/service_manager.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::test {
namespace fs = std::filesystem;

std::string all_text_below(const fs::path& folder) {
    std::string text;
    std::error_code ec;
    // With the error code, a folder that cannot be opened yields an end iterator, so the loop body
    // never runs.
    for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) {
        if (entry.is_regular_file()) {
            text += read_file(entry.path());
        }
    }
    return text;
}

std::multiset<std::string> documents_below(const fs::path& folder) {
    std::multiset<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && name.ends_with(".pdf")) {
            // A multiset keeps duplicates: the same document found in two subfolders counts twice.
            names.insert(core::clean_retry_marker(name));
        }
    }
    return names;
}

ProcessResult run_with_input(const fs::path& program, const std::vector<std::string>& args,
                             const std::string& input) {
    const TempDir dir;
    write_file(dir / "in", input);
    ChildProcess child([&] {
        const int in_fd = ::open((dir / "in").c_str(), O_RDONLY);
        const int out_fd = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err_fd = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(in_fd, STDIN_FILENO);
        ::dup2(out_fd, STDOUT_FILENO);
        ::dup2(err_fd, STDERR_FILENO);
        // The pointers borrow from program and args, which outlive the call to execv.
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        // Reached only when execv fails, since success replaces the process image.
        return 127;
    });
    // Waiting comes first, so both output files are complete when read.
    const int code = child.wait();
    return ProcessResult{code, read_file(dir / "out"), read_file(dir / "err")};
}

void remove_every_service(std::chrono::seconds limit) {
    try {
        const auto names = platform::list_services();
        for (const auto& name : names) {
            try {
                platform::stop_service(name);
            } catch (const platform::ServiceError&) {
                // Not running: nothing to stop.
            }
        }
        for (const auto& name : names) {
            const auto stopped = [&] {
                return platform::query_service_status(name).state ==
                       platform::ServiceState::Stopped;
            };
            // The limit applies per service and again after a kill: with 60 seconds, one service
            // can take about 120.
            if (!wait_until(stopped, limit)) {
                ADD_FAILURE() << name << " did not stop; its process is killed";
                if (const auto pid = platform::query_service_status(name).process_id) {
                    send_signal(*pid, Signal::Kill);
                }
                wait_until(stopped, limit);
            }
            platform::delete_service(name);
        }
    } catch (const std::exception& e) {
        ADD_FAILURE() << "The services could not be removed: " << e.what();
    }
}

}  // namespace tarvel::test
