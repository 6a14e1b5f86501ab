/*
 * Times the upload path against ordinary tools that do the same work, and measures its peak
 * memory. The upload and cycle figures describe one tree of staged files, write a curl
 * configuration holding the requests the uploader would send for it, and let measure_sides run
 * both; the cycle adds the backup on one side and mv on the other. The memory figure reads the
 * peak from child processes, and the Windows figure alternates this build's uploader with a
 * Windows program under Wine. All figures send to a test backend whose archive folder fills up, so
 * it is emptied between runs or at the end.
 */
#include "upload_bench.hpp"

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "core/runtime/config.hpp"
#include "core/runtime/logging.hpp"
#include "core/runtime/utils.hpp"
#include "core/upload/accepted_journal.hpp"
#include "core/upload/batch_in_flight.hpp"
#include "core/upload/file_processor.hpp"
#include "core/upload/upload_manager.hpp"
#include "file_tree.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::bench {
namespace fs = std::filesystem;

namespace {

constexpr int UPLOAD_RUNS = 11;
constexpr int CYCLE_RUNS = 7;
constexpr int RSS_RUNS = 3;
constexpr int WINDOWS_UPLOAD_RUNS = 5;
// Ten folders of 200 files make the 2,000 files of 64 KiB that the notes spell out in words, so a
// change here has to be made in those texts too.
constexpr int FOLDERS = 10;
constexpr int FILES_PER_FOLDER = 200;
constexpr std::size_t FILE_BYTES = 64 * 1024;
constexpr std::size_t LARGE_FILE_BYTES = 25 * 1024 * 1024;
constexpr std::string_view CATEGORY = "Scans";
// Only the curl side uses this path, so it must stay the one the uploader posts to or the two
// sides no longer do the same work.
constexpr std::string_view UPLOAD_PATH = "/api/upload/multiple";

std::unique_ptr<core::ConfigFact> upload_settings(const fs::path& settings_dir,
                                                  const fs::path& base_dir,
                                                  const std::string& upload_url,
                                                  const std::string& token) {
    auto settings = std::make_unique<core::ConfigFact>(core::TranslateFn{}, nullptr, settings_dir);
    settings->is_dev_mode = false;
    settings->set("SETTINGS", "upload_url", upload_url);
    settings->set("AUTH", "oauth_token", token);
    settings->set("DIRECTORIES", "base_dir", base_dir.string());
    // staging_of spells this folder name out again, and the two must agree for the files to lie
    // where the processor expects its staging folder.
    settings->set("DIRECTORIES", "temp_dir_name", "Temp");
    return settings;
}

fs::path staging_of(const fs::path& base_dir) {
    return base_dir / "System" / "Temp";
}

// A text for a curl configuration file, in its double quotes.
std::string config_text(std::string_view text) {
    // Quotes and backslashes get a backslash in front and everything else passes unchanged: a"b\c
    // becomes "a\"b\\c", with the outer quotes included.
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

// The two fields describe one place: the parent of path, taken below the staging folder, is
// folder. curl sends folder as given here, so a mismatch would make its requests differ from the
// uploader's.
struct StagedFile {
    fs::path path;
    std::string folder;  // RelativeFolderPath as the uploader sends it
};

// The requests that upload_files_batch sends, one per batch, as a curl configuration:
// the same URL, headers, part names, folders, types and content type.
void write_curl_config(const fs::path& config_file, const std::vector<StagedFile>& files,
                       const core::ConfigFact& settings, const fs::path& ca_file) {
    const std::string url = settings.get("SETTINGS", "upload_url") + std::string(UPLOAD_PATH);
    const auto batch_size = static_cast<std::size_t>(settings.get_int("AUTH", "batch_size", 20));
    const std::string type = settings.get("SETTINGS", "type_default", "ToBrovik");
    std::ofstream out(config_file);
    // Each pass writes one request. With the default of 20, 2,000 files make 100 blocks separated
    // by "next", after which curl starts with fresh request options; that is why URL, certificate
    // and headers are written again in every block.
    for (std::size_t first = 0; first < files.size(); first += batch_size) {
        if (first > 0) {
            out << "next\n";
        }
        out << "url = " << config_text(url) << "\n";
        out << "cacert = " << config_text(ca_file.string()) << "\n";
        for (const auto& [name, value] : core::Utils::get_common_headers(&settings)) {
            out << "header = " << config_text(name + ": " + value) << "\n";
        }
        // As the uploader: no "Expect: 100-continue" round trip and no User-Agent.
        out << "header = \"Expect:\"\nheader = \"User-Agent:\"\n";
        // The last block may be short: 45 files in batches of 20 give the ranges 0 to 20, 20 to 40
        // and 40 to 45.
        const std::size_t end = std::min(files.size(), first + batch_size);
        for (std::size_t i = first; i < end; ++i) {
            // Part numbers start again at 0 in each request, so the position in the whole list
            // cannot be used.
            const std::size_t index = i - first;
            out << "form = "
                << config_text(fmt::format("Files[{}].File=@{};type=application/octet-stream",
                                           index, files[i].path.string()))
                << "\n";
            out << "form = "
                << config_text(
                       fmt::format("Files[{}].RelativeFolderPath={}", index, files[i].folder))
                << "\n";
            out << "form = " << config_text(fmt::format("files[{}].Type={}", index, type)) << "\n";
        }
        // The body is dropped and only the status code is printed, one line per request, which is
        // the form check_curl_answers counts.
        out << "output = \"/dev/null\"\nwrite-out = \"%{http_code}\\n\"\nsilent\nshow-error\n";
    }
    // A stream keeps its error state, so this one test also catches a file that could not be
    // opened and any earlier write that failed.
    if (!out.flush()) {
        throw std::runtime_error("cannot write the curl configuration");
    }
}

// Every request of the curl run answered 200.
void check_curl_answers(const fs::path& answers, std::size_t requests) {
    std::ifstream in(answers);
    std::size_t ok = 0;
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line); ++lines) {
        ok += line == "200" ? 1 : 0;
    }
    if (ok != requests || lines != requests) {
        throw std::runtime_error(
            fmt::format("curl got {} answers of 200 for {} requests", ok, requests));
    }
}

