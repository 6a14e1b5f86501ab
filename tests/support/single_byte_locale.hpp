#pragma once
// The process's character classes of a single-byte locale for the scope's life, as a
// program that calls setlocale (the window toolkit does) gets them on a machine set up
// that way.
#include <string>

#include "support/temp_dir.hpp"

namespace tarvel::test {

// Turkish in ISO-8859-9, where the C library's tolower('I') is the dotless i (0xFD) and
// toupper('i') the dotted capital I (0xDD). The locale is compiled with localedef into
// a temporary folder; a failure to do so fails the test.
class TurkishSingleByteLocale {
  public:
    TurkishSingleByteLocale();
    ~TurkishSingleByteLocale();
    TurkishSingleByteLocale(const TurkishSingleByteLocale&) = delete;
    TurkishSingleByteLocale& operator=(const TurkishSingleByteLocale&) = delete;

  private:
    TempDir folder_;
    ScopedEnv locale_path_;
    std::string previous_;
};

}  // namespace tarvel::test
