#include "core/upload/staged_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <vector>

#include "common/path_text.hpp"

namespace tarvel::core {
namespace {

namespace fs = std::filesystem;

TEST(StagedFiles, GivesBackEveryPathInOrder) {
    const fs::path temp = "/srv/Brovik/System/Temp";
    const std::vector<fs::path> added{temp / "Scans" / "a.pdf", temp / "Scans" / "2024" / "b.pdf",
                                      temp / "E-mail" / "retry1__c.pdf.dx_",
                                      temp / "Scans" / "a.pdf"};
    StagedFiles staged(temp);
    EXPECT_TRUE(staged.empty());
    for (const auto& path : added) {
        staged.add(path_text(path));
    }

    EXPECT_EQ(staged.size(), added.size());
    EXPECT_FALSE(staged.empty());
    EXPECT_EQ(staged.paths(), added);
    std::vector<fs::path> iterated;
    for (const auto& path : staged) {
        iterated.push_back(path);
    }
    EXPECT_EQ(iterated, added);
    EXPECT_EQ(staged[1], added[1]);
}

TEST(StagedFiles, RefusesAPathOutsideTheStagingFolder) {
    StagedFiles staged("/srv/Brovik/System/Temp");
    // The folder itself does not count as inside it, with or without a slash. "Temporary" begins
    // with the text "Temp", so a plain prefix comparison would wrongly accept it.
    for (const char* path : {"/srv/Brovik/System/Temp", "/srv/Brovik/System/Temp/",
                             "/srv/Brovik/System/Temporary/a.pdf", "/elsewhere/a.pdf"}) {
        EXPECT_THROW(staged.add(path), std::invalid_argument) << path;
    }
    EXPECT_TRUE(staged.empty());
}

}  // namespace
}  // namespace tarvel::core