// User and system time together, with microseconds as a fraction: 1 s and 250,000 µs count as
// 1.25.
double cpu_seconds(const rusage& usage) {
    const auto seconds = [](const timeval& time) {
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The totals run from the start of the thread, or cover all children waited for so far, depending
// on who. A caller that wants one child's share has to subtract an earlier reading.
double cpu_seconds_of(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    return cpu_seconds(usage);
}

// In a thread of its own, so that every run opens its connection as curl does; cpu
// receives the thread's processor time.
core::BatchUploadResult upload_in_new_thread(core::UploadManager& uploader,
                                             const std::vector<fs::path>& files, double& cpu,
                                             const core::BatchEvents& events = {}) {
    // The thread fills these through references, which is sound because it is joined before either
    // is read or goes out of scope.
    core::BatchUploadResult result;
    std::exception_ptr error;
    std::thread([&] {
        try {
            result = uploader.upload_files_batch(files, {}, {}, nullptr, events);
        } catch (...) {
            // An exception that left the thread's function would end the whole program, so it is
            // carried over and thrown again in the caller's thread.
            error = std::current_exception();
        }
        // Has to be read inside the thread, since RUSAGE_THREAD means the calling one. The thread
        // exists only for this upload, so no earlier reading is subtracted.
        cpu = cpu_seconds_of(RUSAGE_THREAD);
    }).join();
    if (error) {
        std::rethrow_exception(error);
    }
    return result;
}

// The backend stores below its archive folder and expects the folder itself to stay.
void remove_contents(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder)) {
        fs::remove_all(entry.path());
    }
}

