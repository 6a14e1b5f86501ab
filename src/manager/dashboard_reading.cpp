#include "manager/dashboard_reading.hpp"

#include <fmt/format.h>

#include <fstream>
#include <system_error>

#include "common/log.hpp"
#include "core/clients/service_control.hpp"
#include "core/runtime/application_settings.hpp"
#include "core/runtime/config.hpp"
#include "core/runtime/edition.hpp"
#include "core/runtime/ini.hpp"
#include "core/upload/upload_statistics.hpp"

namespace tarvel::manager {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// The monitor service's own status file, of another form than a client's.
json read_central_status(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    // With exceptions switched off, text that does not parse gives a discarded value; that is no
    // object, so the caller gets an empty one.
    json record = json::parse(in, nullptr, false);
    return record.is_object() ? record : json::object();
}

std::string text_or_empty(const json& record, const char* key) {
    // A null timestamp, which the statistics reader fills in when there is none, also comes back
    // as an empty string.
    const auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string own_base_dir(const std::string& id) {
    try {
        const auto ini =
            core::IniDocument::load(core::get_server_data_dir(core::ClientId(id)) / "user.ini");
        return ini.get("DIRECTORIES", "base_dir").value_or("");
    } catch (const std::exception&) {
        return {};
    }
}

DashboardReader::DashboardReader(StateQuery query, fs::path legacy_root)
    : query_(std::move(query)), legacy_root_(std::move(legacy_root)) {}

DashboardReader::~DashboardReader() = default;

core::ServiceState DashboardReader::state_of(const std::string& client) const {
    try {
        return query_(client);
    } catch (const std::exception& e) {
        log::debug("Service query failed: {}", e.what());
        return core::ServiceState::Unknown;
    }
}

ClientReading DashboardReader::read_client(const core::ClientRecord& client) const {
    ClientReading reading;
    reading.client = client;
    reading.service_state = state_of(client.id);
    reading.status = core::read_status_file(core::get_status_file(core::ClientId(client.id)));
    try {
        std::string base = own_base_dir(client.id);
        if (base.empty()) {
            base = reading.status.base_path;
        }
        if (base.empty() && client.id == core::LEGACY_CLIENT_ID) {
            base = legacy_root_.string();
        }
        if (base.empty()) {
            throw ValueError("Client upload folder is unavailable");
        }
        const json metrics = core::UploadStatistics(fs::path(base) / "System").read();
        const auto total = metrics.find("total_uploaded");
        if (total == metrics.end() || !total->is_number_integer() ||
            total->get<std::int64_t>() < 0) {
            throw ValueError(std::string(core::INVALID_COUNTS_TEXT));
        }
        reading.total_uploaded = total->get<std::int64_t>();
        const std::string stamp = text_or_empty(metrics, "timestamp");
        if (!stamp.empty()) {
            reading.last_cycle_timestamp = stamp;
        }
    } catch (const std::exception& e) {
        log::warning("Could not read upload statistics for {}: {}", client.id, e.what());
    }
    return reading;
}

SettingsReading DashboardReader::read_settings(const std::string& id) {
    const fs::path folder = core::get_server_data_dir(core::ClientId(id));
    std::error_code ec;
    const auto mtime = fs::last_write_time(folder / "user.ini", ec);
    const std::optional<fs::file_time_type> seen = ec ? std::optional<fs::file_time_type>() : mtime;
    if (!settings_ || settings_id_ != id || settings_mtime_ != seen) {
        settings_ = std::make_unique<core::ConfigFact>(core::TranslateFn{}, nullptr, folder);
        settings_id_ = id;
        settings_mtime_ = seen;
    }
    SettingsReading reading;
    reading.email = settings_->get("AUTH", "email");
    reading.has_token = !settings_->get("AUTH", "oauth_token").empty();
    try {
        reading.schedule_enabled = settings_->get_bool("SETTINGS", "schedule_enabled", true);
    } catch (const std::exception&) {
        reading.schedule_enabled = true;
    }
    reading.interval_minutes = settings_->get("SETTINGS", "upload_interval_minutes", "?");
    try {
        reading.base_path = settings_->get_base_path().string();
    } catch (const std::exception&) {
        reading.base_path.clear();
    }
    return reading;
}

DashboardReading DashboardReader::read(const std::vector<core::ClientRecord>& clients,
                                       const std::string& selected_id) {
    DashboardReading reading;
    reading.now = std::chrono::system_clock::now();
    reading.selected_id = selected_id;
    try {
        reading.general_account = core::application_settings::read_service()["account"];
    } catch (const std::exception& e) {
        log::debug("Could not read the general service account: {}", e.what());
    }
    reading.monitor_state = state_of(std::string(core::MONITOR_CLIENT));
    try {
        const fs::path central = core::application_settings::directory() / "status.json";
        if (fs::exists(central)) {
            reading.central_status = read_central_status(central);
        }
    } catch (const std::exception& e) {
        log::debug("Could not read the central status: {}", e.what());
    }
    reading.clients.reserve(clients.size());
    for (const auto& client : clients) {
        reading.clients.push_back(read_client(client));
        if (client.id == selected_id) {
            reading.selected = reading.clients.back();
        }
    }
    if (!reading.selected.client.id.empty()) {
        try {
            const core::ServiceIdentity identity;
            const core::ClientId selected(selected_id);
            reading.desired_account = identity.describe(selected);
            reading.configured_account = identity.current_account(selected);
        } catch (const std::exception& e) {
            reading.desired_account.reset();
            log::debug("Could not read the service account of {}: {}", selected_id, e.what());
        }
        try {
            reading.settings = read_settings(selected_id);
        } catch (const std::exception& e) {
            log::warning("Could not read the settings of {}: {}", selected_id, e.what());
            reading.settings.error = e.what();
        }
    }
    return reading;
}

}  // namespace tarvel::manager
