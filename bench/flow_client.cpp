/*
 * Lays out a client's folders and settings on disk, then steers that client only through files and
 * asks the backend what arrived. The constructor writes user.ini, adds the token and the folder
 * mapping through the settings object, and derives from it the places where documents may end up.
 * Afterwards settle() alternates between looking for waiting documents and asking for another
 * cycle.
 */
#include "flow_client.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "core/runtime/config.hpp"
#include "core/upload/upload_folders.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::bench {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr const char* MAPPING_ID = "50a450a450a450a450a450a450a450a4";
constexpr const char* IMPORT_TARGET = "Scans";
constexpr std::chrono::seconds CYCLE_REQUEST_INTERVAL{3};

}  // namespace

FlowClient::FlowClient(const fs::path& base, const fs::path& data, const fs::path& import_source,
                       test::Standin& standin, const std::string& token)
    : base_(base),
      data_(data),
      drop_(base / "FTPS" / "Out" / "Docs"),
      import_source_(import_source),
      standin_(standin) {
    fs::create_directories(drop_);
    fs::create_directories(import_source_);
    fs::create_directories(base_ / core::CATALOG_ROOT_NAME / IMPORT_TARGET);
    test::write_file(data_ / "user.ini",
                     fmt::format("[DIRECTORIES]\nbase_dir = {}\n\n"
                                 "[SETTINGS]\nupload_url = {}\n"
                                 "download_url = {}\nallowed_extensions = pdf, dx_\n",
                                 base_.string(), standin_.base_url(), standin_.origin()));
    // Created only once user.ini is written: it is given no path and finds the file through the
    // environment, and the folder names read below come from it.
    core::ConfigFact settings;
    settings.set("AUTH", "oauth_token", token);
    settings.set(
        "DIRECTORIES", "folder_mappings",
        json::array(
            {{{"id", MAPPING_ID}, {"source", import_source_.string()}, {"target", IMPORT_TARGET}}})
            .dump());
    settings.save_config();
    staging_ = base_ / "System" / settings.get("DIRECTORIES", "temp_dir_name");
    places_ = {.archive = standin_.archive_dir(),
               .backup = base_ / settings.get("DIRECTORIES", "backup_dir_name"),
               .quarantine = base_ / "System" / "Failed",
               .unsupported = base_ / "Unsupported Files",
               .searched = {base_, import_source_}};
}

const fs::path& FlowClient::arrival_folder(std::mt19937_64& random) const {
    return std::bernoulli_distribution(0.5)(random) ? drop_ : import_source_;
}

void FlowClient::request_upload() const {
    test::write_file(data_ / "commands" / "upload_now", "");
}

std::size_t FlowClient::committed_uploads() const {
    return standin_.control(json::object())["uploads"].size();
}

void FlowClient::settle(const DocumentFlow& flow, std::chrono::seconds limit,
                        const std::function<bool()>& stop) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The flow is looked at before each request, so one with nothing waiting asks for no cycle.
    // The limit is checked only between sleeps: with a limit of 10 s, requests go out at about 0,
    // 3, 6 and 9 s and the call returns at about 12 s.
    while (!stop() && std::chrono::steady_clock::now() < end &&
           flow.pending_in({drop_, import_source_, base_ / core::CATALOG_ROOT_NAME, staging_})) {
        request_upload();
        std::this_thread::sleep_for(CYCLE_REQUEST_INTERVAL);
    }
}

}  // namespace tarvel::bench