// The staged tree of the upload figures: FOLDERS folders of FILES_PER_FOLDER files,
// no two of the same name, so that one mv can take them all into one folder.
std::vector<StagedFile> staged_tree(const fs::path& base_dir) {
    // Only names are made here; the callers write the files. Folder 3 and file 17 give
    // Scans/d03/f03-017.pdf below the staging folder, and the folder number in the file name is
    // what keeps names unique across folders.
    std::vector<StagedFile> staged;
    for (int folder = 0; folder < FOLDERS; ++folder) {
        const std::string relative = fmt::format("{}/d{:02}", CATEGORY, folder);
        for (int file = 0; file < FILES_PER_FOLDER; ++file) {
            staged.push_back(
                {staging_of(base_dir) / relative / fmt::format("f{:02}-{:03}.pdf", folder, file),
                 relative});
        }
    }
    return staged;
}

std::vector<fs::path> paths_of(const std::vector<StagedFile>& staged) {
    std::vector<fs::path> paths;
    for (const auto& file : staged) {
        paths.push_back(file.path);
    }
    return paths;
}

}  // namespace

Figure upload_ratio(const fs::path& work, test::Standin& standin, const std::string& token) {
    const fs::path base_dir = work / "upload-base";
    const auto settings =
        upload_settings(work / "upload-settings", base_dir, standin.base_url(), token);
    // Written once for all runs, because neither side moves or removes the files it sends; the
    // cycle figure, whose sides do, has to write them again each time.
    const std::vector<StagedFile> staged = staged_tree(base_dir);
    for (const auto& file : staged) {
        write_file_of_size(file.path, FILE_BYTES);
    }
    const std::vector<fs::path> paths = paths_of(staged);
    const fs::path curl_config = work / "curl-upload.conf";
    const fs::path curl_answers = work / "curl-answers.txt";
    write_curl_config(curl_config, staged, *settings, standin.ca_file());
    const auto batch_size = static_cast<std::size_t>(settings->get_int("AUTH", "batch_size", 20));
    // Rounds up, so a last short batch counts as well: 2,000 files at 20 give 100, and 2,001 would
    // give 101. It must equal the number of requests write_curl_config wrote, or the check of the
    // answers fails.
    const std::size_t batches = (staged.size() + batch_size - 1) / batch_size;

    core::UploadManager uploader(*settings);
    const std::string curl = program_path("curl");
    // Processor time of each side, to tell the client's own cost from waiting on the backend.
    std::vector<double> uploader_cpu;
    std::vector<double> curl_cpu;
    const Sides sides = measure_sides(
        UPLOAD_RUNS,
        [&] {
            // emplace_back adds a zero and returns a reference to it, which the thread fills
            // before the call returns, so no later growth of the vector can invalidate it in
            // between.
            const auto result = upload_in_new_thread(uploader, paths, uploader_cpu.emplace_back());
            // A run in which some files were refused did less work and would look faster than it
            // is, so it stops the bench instead of entering the median.
            if (result.accepted.size() != paths.size()) {
                throw std::runtime_error(fmt::format(
                    "the backend took {} of {} files: first failure {}", result.accepted.size(),
                    paths.size(), result.failed.empty() ? "none" : result.failed.front().second));
            }
        },
        [&] {
            // The total for children grows with every one that has been waited for, including
            // those of earlier runs, so only the difference across this call belongs to this curl.
            const double before = cpu_seconds_of(RUSAGE_CHILDREN);
            run_program({curl, "--config", curl_config.string()}, curl_answers);
            curl_cpu.push_back(cpu_seconds_of(RUSAGE_CHILDREN) - before);
            check_curl_answers(curl_answers, batches);
        });
    note(
        fmt::format("upload of 2,000 files of 64 KiB in {} batches: upload_files_batch {:.1f} "
                    "ms, curl {:.1f} ms (medians of {})",
                    batches, sides.measured * 1e3, sides.baseline * 1e3, UPLOAD_RUNS));
    note(fmt::format("processor time of the client: upload_files_batch {:.1f} ms, curl {:.1f} ms",
                     median(uploader_cpu) * 1e3, median(curl_cpu) * 1e3));
    fs::remove_all(base_dir);
    remove_contents(standin.archive_dir());
    return {"upload_ratio", sides.ratio(), "ratio", 1.0};
}

