/*
 * Lays out on disk what the Server Manager reads: registry entries, settings, status files and
 * counters, with services run from the test service executable. A client's id comes from
 * add_client, and upload_root reads that client's folder back from its settings, which
 * healthy_status and write_metrics rely on. Services that are started or installed are noted in
 * started_, and the destructor walks that list to stop them.
 */
#include "manager_machine.hpp"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "common/local_time.hpp"
#include "core/clients/account_registry.hpp"
#include "core/clients/service_control.hpp"
#include "core/runtime/application_settings.hpp"
#include "core/runtime/config.hpp"
#include "core/runtime/config_storage.hpp"
#include "core/runtime/edition.hpp"
#include "platforms/base/time_zone.hpp"
#include "support/child_process.hpp"

namespace tarvel::test {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

std::string local_iso(std::chrono::seconds age) {
    std::string text = format_timestamp(platform::to_local(std::chrono::system_clock::now() - age));
    // Index 10 is the character right after a ten-character YYYY-MM-DD date, where ISO puts a T
    // between date and time.
    text[10] = 'T';
    return text;
}

ManagerMachine::ManagerMachine() = default;

// Each stop has its own try block, so one failure neither skips the remaining services nor escapes
// the destructor, which would end the process. Members are destroyed after this body, so the
// machine's folder still exists while the services stop.
ManagerMachine::~ManagerMachine() {
    const core::ServiceControl control(TARVEL_TEST_SERVICE_EXE);
    for (const auto& id : started_) {
        try {
            control.stop_service(core::ClientId(id), core::STOP_TIMEOUT);
        } catch (const std::exception&) {
        }
    }
}

// The name doubles as a folder name, so a slash in it would create nested folders.
std::string ManagerMachine::add_client(const std::string& name) {
    const fs::path root = machine_.root() / "roots" / name;
    fs::create_directories(root);
    return core::AccountRegistry().add(name, root, machine_.root() / "legacy").id;
}

fs::path ManagerMachine::upload_root(const std::string& id) const {
    const core::ConfigFact settings({}, nullptr, core::get_server_data_dir(core::ClientId(id)));
    return settings.get_base_path();
}

json ManagerMachine::healthy_status(const std::string& id, const json& extra) const {
    json record{
        {"pid", 4242},
        {"state", "idle"},
        {"started_at", local_iso(std::chrono::hours(3))},
        {"heartbeat", local_iso(std::chrono::seconds(2))},
        {"server_reachable", true},
        {"auth_valid", true},
        {"base_path", upload_root(id).string()},
        {"last_upload_time", "09:41"},
        {"next_upload_time", "09:42"},
        {"last_cycle",
         {{"finished_at", local_iso(std::chrono::seconds(40))}, {"success", 12}, {"failed", 0}}},
        {"failed_files", 0},
        {"monitoring", {{"smtp", "ready"}, {"snmp", "listening"}, {"configuration", "ready"}}}};
    // The default argument is a JSON null, for which update would throw. Members are replaced
    // whole, not merged: an extra last_cycle with only "failed" would lose "success" and
    // "finished_at".
    if (extra.is_object()) {
        record.update(extra);
    }
    return record;
}

void ManagerMachine::write_status(const std::string& id, const json& record) const {
    const fs::path file = core::get_status_file(core::ClientId(id));
    fs::create_directories(file.parent_path());
    core::write_json(file, record);
}

void ManagerMachine::sign_in(const std::string& id, const std::string& email) const {
    core::ConfigFact settings({}, nullptr, core::get_server_data_dir(core::ClientId(id)));
    // The token is derived from the id, so no two clients share one.
    settings.set("AUTH", "oauth_token", "token-" + id);
    settings.set("AUTH", "email", email);
    settings.save_config();
}

void ManagerMachine::write_metrics(const std::string& id, std::int64_t total,
                                   const std::string& timestamp) const {
    const fs::path folder = upload_root(id) / "System";
    fs::create_directories(folder);
    core::write_json(
        folder / "metrics.json",
        json{{"total_uploaded", total}, {"total_failed", 0}, {"timestamp", timestamp}});
}

void ManagerMachine::start_service(const std::string& id) {
    const core::ServiceControl control(TARVEL_TEST_SERVICE_EXE);
    control.install(core::ClientId(id));
    // Noted before the wait, so that a service which does not reach Running in time is still
    // stopped by the destructor.
    started_.push_back(id);
    if (!wait_until([&] {
            return control.query_state(core::ClientId(id)) == core::ServiceState::Running;
        })) {
        throw std::runtime_error("The stand-in service of " + id + " did not start");
    }
}

}  // namespace tarvel::test

namespace tarvel::test {

void ManagerMachine::install_service(const std::string& id) {
    core::ServiceControl(TARVEL_TEST_SERVICE_EXE).install(core::ClientId(id), false);
    started_.push_back(id);
}

// Ids that are not in the registry are ignored, and an empty list removes every account it lists.
// The callback given to remove does nothing, so services are left as they are.
void ManagerMachine::keep_only(const std::vector<std::string>& ids) const {
    const core::AccountRegistry registry;
    for (const auto& client : registry.accounts()) {
        if (std::find(ids.begin(), ids.end(), client.id) == ids.end()) {
            registry.remove(client.id, [](const core::ClientId&) {});
        }
    }
}

void ManagerMachine::write_central_status(const json& record) const {
    core::write_json(core::application_settings::directory() / "status.json", record);
}

}  // namespace tarvel::test
