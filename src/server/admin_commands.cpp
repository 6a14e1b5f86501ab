#include "server/admin_commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/path_text.hpp"
#include "common/text.hpp"
#include "core/clients/service_control.hpp"
#include "core/clients/service_identity.hpp"
#include "core/engine/client_status.hpp"
#include "core/engine/status_record.hpp"
#include "core/runtime/config.hpp"
#include "core/runtime/data_layout.hpp"
#include "core/runtime/edition.hpp"
#include "core/runtime/ini.hpp"
#include "platforms/base/platform_manager.hpp"

namespace tarvel::server {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using std::chrono::system_clock;

struct Invocation {
    const ClientSource& client;
    std::vector<std::string> operands;
    bool json_output = false;
    std::ostream& out;
};

using Handler = void (*)(const Invocation&);

struct AdminOption {
    std::string_view option;
    // The exact number required, neither a minimum nor a maximum.
    std::size_t operands;
    std::string_view usage;
    Handler run;
};

// A name may hold a tab or a line break (only a rename refuses them); in a listing
// they would break the columns.
std::string one_line(std::string text) {
    std::replace_if(
        text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 32; }, ' ');
    return text;
}

// The client's user.ini as a plain INI file, as the dashboard reads it; empty when it
// is missing or unreadable.
core::IniDocument stored_settings(const std::string& id) {
    try {
        return core::IniDocument::load(core::get_server_data_dir(core::ClientId(id)) /
                                       core::USER_CONFIG_FILE_NAME);
    } catch (const std::exception&) {
        return {};
    }
}

// A missing section, a missing key and a blank value all come back as "", so callers need only one
// test.
std::string stored_value(const core::IniDocument& settings, std::string_view section,
                         std::string_view key) {
    return trimmed(settings.get(section, key).value_or(""));
}

core::ServiceState query_state(const core::ServiceControl& control, const std::string& id) {
    try {
        return control.query_state(core::ClientId(id));
    } catch (const std::exception&) {
        return core::ServiceState::Unknown;
    }
}

// The upload base of the legacy default client as the Server Manager knows it: the
// base path of the machine-wide settings.
fs::path legacy_root() {
    return core::ConfigFact({}, nullptr,
                            core::get_server_data_dir(core::ClientId(core::LEGACY_CLIENT_ID)))
        .get_base_path();
}

fs::path default_upload_root() {
    return platform::PlatformFactory::create_platform_manager(
               [] { return core::get_server_data_dir(core::ClientId(core::LEGACY_CLIENT_ID)); })
        ->get_default_upload_root();
}

std::string upload_root(const core::ClientRecord& client) {
    const std::string base_dir =
        stored_value(stored_settings(client.id), "DIRECTORIES", "base_dir");
    if (!base_dir.empty()) {
        return base_dir;
    }
    const core::StatusRecord record =
        core::read_status_file(core::get_status_file(core::ClientId(client.id)));
    if (!record.base_path.empty()) {
        return record.base_path;
    }
    // Without a base folder of its own the legacy client uploads below the default root;
    // found without a settings object, which would create its user.ini.
    return client.id == core::LEGACY_CLIENT_ID ? path_text(default_upload_root()) : "-";
}

// The Server Manager gives a new client the language of the selected client; here that
// is the client of the command line.
std::string language_of(const core::ClientId& client) {
    const std::string language =
        stored_value(stored_settings(client.str()), "SETTINGS", "language");
    return language.empty() ? "en" : language;
}

// The registry itself does not refuse an unknown identifier for folder changes; the
// Server Manager can only name listed clients, and so may this.
void require_client(const core::AccountRegistry& registry, const std::string& id) {
    if (!registry.find(core::ClientId(id).str())) {
        throw ValueError("Unknown client.");
    }
}

void list_clients(const Invocation& call) {
    const core::ServiceControl control;
    for (const auto& client : core::AccountRegistry().accounts()) {
        call.out << client.id << '\t' << one_line(client.name) << '\t' << upload_root(client)
                 << '\t' << core::state_name(query_state(control, client.id)) << '\n';
    }
}

void add_client(const Invocation& call) {
    const core::ClientRecord client = core::AccountRegistry().add(
        call.operands[0], call.operands[1], legacy_root(), language_of(call.client()));
    // Printed before the service is registered: a failing registration leaves the
    // client added, and its identifier is what the next command needs.
    call.out << client.id << std::endl;
    core::ServiceControl().install(core::ClientId(client.id), false);
}

void rename_client(const Invocation& call) {
    core::AccountRegistry().rename(call.operands[0], call.operands[1]);
    core::ServiceControl().refresh_display_name(core::ClientId(call.operands[0]));
}

void remove_client(const Invocation& call) {
    const core::ServiceControl control;
    core::AccountRegistry().remove(call.operands[0], [&control](const core::ClientId& client) {
        core::remove_client_service(control, client);
    });
}

void add_folder(const Invocation& call) {
    const core::AccountRegistry registry;
    require_client(registry, call.operands[0]);
    registry.add_folder(call.operands[0], call.operands[1], call.operands[2], legacy_root());
}

void remove_folder(const Invocation& call) {
    const core::AccountRegistry registry;
    require_client(registry, call.operands[0]);
    registry.remove_folder(call.operands[0], call.operands[1]);
}

// A missing or non-string member prints as an empty column, so a line of list_folders still has
// its three columns.
std::string text_of(const json& mapping, std::string_view key) {
    const auto value = mapping.find(key);
    return value != mapping.end() && value->is_string() ? value->get<std::string>() : "";
}