// The part of a cycle after staging that every accepted file goes through: the upload
// and the move into the dated backup with its record, against curl sending the same
// requests and one mv of the same files. The staged files and both backups are in
// memory where there is room: each run's files are written anew and the last run's
// removed, and neither side flushes anything to disk.
Figure upload_cycle_ratio(const fs::path& work, test::Standin& standin, const std::string& token) {
    const fs::path base_dir = work / "cycle-base";
    const fs::path baseline_backup = work / "cycle-baseline-backup";
    const auto settings =
        upload_settings(work / "cycle-settings", base_dir, standin.base_url(), token);
    const std::vector<StagedFile> staged = staged_tree(base_dir);
    const std::vector<fs::path> paths = paths_of(staged);
    const fs::path curl_config = work / "curl-cycle.conf";
    const fs::path curl_answers = work / "curl-cycle-answers.txt";
    write_curl_config(curl_config, staged, *settings, standin.ca_file());
    const auto batch_size = static_cast<std::size_t>(settings->get_int("AUTH", "batch_size", 20));
    const std::size_t batches = (staged.size() + batch_size - 1) / batch_size;
    // One mv takes all the files into a single flat folder, the least work that still moves every
    // file. The list is built once, as the paths are the same in every run.
    std::vector<std::string> mv_args{program_path("mv"), "-t", baseline_backup.string()};
    for (const auto& path : paths) {
        mv_args.push_back(path.string());
    }
    const std::string curl = program_path("curl");
    core::UploadManager uploader(*settings);
    core::FileProcessor processor(*settings);
    const std::string record =
        R"({"original_path": "/srv/Brovik/Upload Folders/Scans/a.pdf", "staged_at": "x"})";
    // Below work like the folders it receives, because a rename cannot cross file systems.
    const fs::path trash = work / "cycle-trash";
    fs::create_directories(trash);
    fs::create_directories(baseline_backup);
    int runs = 0;

    // Both sides use up the staged files, one through backup_files and the other through mv, so
    // the third callback has to lay them out again before either side runs.
    const Sides sides = measure_sides(
        CYCLE_RUNS,
        [&] {
            double cpu = 0;
            // The marks and the journal are part of what a real cycle pays for, so they are made
            // inside the timed side: the batch is prepared and marked before it is sent, marked
            // again once sent, and its files are marked as accepted when the answer is in.
            core::BatchInFlight in_flight(processor.get_temp_dir());
            const auto result = upload_in_new_thread(
                uploader, paths, cpu,
                {.sending =
                     [&](const std::vector<fs::path>& files) {
                         core::AcceptedJournal(processor.get_temp_dir()).prepare(files);
                         in_flight.mark(files);
                     },
                 .sent = [&] { in_flight.mark_sent(); },
                 .accepted =
                     [&](const std::vector<fs::path>& files) { processor.mark_accepted(files); }});
            // Both are cleared only after the last batch is finished and before the files move, so
            // their removal counts in the time as well.
            in_flight.clear();
            core::AcceptedJournal(processor.get_temp_dir()).drop_prepared();
            // Checked before the backup, so that the backup always handles the full 2,000 files
            // that mv moves on the other side.
            if (result.accepted.size() != paths.size()) {
                throw std::runtime_error(fmt::format("the backend took {} of {} files",
                                                     result.accepted.size(), paths.size()));
            }
            processor.backup_files(result.accepted);
        },
        [&] {
            run_program({curl, "--config", curl_config.string()}, curl_answers);
            check_curl_answers(curl_answers, batches);
            // Comes last, since it takes away the files that curl reads.
            run_program(mv_args);
        },
        [&] {
            // Moved aside, not removed: folders removed a moment ago make ext4 look further
            // for each new one, which the backup's folder per file would pay for.
            fs::rename(processor.get_backup_root(), trash / fmt::format("product-{}", ++runs));
            // Uses the number the rename above has just raised, so each preparation leaves a pair
            // such as product-3 and baseline-3 and no name is used twice.
            fs::rename(baseline_backup, trash / fmt::format("baseline-{}", runs));
            // mv -t needs its target to exist, and the rename has just taken the old one away.
            fs::create_directories(baseline_backup);
            remove_contents(standin.archive_dir());
            for (const auto& file : staged) {
                write_file_of_size(file.path, FILE_BYTES);
                // The stream is a temporary that closes at the end of this statement, so the
                // record has left the program's buffer before the sync below.
                std::ofstream(core::staging_record_path(file.path)) << record;
            }
            // The first flush of the run would otherwise write back the whole new tree.
            ::sync();
        });
    note(
        fmt::format("upload and backup of 2,000 files of 64 KiB, staging and backup on disk below "
                    "{} (the backend's archive in /dev/shm where there is room): the cycle's "
                    "upload_files_batch with its batch-in-flight and accepted marks + "
                    "backup_files {:.1f} ms, curl + mv {:.1f} ms (medians of {})",
                    work.string(), sides.measured * 1e3, sides.baseline * 1e3, CYCLE_RUNS));
    fs::remove_all(base_dir);
    fs::remove_all(baseline_backup);
    fs::remove_all(trash);
    remove_contents(standin.archive_dir());
    return {"upload_cycle_ratio", sides.ratio(), "ratio", 1.5};
}

