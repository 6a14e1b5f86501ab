// The soak: a real client service under the service supervisor of an isolated machine,
// killed with SIGKILL at random moments while documents flow through import, staging,
// upload and backup to the reference backend. Every document is tracked by the SHA-256
// of its content. At the end the service runs undisturbed until the flow has settled,
// and the run reports lost documents, documents archived more than once and archived
// documents sitting in quarantine. Exits 1 when a document was lost or a copy of one
// was corrupted.
//
// SOAK_KILLS (default 200) and SOAK_MINUTES (default 12) bound the kill loop; the
// settling that follows takes at most SOAK_SETTLE_MINUTES (default 3).
#include <signal.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "core/clients/service_control.hpp"
#include "core/runtime/config.hpp"
#include "core/upload/folder_importer.hpp"
#include "core/upload/retry_marker.hpp"
#include "core/upload/upload_folders.hpp"
#include "platforms/base/service_manager.hpp"
#include "support/child_process.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::bench {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* CLIENT = "soak";
// The platform calls take this name while control_ takes CLIENT. Both must mean the same service,
// or the run would configure and kill a different one from the one it installed.
constexpr const char* SERVICE = "BrovikTarvel-soak";
constexpr const char* TOKEN = "soak-token-0123456789abcdef";
constexpr const char* MAPPING_ID = "50a450a450a450a450a450a450a450a4";
constexpr const char* IMPORT_TARGET = "Scans";
constexpr auto RESTART_DELAY = 200ms;
constexpr auto RESTART_LIMIT = 60s;

// Ctrl+C or SIGTERM ends the run early; the service is still removed and the
// documents so far still accounted for.
volatile std::sig_atomic_t interrupted = 0;

// Does nothing but set a flag, as a signal handler must. The loops test it between rounds, so a
// kill in progress still waits for its restart.
void interrupt(int) {
    interrupted = 1;
}

// An unset or empty variable gives the fallback. Text that does not start with a number makes stoi
// throw, which main() reports with exit code 2.
int env_int(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::stoi(value) : fallback;
}

struct Limits {
    int kills = env_int("SOAK_KILLS", 200);
    std::chrono::minutes kill_time{env_int("SOAK_MINUTES", 12)};
    std::chrono::minutes settle_time{env_int("SOAK_SETTLE_MINUTES", 3)};
};

// Where a copy of a document was found at the end.
enum class Place { ARCHIVE, BACKUP, QUARANTINE, UNSUPPORTED, PENDING };

// What account() found of one document. A corrupted copy is not included in copies_found, so a
// document with nothing but corrupted copies counts as lost as well.
struct Tally {
    int copies_found = 0;
    std::set<Place> places;
    int corrupted_copies = 0;
};

// Owns the whole set-up of a run. Members are built in the order declared and later ones use
// earlier ones: the paths need machine_, and the certificate variable needs standin_. Destruction
// runs the other way, after the destructor body has removed the service, so the service goes
// before the backend and the folders it works with.
class Soak {
  public:
    Soak() {
        configure();
        install();
    }
    ~Soak() {
        // A destructor that lets an exception out ends the process, so a failed removal is only
        // printed and the run's result survives.
        try {
            control_.remove(CLIENT);
        } catch (const std::exception& e) {
            fmt::print(stderr, "The soak service could not be removed: {}\n", e.what());
        }
    }
    Soak(const Soak&) = delete;
    Soak& operator=(const Soak&) = delete;

    int run(const Limits& limits);

  private:
    void configure();
    void install();
    void add_documents(int count);
    void request_upload() const;
    std::size_t committed_uploads();
    void wait_for_kill_moment(std::size_t committed_before);
    std::optional<int> running_process() const;
    bool kill_and_wait_for_restart();
    bool pending_documents() const;
    void settle(std::chrono::minutes limit);
    int account();
    std::optional<Place> place_of(const fs::path& file) const;

