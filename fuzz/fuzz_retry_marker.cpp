// Retry markers on any file name: cleaning and counting never fail, and a marker
// written on a cleaned name reads back as its count and cleans back to the name.
#include <cstdlib>
#include <string>

#include "core/upload/retry_marker.hpp"
#include "fuzz_support.hpp"

namespace {

// The longest file name the file systems hold.
constexpr std::size_t NAME_MAX_BYTES = 255;
// The form the failed-file handling writes beside the plain one.
constexpr std::string_view TIME_OF_DAY = "14-05-09";

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarvel::core;
    if (size < 1 || size > NAME_MAX_BYTES + 1) {
        return 0;
    }
    const int count = data[0];
    const std::string name(tarvel::fuzz::as_text(data + 1, size - 1));
    const std::string cleaned = clean_retry_marker(name);
    check(cleaned.size() <= name.size());
    check(retry_count(name) >= 0);

    const std::string stamped = insert_retry_marker(cleaned, count, TIME_OF_DAY);
    check(retry_count(stamped) == count);
    check(clean_retry_marker(stamped) == cleaned);
    // Without a time the marker's optional part takes a leading "_" of the name.
    if (!cleaned.starts_with('_')) {
        const std::string plain = insert_retry_marker(cleaned, count);
        check(retry_count(plain) == count);
        check(clean_retry_marker(plain) == cleaned);
    }
    return 0;
}
