#pragma once
// Helpers of the end-to-end tests, which drive the real executable and its services on
// an isolated machine.
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace tarvel::test {

// The content of every file below the folder, concatenated; empty when it is missing.
std::string all_text_below(const std::filesystem::path& folder);

// The document names (".pdf") below a folder, retry markers taken off; records left out.
std::multiset<std::string> documents_below(const std::filesystem::path& folder);

// As run_program, with the text as the program's standard input.
ProcessResult run_with_input(const std::filesystem::path& program,
                             const std::vector<std::string>& args, const std::string& input);

// Stops every service of the isolated machine's service manager (killing what does not
// stop within the limit) and deletes it, reporting each leftover as a test failure.
// For tear-downs: nothing may outlive the machine's folder, whatever the test did.
void remove_every_service(std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace tarvel::test
