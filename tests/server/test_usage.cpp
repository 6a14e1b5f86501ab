// The options of the command line as a person meets them: the --help text, the table
// the executable checks arguments against, and the bash completion that reads --help.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "server/usage.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/usage_text.hpp"

namespace tarvel::test {
namespace {

namespace fs = std::filesystem;

// Options that only the product passes to itself, which --help leaves out.
const std::set<std::string> INTERNAL{"--service-supervisor", "--config", "--dev", "--development"};

// The known options without the internal ones. Both the help text and the completion are held
// against this set, so a new option in the table has to appear in --help or be added to INTERNAL.
std::set<std::string> listed_options() {
    std::set<std::string> listed;
    for (const auto& option : server::known_options()) {
        if (!INTERNAL.contains(std::string(option.name))) {
            listed.insert(std::string(option.name));
        }
    }
    return listed;
}

TEST(Usage, HelpListsEveryKnownOptionAndNoOther) {
    EXPECT_EQ(options_named_in(server::usage_text()), listed_options());
}

// An unknown of nullopt means that nothing in args is to be reported.
struct UnknownCase {
    std::vector<std::string> args;
    std::optional<std::string> unknown;
};

TEST(Usage, FirstUnknownOptionSkipsTheOperandsOfKnownOnes) {
    // An argument that starts with a dash is no option while it stands as the operand of a known
    // one: "-src" after "--add-folder acme" is skipped, but "-x" behind the operands is reported.
    // Plain words are passed over, and a known option whose operand is missing, such as a lone
    // "--client", is not an unknown one.
    const std::vector<UnknownCase> cases{
        {{}, std::nullopt},
        {{"--client", "-a", "--service"}, std::nullopt},
        {{"--rename-client", "acme", "-new name-"}, std::nullopt},
        {{"--add-folder", "acme", "-src", "--json"}, std::nullopt},
        {{"--add-folder", "acme", "-src", "target", "-x"}, "-x"},
        {{"--client"}, std::nullopt},
        {{"word", "--Tray"}, "--Tray"},
        {{"--self-test-ui", "-report.json", "-v"}, "-v"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(server::first_unknown_option(c.args), c.unknown)
            << testing::PrintToString(c.args);
    }
}

// What bash offers for the words typed so far, the last one being completed.
std::vector<std::string> complete(const std::vector<std::string>& words) {
    // Does by script what bash does on Tab: loads the completion, fills COMP_WORDS and COMP_CWORD,
    // calls the function and prints COMPREPLY one entry per line. The words are put in single
    // quotes, so an empty last word still counts as a word, but a word must not contain a single
    // quote itself.
    std::ostringstream script;
    script << "source '" << TARVEL_SOURCE_DIR
           << "/packaging/bash-completion/brovik-tarvel-server'\nCOMP_WORDS=(";
    for (const auto& word : words) {
        script << "'" << word << "' ";
    }
    // The index of the last word: for the program, "--client" and "" it is 2. An empty list of
    // words is not allowed, as front() and back() need one.
    script << ")\nCOMP_CWORD=" << words.size() - 1 << "\n_brovik_tarvel_server '" << words.front()
           << "' '" << words.back() << "'\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
    const auto result = run_program("/bin/bash", {"-c", script.str()});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::vector<std::string> offered;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        // With nothing to offer, printf still prints one blank line, which must not count as an
        // offer.
        if (!line.empty()) {
            offered.push_back(line);
        }
    }
    // Sorted so that the order in which bash offers them does not matter; the expected lists below
    // are in sorted order too.
    std::sort(offered.begin(), offered.end());
    return offered;
}

TEST(Usage, BashCompletesTheOptionsAndTheClientsAfterClient) {
    if (!fs::exists("/bin/bash")) {
        GTEST_SKIP() << "bash is not installed";
    }
    IsolatedMachine machine;
    const auto added = run_program(TARVEL_SERVER_EXE,
                                   {"--add-client", "Acme", (machine.root() / "acme").string()});
    ASSERT_EQ(added.exit_code, 0) << added.err;
    // The first line printed is the client's id, which is what the completion offers, rather than
    // the name "Acme".
    const std::string acme = added.out.substr(0, added.out.find('\n'));

    const auto all = complete({TARVEL_SERVER_EXE, "-"});
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()), listed_options());
    EXPECT_EQ(complete({TARVEL_SERVER_EXE, "--install-"}),
              (std::vector<std::string>{"--install-all-services", "--install-service",
                                        "--install-tray-task"}));
    EXPECT_EQ(complete({TARVEL_SERVER_EXE, "--client", ""}),
              (std::vector<std::string>{acme, "default"}));
    EXPECT_EQ(complete({TARVEL_SERVER_EXE, "--status", "--client", "client-"}),
              std::vector<std::string>{acme});
    EXPECT_EQ(complete({TARVEL_SERVER_EXE, "--client", "nobody"}), std::vector<std::string>{});
}

}  // namespace
}  // namespace tarvel::test
