#include "common/path_text.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace tarvel {
namespace {

namespace fs = std::filesystem;

// Names as the program meets them in settings, records and listings: UTF-8 text.
const std::vector<std::string> NAMES = {
    "plain.pdf",
    "Rechnung \xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F.pdf",  // Rechnung äöüß.pdf
    "\xE6\x96\x87\xE6\xA1\xA3 \xC3\xA4.txt",          // 文档 ä.txt
    "\xF0\x9F\x93\x84 scan.tif",                      // 📄 scan.tif (outside the BMP)
    "retry1__\xC3\x89t\xC3\xA9 2024.docx",            // retry1__Été 2024.docx
};

TEST(PathText, TextAndPathRoundTripAsTheSameCodePoints) {
    for (const auto& name : NAMES) {
        const fs::path path = utf8_path(name);
        // gtest prints no UTF-8 strings: compare them as a truth value.
        EXPECT_TRUE(path.u8string() == std::u8string(name.begin(), name.end())) << name;
        EXPECT_EQ(path_text(path), name);
        EXPECT_EQ(
            path_text(utf8_path("folder") / path),
            "folder" + std::string(1, static_cast<char>(fs::path::preferred_separator)) + name);
        EXPECT_EQ(path_text((utf8_path("folder") / path).filename()), name);
    }
}

// The system sees the name the text gives: a file made through the helper lists back
// as the same text.
TEST(PathText, NamesReachTheFileSystemUnchanged) {
    test::TempDir dir;
    for (const auto& name : NAMES) {
        std::ofstream(dir.path() / utf8_path(name)) << name;
    }
    std::vector<std::string> listed;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        listed.push_back(path_text(entry.path().filename()));
    }
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> expected = NAMES;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
}

}  // namespace
}  // namespace tarvel