void list_folders(const Invocation& call) {
    const std::string& id = call.operands[0];
    require_client(core::AccountRegistry(), id);
    const fs::path file =
        core::get_server_data_dir(core::ClientId(id)) / core::USER_CONFIG_FILE_NAME;
    const core::IniDocument settings =
        fs::exists(file) ? core::IniDocument::load(file) : core::IniDocument{};
    const std::string text = stored_value(settings, "DIRECTORIES", "folder_mappings");
    json mappings;
    try {
        mappings = json::parse(text.empty() ? "[]" : text);
    } catch (const json::exception& e) {
        throw JSONDecodeError(fmt::format("folder_mappings: {}", e.what()));
    }
    if (!mappings.is_array()) {
        throw ValueError("folder_mappings must be a JSON list");
    }
    for (const auto& mapping : mappings) {
        if (mapping.is_object()) {
            call.out << text_of(mapping, "id") << '\t' << text_of(mapping, "source") << '\t'
                     << text_of(mapping, "target") << '\n';
        }
    }
}

std::string yes_no(bool value) {
    return value ? "yes" : "no";
}

std::string text_or_dash(const std::optional<std::string>& value) {
    return value.value_or("-");
}

// Without a cycle the text is "-". With 3 successes and 1 failure it is "3 uploaded, 1 failed",
// preceded by the finishing time and a colon when that time is known.
std::string last_cycle_text(const std::optional<core::CycleSummary>& cycle) {
    if (!cycle) {
        return "-";
    }
    const std::string counts = fmt::format("{} uploaded, {} failed", cycle->success, cycle->failed);
    return cycle->finished_at.empty() ? counts : fmt::format("{}: {}", cycle->finished_at, counts);
}

void print_status_text(std::ostream& out, const core::ClientStatus& client) {
    out << client.id << "  " << one_line(client.name) << '\n';
    const std::array<std::pair<std::string_view, std::string>, 9> rows{{
        {"service", std::string(core::state_name(client.service_state))},
        {"status", client.status},
        {"healthy", yes_no(client.healthy)},
        {"signed in", yes_no(client.signed_in)},
        {"reachable", yes_no(client.reachable)},
        {"last cycle", last_cycle_text(client.last_cycle)},
        {"failed files", std::to_string(client.failed_files)},
        {"last error", one_line(text_or_dash(client.last_error))},
        {"next upload", text_or_dash(client.next_upload)},
    }};
    for (const auto& [caption, value] : rows) {
        out << fmt::format("  {:<13} {}\n", caption, value);
    }
}

void status(const Invocation& call) {
    const core::ServiceControl control;
    const auto now = system_clock::now();
    std::vector<core::ClientStatus> clients;
    for (const auto& client : core::AccountRegistry().accounts()) {
        const bool has_token =
            !stored_value(stored_settings(client.id), "AUTH", "oauth_token").empty();
        clients.push_back(core::client_status(
            client, query_state(control, client.id),
            core::read_status_file(core::get_status_file(core::ClientId(client.id))), has_token,
            now));
    }
    if (call.json_output) {
        json list = json::array();
        for (const auto& client : clients) {
            list.push_back(client.to_json());
        }
        call.out << list.dump(2, ' ', false, json::error_handler_t::replace) << '\n';
        return;
    }
    if (clients.empty()) {
        call.out << "No clients configured\n";
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
        if (i > 0) {
            call.out << '\n';
        }
        print_status_text(call.out, clients[i]);
    }
}

// The order matters when several options are given: the first match in this table runs, not the
// first on the command line. "--status --list-clients" lists the clients and ignores --status.
constexpr std::array<AdminOption, 8> ADMIN_OPTIONS{{
    {"--list-clients", 0, "--list-clients", list_clients},
    {"--add-client", 2, "--add-client <name> <upload root>", add_client},
    {"--rename-client", 2, "--rename-client <client id> <name>", rename_client},
    {"--remove-client", 1, "--remove-client <client id>", remove_client},
    {"--add-folder", 3, "--add-folder <client id> <source folder> <upload folder>", add_folder},
    {"--remove-folder", 2, "--remove-folder <client id> <mapping id>", remove_folder},
    {"--list-folders", 1, "--list-folders <client id>", list_folders},
    {"--status", 0, "--status [--json]", status},
}};

// An operand therefore cannot begin with "--": a client name such as "--test" would end the
// operands. A single dash is accepted.
bool is_option(std::string_view arg) {
    return arg.starts_with("--");
}

// The operands of an option are the arguments after it up to the next option.
std::vector<std::string> operands_after(const std::vector<std::string>& args,
                                        std::vector<std::string>::const_iterator option) {
    // For "--rename-client ab Office --json" the operands are "ab" and "Office". An option at the
    // very end yields an empty list.
    const auto end = std::find_if(std::next(option), args.end(),
                                  [](const std::string& arg) { return is_option(arg); });
    return {std::next(option), end};
}

}  // namespace

std::optional<int> run_admin_command(const std::vector<std::string>& args,
                                     const ClientSource& client, std::ostream& out,
                                     std::ostream& err) {
    for (const auto& command : ADMIN_OPTIONS) {
        const auto option = std::find(args.begin(), args.end(), command.option);
        if (option == args.end()) {
            continue;
        }
        Invocation call{client, operands_after(args, option),
                        std::find(args.begin(), args.end(), "--json") != args.end(), out};
        if (call.operands.size() != command.operands) {
            err << "Usage: brovik-tarvel-server " << command.usage << std::endl;
            return 1;
        }
        try {
            command.run(call);
            return 0;
        } catch (const std::exception& e) {
            err << e.what() << std::endl;
            return 1;
        }
    }
    return std::nullopt;
}

}  // namespace tarvel::server
