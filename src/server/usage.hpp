#pragma once
// The command line as a person reads it: the usage that --help and -h print, the
// version that --version prints, and the options the executable knows.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvel::server {

struct KnownOption {
    std::string_view name;
    // The arguments that belong to the option and follow it.
    std::size_t operands;
};

// Every option of the command line, those --help lists and those that only the
// product itself passes (--service-supervisor, --config, --dev).
std::span<const KnownOption> known_options();

std::string usage_text();

// "<program> <version>" for --version.
std::string version_text(std::string_view program);

// The first argument that looks like an option ("-" first) and is none of the known
// ones; an option's operands are never taken for options.
std::optional<std::string> first_unknown_option(const std::vector<std::string>& args);

}  // namespace tarvel::server
