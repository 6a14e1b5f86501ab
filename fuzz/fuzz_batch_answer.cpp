// The backend's answer to a multiple upload: any body gives exactly one verdict per
// file sent, or none when it is not a list of results. The first byte gives the number
// of files sent, 0 to 20 (a full batch).
#include <cstdlib>

#include "core/upload/upload_manager.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::size_t files = data[0] % 21;
    tarvel::net::Response response;
    response.status = 200;
    response.body = tarvel::fuzz::as_text(data + 1, size - 1);
    const auto verdicts = tarvel::core::read_batch_answer(response, 1, files);
    if (verdicts && verdicts->size() != files) {
        std::abort();
    }
    return 0;
}
