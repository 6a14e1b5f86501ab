/*
 * Compares two folder listings field by field and in order, so the same entries in another
 * sequence count as a difference, and reports through gtest's failure state instead of a return
 * value.
 */
#pragma once
// Whether a tracked listing is exactly the full listing of the same tree.
#include <gtest/gtest.h>

#include <cstddef>

#include "platforms/base/folder_tree.hpp"

namespace tarvel::platform {

inline void expect_same_listing(const FolderTree& tracked, const FolderTree& full) {
    // A fatal failure leaves only this helper, before an index can run past the shorter list; the
    // calling test goes on unless it checks HasFailure().
    ASSERT_EQ(tracked.folders.size(), full.folders.size());
    for (std::size_t i = 0; i < full.folders.size(); ++i) {
        const auto& a = tracked.folders[i];
        const auto& b = full.folders[i];
        EXPECT_EQ(a.path, b.path);
        EXPECT_EQ(a.parent, b.parent) << b.path;
        EXPECT_EQ(a.entries, b.entries) << b.path;
        EXPECT_EQ(a.hidden, b.hidden) << b.path;
        EXPECT_EQ(a.unread, b.unread) << b.path;
    }
    ASSERT_EQ(tracked.files.size(), full.files.size());
    for (std::size_t i = 0; i < full.files.size(); ++i) {
        EXPECT_EQ(tracked.path_of(tracked.files[i]), full.path_of(full.files[i]));
        EXPECT_EQ(tracked.files[i].modified_ns, full.files[i].modified_ns)
            << full.path_of(full.files[i]);
    }
    EXPECT_EQ(tracked.error, full.error);
    EXPECT_EQ(tracked.files_before_error, full.files_before_error);
}

}  // namespace tarvel::platform