// Each run is a new process, because VmHWM is a high-water mark that does not fall again: a second
// upload in the same process would show little or no rise. The largest rise is kept and not the
// median, as the figure is a bound on memory.
Figure upload_peak_rss(const fs::path& work, test::Standin& standin, const std::string& token) {
    const fs::path base_dir = work / "rss-base";
    const fs::path large = staging_of(base_dir) / "Large" / "large.pdf";
    write_file_of_size(large, LARGE_FILE_BYTES);
    const fs::path output = work / "rss-child.txt";
    long worst = 0;
    for (int run = 0; run < RSS_RUNS; ++run) {
        run_program({(executable_dir() / "tarvel-bench").string(), std::string(RSS_CHILD_FLAG),
                     (work / "rss-settings").string(), base_dir.string(), standin.base_url(), token,
                     large.string()},
                    output);
        std::ifstream in(output);
        std::string label;
        // Starts at -1 so that a missing number can be told from a rise of 0, which is a valid
        // result.
        long delta = -1;
        in >> label >> delta;
        if (label != "PEAK_DELTA_KIB" || delta < 0) {
            throw std::runtime_error("the upload child reported no peak");
        }
        worst = std::max(worst, delta);
    }
    note(fmt::format("one batch of a 25 MiB file: VmHWM rose by {} KiB (largest of {} processes)",
                     worst, RSS_RUNS));
    fs::remove_all(base_dir);
    remove_contents(standin.archive_dir());
    // From KiB to MiB: a rise of 12,288 KiB is reported as 12.
    return {"upload_peak_rss_mib", static_cast<double>(worst) / 1024.0, "MiB", 16};
}