    test::IsolatedMachine machine_;
    test::ScopedEnv client_{"TARVEL_CLIENT_ID", CLIENT};
    test::Standin standin_{{"--token", TOKEN}};
    test::ScopedEnv cert_file_{"SSL_CERT_FILE", standin_.ca_file().string()};
    test::ScopedEnv cert_dir_{"SSL_CERT_DIR", std::nullopt};
    core::ServiceControl control_{TARVEL_SERVER_EXE};
    fs::path base_ = machine_.root() / "Brovik";
    fs::path data_ = machine_.data_root() / "clients" / CLIENT;
    fs::path drop_ = base_ / "FTPS" / "Out" / "Docs";
    fs::path import_source_ = machine_.root() / "import-source";
    // This path, staging_ and unsupported_ stay empty until configure() sets them; backup and
    // staging take their folder names from the settings.
    fs::path backup_;
    fs::path staging_;
    fs::path quarantine_ = base_ / "System" / "Failed";
    fs::path unsupported_;
    // Seeded afresh on each start, so two runs differ in documents, sizes and kill moments.
    std::mt19937_64 random_{std::random_device{}()};
    // Document name to the SHA-256 of its content.
    std::map<std::string, std::string> documents_;
    // Counts signals actually delivered, including one whose restart then fails to appear.
    int kills_ = 0;
};

// Creates the folders, then writes user.ini and the remaining settings. It has to come before
// install(), which starts the service.
void Soak::configure() {
    fs::create_directories(drop_);
    fs::create_directories(import_source_);
    fs::create_directories(base_ / core::CATALOG_ROOT_NAME / IMPORT_TARGET);
    test::write_file(data_ / "user.ini",
                     fmt::format("[DIRECTORIES]\nbase_dir = {}\n\n"
                                 "[SETTINGS]\nupload_url = {}\n"
                                 "download_url = {}\nallowed_extensions = "
                                 "pdf\n",
                                 base_.string(), standin_.base_url(), standin_.origin()));
    core::ConfigFact settings;
    settings.set("AUTH", "oauth_token", TOKEN);
    settings.set(
        "DIRECTORIES", "folder_mappings",
        json::array(
            {{{"id", MAPPING_ID}, {"source", import_source_.string()}, {"target", IMPORT_TARGET}}})
            .dump());
    settings.save_config();
    backup_ = base_ / settings.get("DIRECTORIES", "backup_dir_name");
    staging_ = base_ / "System" / settings.get("DIRECTORIES", "temp_dir_name");
    unsupported_ = base_ / "Unsupported Files";
}

// Restarted quickly after every crash, so that the kills, not the delays, fill the run.
void Soak::install() {
    control_.install(false, CLIENT);
    // The existing configuration is read, changed in one place and written back whole, which keeps
    // its other values. The service starts only afterwards, so the short delay is in force before
    // the first kill.
    platform::ServiceConfig config = platform::query_service_config(SERVICE);
    config.failure_actions.restart_delays = {RESTART_DELAY};
    platform::change_service_config(SERVICE, config);
    if (!control_.start_service(core::START_TIMEOUT, CLIENT)) {
        throw std::runtime_error("The soak service did not start; see " + data_.string());
    }
}

// Each document is complete and old enough before it appears under its name: written
// as a hidden file, dated back, then renamed.
void Soak::add_documents(int count) {
    // At least one byte, so no document is empty, and at most 65536.
    std::uniform_int_distribution<int> size(1, 64 * 1024);
    std::uniform_int_distribution<int> byte(0, 255);
    std::bernoulli_distribution imported(0.5);
    for (int i = 0; i < count; ++i) {
        // The number of documents so far serves as the next number. As every pass adds one entry,
        // names do not repeat: doc-00000.pdf, then doc-00001.pdf.
        const std::string name = fmt::format("doc-{:05}.pdf", documents_.size());
        std::string content(static_cast<std::size_t>(size(random_)), '\0');
        for (auto& c : content) {
            c = static_cast<char>(byte(random_));
        }
        // About half the documents enter through the import folder and half through the watched
        // folder, so both routes are under way when a kill falls.
        const fs::path folder = imported(random_) ? import_source_ : drop_;
        const fs::path hidden = folder / ("." + name);
        test::write_file(hidden, content);
        fs::last_write_time(hidden, fs::file_time_type::clock::now() - 10min);
        // Source and target share a folder, so the rename is a single step and nobody sees a
        // partly written file under the final name.
        fs::rename(hidden, folder / name);
        documents_[name] = core::digest(folder / name);
    }
}

void Soak::request_upload() const {
    test::write_file(data_ / "commands" / "upload_now", "");
}

// Files the backend has stored and answered for, whatever became of the answer.
std::size_t Soak::committed_uploads() {
    // Counts every entry in the backend's record, whatever its success field says; account()
    // filters on that field.
    return standin_.control(json::object())["uploads"].size();
}

