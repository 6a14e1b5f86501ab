// Staging records and the quarantine's metadata.json, as recovery and "Retry Failed
// Uploads" read them: any file content is a record or none, and the members they use
// (original path, staging and quarantine times) never fail to read.
#include <chrono>
#include <filesystem>

#include "core/upload/file_processor.hpp"
#include "core/upload/retry_marker.hpp"
#include "fuzz_support.hpp"
#include "platforms/base/time_zone.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarvel;
    using namespace tarvel::core;
    static const std::filesystem::path staged =
        tarvel::fuzz::scratch() / "temp" / "Scans" / "a.pdf";
    const auto record_path = staging_record_path(staged);
    tarvel::fuzz::write_input(record_path, tarvel::fuzz::as_text(data, size));
    const auto record = read_record(record_path);
    if (!record) {
        return 0;
    }
    if (const auto original = text_member(*record, "original_path")) {
        (void)clean_retry_marker(std::filesystem::path(*original).filename().string());
    }
    if (const auto filename = text_member(*record, "filename")) {
        (void)clean_retry_marker(*filename);
    }
    const LocalTime now = platform::to_local(std::chrono::system_clock::now());
    for (const char* key : {"staged_at", "quarantine_time"}) {
        const auto text = text_member(*record, key);
        if (const auto time = text ? parse_timestamp(*text) : std::nullopt) {
            (void)(now - *time > std::chrono::hours(24 * 30));
            (void)format_date(*time);
        }
    }
    return 0;
}
