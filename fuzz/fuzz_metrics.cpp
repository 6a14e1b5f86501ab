// The statistics file metrics.json: any content gives the totals or a ValueError,
// never a crash or a foreign exception.
#include "common/error.hpp"
#include "core/upload/upload_statistics.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const tarvel::core::UploadStatistics statistics(tarvel::fuzz::scratch() / "System");
    tarvel::fuzz::write_input(statistics.path(), tarvel::fuzz::as_text(data, size));
    try {
        const auto record = statistics.read();
        (void)record.at("total_uploaded").get<std::uint64_t>();
        (void)record.at("total_failed").get<std::uint64_t>();
    } catch (const tarvel::Error&) {
    }
    return 0;
}
