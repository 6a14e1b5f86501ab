#pragma once
// The running process: its identity, arguments and standard streams.
#include <filesystem>
#include <string>
#include <vector>

namespace tarvel::platform {

// The identifier of the running process.
int process_id();
// True when the process has the rights of the machine's administrator.
bool running_as_administrator();
// The account the process runs as, in the product's "DOMAIN\user" form: "LocalSystem"
// for root, ".\<name>" for a local account, a directory-service name ("DOMAIN\user",
// "user@domain") as it is.
std::string process_account();
std::filesystem::path executable_path();
// The arguments the process was started with, the program name first.
std::vector<std::string> process_arguments();
// Runs the program in place of this process with the arguments (the program name
// first) and the current environment; returns only by throwing OSError.
[[noreturn]] void replace_process(const std::filesystem::path& program,
                                  const std::vector<std::string>& arguments);
// Replaces a closed standard input, output or error stream by the null device.
void ensure_standard_streams();
// True when the standard output is the system journal's stream that the service manager
// gave the process, which reads a "<priority>" prefix at the start of each line.
bool standard_output_is_journal();
// Hands the memory that the process has freed back to the system, so that what a large
// piece of work used for a while does not stay with a long-running process.
void release_free_memory();
// Lets every thread allocate from the one heap of the process, where each would get a
// heap of its own: a service's threads allocate little, and a heap keeps what it has
// freed. Called before the process starts a thread.
void share_one_heap();
// Keeps what the process creates from being writable by the group or others, whatever
// mask of modes it was started with (a careless shell's umask 000): a folder of the
// product open to everyone would let any account replace what root later runs or reads.
void close_new_files_to_writers();

}  // namespace tarvel::platform