// Half the kills fall just after the backend committed a batch, while the engine takes
// in the answer and backs the files up; the others at any moment of the flow.
void Soak::wait_for_kill_moment(std::size_t committed_before) {
    if (std::bernoulli_distribution(0.5)(random_)) {
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(100, 2500)(random_)));
        return;
    }
    // The result is ignored on purpose of the flow: if no new upload is recorded within 5 s, the
    // kill goes ahead anyway. The count must come from before the documents were added, or a quick
    // commit would go unnoticed.
    test::wait_until([&] { return committed_uploads() > committed_before; }, 5s);
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 100)(random_)));
}

// Gives no process for any state but Running, so a service that is stopped or still starting is
// not mistaken for one that is back.
std::optional<int> Soak::running_process() const {
    const auto status = platform::query_service_status(SERVICE);
    if (status.state != platform::ServiceState::Running) {
        return std::nullopt;
    }
    return status.process_id;
}

bool Soak::kill_and_wait_for_restart() {
    const auto killed = running_process();
    // False here means there was nothing to kill or the signal failed; false from the wait below
    // means no new process within 60 s. run() treats both as fatal.
    if (!killed || ::kill(*killed, SIGKILL) != 0) {
        return false;
    }
    ++kills_;
    return test::wait_until(
        [&] {
            const auto now = running_process();
            // The process id has to differ, since the supervisor may still report the killed
            // process as running for a moment.
            return now && *now != *killed;
        },
        RESTART_LIMIT);
}

bool Soak::pending_documents() const {
    for (const fs::path& folder :
         {drop_, import_source_, base_ / core::CATALOG_ROOT_NAME, staging_}) {
        // With an error code, a folder that is missing or changes under the walk ends the walk of
        // that folder instead of throwing. The service moves files at the same time, so this can
        // happen.
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(folder, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            // A retry marker in the file name is stripped before the lookup, so a document that
            // was renamed for a retry still counts as waiting.
            if (it->is_regular_file() &&
                documents_.contains(core::clean_retry_marker(it->path().filename().string()))) {
                return true;
            }
        }
    }
    return false;
}

// Undisturbed cycles until no document waits in a watched, import or staging folder.
void Soak::settle(std::chrono::minutes limit) {
    const auto end = Clock::now() + limit;
    // Pending files are checked before each request, so nothing is requested once the folders are
    // empty. An interrupted run skips the loop and may report documents as pending.
    while (!interrupted && pending_documents() && Clock::now() < end) {
        request_upload();
        std::this_thread::sleep_for(3s);
    }
}

std::optional<Place> Soak::place_of(const fs::path& file) const {
    const auto below = [&](const fs::path& folder) {
        // Compares paths as text, without touching the disk. Against /a/b, the file /a/b/c gives
        // "c" and lies below it, while /a/x gives "../x" and does not.
        const fs::path relative = file.lexically_relative(folder);
        return !relative.empty() && *relative.begin() != "..";
    };
    if (below(standin_.archive_dir())) {
        return Place::ARCHIVE;
    }
    if (below(backup_)) {
        return Place::BACKUP;
    }
    if (below(quarantine_)) {
        return Place::QUARANTINE;
    }
    if (below(unsupported_)) {
        return Place::UNSUPPORTED;
    }
    // Whatever lies in none of the four folders counts as still on its way, so the result always
    // holds a value and account() may dereference it.
    return Place::PENDING;
}

