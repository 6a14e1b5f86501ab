/*
 * Compiles the locale into the temporary folder while LOCPATH points there, then switches LC_CTYPE
 * to it; other locale categories stay as they were.
 */
#include "support/single_byte_locale.hpp"

#include <clocale>
#include <stdexcept>

#include "support/child_process.hpp"

namespace tarvel::test {
namespace {

constexpr const char* NAME = "tr_TR.ISO-8859-9";

}  // namespace

// setlocale returns a pointer that a later call may overwrite, so the old name is copied before
// the switch.
TurkishSingleByteLocale::TurkishSingleByteLocale()
    : locale_path_("LOCPATH", folder_.path().string()),
      previous_(std::setlocale(LC_CTYPE, nullptr)) {
    const auto made = run_program("/usr/bin/localedef",
                                  {"-i", "tr_TR", "-f", "ISO-8859-9", (folder_ / NAME).string()});
    if (made.exit_code != 0 || std::setlocale(LC_CTYPE, NAME) == nullptr) {
        throw std::runtime_error("cannot make the locale " + std::string(NAME) +
                                 " with localedef (Debian package locales): " + made.err);
    }
}

// Runs before the members go, so the old locale is back before LOCPATH is restored and the folder
// removed.
TurkishSingleByteLocale::~TurkishSingleByteLocale() {
    std::setlocale(LC_CTYPE, previous_.c_str());
}

}  // namespace tarvel::test