namespace {

// The Windows build's side of windows_upload_ratio: the Wine prefix that `make
// check-windows` made, whose Root store trusts its localhost certificate, and the
// Windows build's upload program.
struct WineSide {
    // The one stored path; the others are derived from it and nothing here checks that they exist,
    // which wine_side_missing does before they are used.
    fs::path build;
    fs::path prefix() const { return build / "wine-prefix"; }
    fs::path tls() const { return prefix() / "tarvel-tls"; }
    fs::path program() const { return build / "bench" / "tarvel-upload-run.exe"; }
};

// Why the Windows side cannot run here, or nothing when it can.
std::optional<std::string> wine_side_missing(const WineSide& side) {
    // Called only for the exception it throws when a program is not found; the paths themselves
    // are not needed, since the commands are later started by name.
    try {
        program_path("wine");
        program_path("wineserver");
        program_path("winepath");
    } catch (const std::exception&) {
        return "Wine is missing (scripts/install-deps installs it)";
    }
    if (!fs::is_regular_file(side.program())) {
        return fmt::format(
            "the Windows build has no {} (run 'make windows'; it is built once "
            "brovik-tarvel-server.exe links for Windows)",
            side.program().string());
    }
    // Both marker files must be there: a prefix without the trusted certificate would start, but
    // its uploads over HTTPS would fail.
    if (!fs::exists(side.prefix() / ".tarvel-ready") || !fs::exists(side.tls() / ".trusted")) {
        return fmt::format(
            "no Wine prefix with the test certificate in {} (run 'make "
            "check-windows' once)",
            side.prefix().string());
    }
    return std::nullopt;
}

// Ends the prefix's server and every Windows process in it; none running is fine.
void stop_wineserver() {
    // Errors are dropped because the command also fails when no server runs, and because this is
    // called from a destructor, which must not throw. It acts on the prefix named by WINEPREFIX,
    // so that variable has to be set at the time of the call.
    try {
        run_program({"wineserver", "-k"});
    } catch (const std::exception&) {
    }
}

// The path as the Windows side names it.
std::string windows_path(const fs::path& path, const fs::path& scratch) {
    // The same scratch file is used for each call, so calls must not overlap; only its first line
    // is read.
    const fs::path out = scratch / "winepath.txt";
    run_program({"winepath", "-w", path.string()}, out);
    std::ifstream in(out);
    std::string line;
    std::getline(in, line);
    if (line.empty()) {
        throw std::runtime_error("winepath gave no Windows path for " + path.string());
    }
    return line;
}

// The seconds of the timed upload that the Windows program reports.
double windows_upload_seconds(const WineSide& side, const std::vector<std::string>& args,
                              const fs::path& output) {
    std::vector<std::string> argv{"wine", side.program().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    run_program(argv, output);
    std::ifstream in(output);
    std::string label;
    // Stays negative when the program printed no number. Zero is refused too, as no real upload
    // takes no time.
    double seconds = -1;
    in >> label >> seconds;
    if (label != "SECONDS" || seconds <= 0) {
        throw std::runtime_error("the Windows upload program reported no time");
    }
    return seconds;
}

}  // namespace

std::optional<Figure> windows_upload_ratio(const fs::path& work, const fs::path& windows_build,
                                           const StartBackend& start_backend,
                                           const std::string& token) {
    const WineSide side{windows_build};
    // A machine without Wine or the Windows build gives a note and no figure, so the caller can
    // tell a skipped measurement from a failed one, which throws.
    if (const auto missing = wine_side_missing(side)) {
        note("windows_upload_ratio: skipped: " + *missing);
        return std::nullopt;
    }
    // Child processes inherit these variables, so they are set before the first wineserver
    // command. Each lasts until the function returns.
    const test::ScopedEnv prefix("WINEPREFIX", side.prefix().string());
    const test::ScopedEnv arch("WINEARCH", "win64");
    const test::ScopedEnv debug("WINEDEBUG", "-all");
    const test::ScopedEnv overrides("WINEDLLOVERRIDES", "mscoree,mshtml=");
    const test::ScopedEnv display("DISPLAY", std::nullopt);
    // Lets this build's own uploader accept the backend's certificate; the Windows side relies on
    // the Root store of the prefix instead.
    const test::ScopedEnv cert_file("SSL_CERT_FILE", (side.tls() / "cert.pem").string());
    // One server for every Windows process of the figure, stopped at the end.
    stop_wineserver();
    // With -p the server stays when its last client ends, so the runs do not each pay for starting
    // it.
    run_program({"wineserver", "-p"});
    // Stops the server on every way out, exceptions included. It is declared after the variables
    // above and so destroyed before them, while WINEPREFIX still names the right prefix.
    struct StopServer {
        ~StopServer() { stop_wineserver(); }
    } stop_server;

    // Wine's TLS takes a certificate for a name only, so both sides go to localhost.
    const auto standin = start_backend(
        {"--cert", (side.tls() / "cert.pem").string(), "--key", (side.tls() / "key.pem").string()});
    const std::string url = fmt::format("https://localhost:{}/uploadservicetest", standin->port());
    const fs::path base_dir = work / "windows-upload-base";
    const std::vector<StagedFile> staged = staged_tree(base_dir);
    for (const auto& file : staged) {
        write_file_of_size(file.path, FILE_BYTES);
    }
    const std::vector<fs::path> paths = paths_of(staged);
    const auto settings = upload_settings(work / "windows-upload-settings", base_dir, url, token);
    core::UploadManager uploader(*settings);
    const fs::path windows_settings = work / "windows-upload-windows-settings";
    fs::create_directories(windows_settings);
    // The Windows program takes settings folder, base folder, URL and token in this order. It is
    // given no list of files, only the base folder in which they are staged.
    const std::vector<std::string> windows_args{windows_path(windows_settings, work),
                                                windows_path(base_dir, work), url, token};
    const fs::path output = work / "windows-upload-output.txt";

    const auto linux_upload = [&] {
        double cpu = 0;
        const auto result = upload_in_new_thread(uploader, paths, cpu);
        if (result.accepted.size() != paths.size()) {
            throw std::runtime_error(fmt::format("the backend took {} of {} files",
                                                 result.accepted.size(), paths.size()));
        }
    };
    // Each side once untimed, then alternately, so that drift hits both alike; the
    // Windows side times its own upload, without Wine's process start.
    linux_upload();
    // Emptied after every upload, so that each one stores into an empty archive and neither side
    // pays for what the other left behind.
    remove_contents(standin->archive_dir());
    windows_upload_seconds(side, windows_args, output);
    remove_contents(standin->archive_dir());
    std::vector<double> linux_seconds;
    std::vector<double> windows_seconds;
    for (int run = 0; run < WINDOWS_UPLOAD_RUNS; ++run) {
        linux_seconds.push_back(seconds_of(linux_upload));
        remove_contents(standin->archive_dir());
        windows_seconds.push_back(windows_upload_seconds(side, windows_args, output));
        remove_contents(standin->archive_dir());
    }
    const double linux_median = median(linux_seconds);
    const double windows_median = median(windows_seconds);
    note(
        fmt::format("upload of 2,000 files of 64 KiB to one backend over HTTPS: the Windows "
                    "build under Wine (WinHTTP) {:.1f} ms, the Linux build (libcurl) {:.1f} ms "
                    "(medians of {})",
                    windows_median * 1e3, linux_median * 1e3, WINDOWS_UPLOAD_RUNS));
    fs::remove_all(base_dir);
    // Above 1 the Windows build is slower: medians of 2.4 s and 2.0 s give 1.2.
    return Figure{"windows_upload_ratio", windows_median / linux_median, "ratio", 1.5};
}

// Takes its arguments in the order in which upload_peak_rss passes them. It exits with 2 for a
// wrong call and with 1 when the file was not accepted.
int run_rss_child(const std::vector<std::string>& args) {
    if (args.size() != 5) {
        fmt::print(stderr, "{} SETTINGS_DIR BASE_DIR UPLOAD_URL TOKEN FILE\n", RSS_CHILD_FLAG);
        return 2;
    }
    const auto settings = upload_settings(args[0], args[1], args[2], args[3]);
    core::init_logging(settings->user_config_file);
    core::UploadManager uploader(*settings);
    // Settings, logging and the uploader are made before this reading, so what they need is not
    // counted, only what the batch adds to the peak.
    const long before = peak_rss_kib();
    const auto result = uploader.upload_files_batch({fs::path(args[4])});
    const long after = peak_rss_kib();
    // An upload that was refused may have ended early and with a lower peak, so no number is
    // printed for it.
    if (result.accepted.size() != 1) {
        fmt::print(stderr, "the large file was not accepted: {}\n",
                   result.failed.empty() ? "no reason" : result.failed.front().second);
        return 1;
    }
    // The parent reads only the first two words of the output, so nothing may be printed there
    // before this line; the messages above go to stderr.
    fmt::print("PEAK_DELTA_KIB {}\n", after - before);
    return 0;
}

}  // namespace tarvel::bench
