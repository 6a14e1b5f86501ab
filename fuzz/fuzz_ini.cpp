// The INI codec of user.ini and settings.ini: any text either parses or fails with
// IniParseError, and what parses is written back to text that parses to the same.
#include <cstdlib>
#include <string>

#include "core/runtime/ini.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using tarvel::core::IniDocument;
    IniDocument document;
    try {
        document = IniDocument::parse(tarvel::fuzz::as_text(data, size));
    } catch (const tarvel::core::IniParseError&) {
        return 0;
    }
    const std::string written = document.to_string();
    if (IniDocument::parse(written, "<written>").to_string() != written) {
        std::abort();  // a save followed by a load would change the settings
    }
    return 0;
}
