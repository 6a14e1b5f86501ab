// The importer's journal imports.json: any content gives the moves to settle or a
// ValueError, never a crash or a foreign exception.
#include "common/error.hpp"
#include "core/upload/folder_importer.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        for (const auto& entry : tarvel::core::parse_import_journal(
                 tarvel::fuzz::as_text(data, size), "imports.json")) {
            (void)entry.dest.lexically_normal().parent_path();
        }
    } catch (const tarvel::Error&) {
    }
    return 0;
}