// Looks for every known document in the backend's archive, the client's base folder and the import
// source, then compares the findings with the backend's upload record. The service should be
// stopped by then, as files on the move could be missed or seen twice.
int Soak::account() {
    std::map<std::string, Tally> tallies;
    int corrupted = 0;
    for (const fs::path& folder : {standin_.archive_dir(), base_, import_source_}) {
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            const auto known =
                documents_.find(core::clean_retry_marker(entry.path().filename().string()));
            if (!entry.is_regular_file() || entry.is_symlink() || known == documents_.end()) {
                continue;
            }
            Tally& tally = tallies[known->first];
            if (core::digest(entry.path()) != known->second) {
                ++tally.corrupted_copies;
                ++corrupted;
                note(fmt::format("corrupted copy: {}", entry.path().string()));
                // Skips the two lines below, so a damaged copy never saves its document from being
                // counted as lost.
                continue;
            }
            ++tally.copies_found;
            tally.places.insert(*place_of(entry.path()));
        }
    }
    std::map<std::string, int> accepted_uploads;
    int accepted_total = 0;
    const json record = standin_.control(json::object());
    for (const auto& upload : record["uploads"]) {
        // Refused uploads are left out, as only accepted ones can show that a document was stored
        // twice.
        if (upload.value("success", false)) {
            ++accepted_uploads[upload.value("name", "")];
            ++accepted_total;
        }
    }

    int lost = 0;
    int duplicated = 0;
    int false_quarantine = 0;
    std::map<Place, int> counts;
    for (const auto& [name, digest] : documents_) {
        // A document without any copy has no entry yet; the lookup creates an empty one, whose
        // zero copies mark it as lost.
        const Tally& tally = tallies[name];
        if (tally.copies_found == 0) {
            ++lost;
            note(fmt::format("lost: {} ({})", name, digest));
        }
        // Places form a set, so two copies in the backup count once. A document both archived and
        // backed up counts under each, and the totals can add up to more than the number of
        // documents.
        for (const Place place : tally.places) {
            ++counts[place];
        }
        // Judged by the backend's accepted uploads, not by files in the archive. Three acceptances
        // of one document still make one duplicate.
        if (accepted_uploads[name] > 1) {
            ++duplicated;
        }
        if (tally.places.contains(Place::ARCHIVE) && tally.places.contains(Place::QUARANTINE)) {
            ++false_quarantine;
        }
    }
    const double documents = static_cast<double>(documents_.size());
    note(fmt::format(
        "{} documents, {} kills, {} accepted uploads; archived {}, backed up {}, "
        "quarantined {}, unsupported {}, still pending {}",
        documents_.size(), kills_, accepted_total, counts[Place::ARCHIVE], counts[Place::BACKUP],
        counts[Place::QUARANTINE], counts[Place::UNSUPPORTED], counts[Place::PENDING]));
    report({"soak_lost", static_cast<double>(lost), "documents", 0});
    report({"soak_corrupted", static_cast<double>(corrupted), "copies", 0});
    // Three duplicates among 1000 documents give 0.3 percent; the test avoids dividing by zero
    // when no document was added.
    report({"soak_duplicate_percent", documents > 0 ? 100.0 * duplicated / documents : 0, "percent",
            2});
    report({"soak_false_quarantine", static_cast<double>(false_quarantine), "documents", 0});
    // Duplicates and false quarantines are reported but leave the exit code at 0.
    return lost > 0 || corrupted > 0 ? 1 : 0;
}

int Soak::run(const Limits& limits) {
    std::uniform_int_distribution<int> batch(2, 12);
    const auto end = Clock::now() + limits.kill_time;
    while (!interrupted && kills_ < limits.kills && Clock::now() < end) {
        // Taken before the new documents appear, as the mark that wait_for_kill_moment() compares
        // against.
        const std::size_t committed = committed_uploads();
        add_documents(batch(random_));
        request_upload();
        wait_for_kill_moment(committed);
        if (!kill_and_wait_for_restart()) {
            throw std::runtime_error(
                fmt::format("The soak service did not come back within {}s after kill {}",
                            RESTART_LIMIT.count(), kills_));
        }
        if (kills_ % 20 == 0) {
            note(fmt::format("{} kills, {} documents", kills_, documents_.size()));
        }
    }
    // Reached when the time ran out or a signal ended the loop, so the figures below rest on fewer
    // kills than asked for.
    if (kills_ < limits.kills) {
        note(fmt::format("only {} of {} kills within {} minutes", kills_, limits.kills,
                         limits.kill_time.count()));
    }
    settle(limits.settle_time);
    // Stopped before counting, so that files hold still while account() walks the folders.
    if (!control_.stop_service(core::STOP_TIMEOUT, CLIENT)) {
        note("the service did not stop in time; counting anyway");
    }
    return account();
}

}  // namespace
}  // namespace tarvel::bench

int main() {
    // Installed before the service exists, so an early Ctrl+C does not end the process midway
    // through set-up; run() then sees the flag and goes straight to the final count.
    std::signal(SIGINT, tarvel::bench::interrupt);
    std::signal(SIGTERM, tarvel::bench::interrupt);
    try {
        tarvel::bench::Soak soak;
        // The result is computed before soak is destroyed, so the service is removed after the
        // count. Exit code 2 marks a run that broke off, as opposed to 1 for lost or corrupted
        // documents.
        return soak.run(tarvel::bench::Limits{});
    } catch (const std::exception& e) {
        fmt::print(stderr, "soak: {}\n", e.what());
        return 2;
    }
}
