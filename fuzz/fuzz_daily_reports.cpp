// The delivery history daily-reports.json as the monitoring reads it for the report
// mail: any content gives a day's record and its report text, or a ValueError.
#include <chrono>

#include "common/error.hpp"
#include "core/upload/daily_reports.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace std::chrono;
    static const tarvel::core::DailyReports reports(tarvel::fuzz::scratch() / "client");
    tarvel::fuzz::write_input(reports.path(), tarvel::fuzz::as_text(data, size));
    try {
        (void)tarvel::core::format_report("Client", "2026-12-20",
                                          reports.day(year{2026} / December / 20), true);
        const auto history = reports.read();
        for (const auto& [date, day] : history.items()) {
            try {
                (void)tarvel::core::format_report("Client", date, day, true);
            } catch (const tarvel::Error&) {
            }
        }
    } catch (const tarvel::Error&) {
    }
    return 0;
}
