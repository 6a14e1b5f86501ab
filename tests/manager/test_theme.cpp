#include "manager/theme.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QFontDatabase>
#include <QPushButton>

#include <string>

#include "manager/dialogs/dialog_frame.hpp"

namespace tarvel::test {
namespace {

using manager::is_primary_text;
using manager::strip_colour;

TEST(Theme, FontIsTheFirstInstalledOfTheThree) {
    const QString family = manager::font_family();
    EXPECT_TRUE(family == "Segoe UI" || family == "Noto Sans" || family == "DejaVu Sans");
    EXPECT_TRUE(QFontDatabase::families().contains(family));
    EXPECT_EQ(QApplication::font().family(), family);
}

TEST(Theme, StyleSheetHasEveryColourFilledIn) {
    const QString sheet = manager::style_sheet();
    EXPECT_FALSE(sheet.contains('%')) << sheet.toStdString();
    for (const char* colour :
         {manager::window_colour::BG, manager::window_colour::ACCENT, manager::dialog_colour::FIELD,
          manager::dialog_colour::INK, manager::window_colour::DISABLED_BG}) {
        EXPECT_TRUE(sheet.contains(colour)) << colour;
    }
}

struct PrimaryCase {
    const char* text;
    bool primary;
};

class PrimaryButtonTest : public ::testing::TestWithParam<PrimaryCase> {};

TEST_P(PrimaryButtonTest, MainActionsTakeTheAccent) {
    EXPECT_EQ(is_primary_text(GetParam().text), GetParam().primary) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, PrimaryButtonTest,
    ::testing::Values(PrimaryCase{"OK", true}, PrimaryCase{"Save / Opslaan", true},
                      PrimaryCase{"Opslaan / Save", true},
                      PrimaryCase{"Save service account", true}, PrimaryCase{"Add folder", true},
                      PrimaryCase{"Ja / Yes", true}, PrimaryCase{"Send test email", true},
                      PrimaryCase{"Testmail versturen", true},
                      PrimaryCase{"Annuleren / Cancel", false}, PrimaryCase{"Close", false},
                      PrimaryCase{"Remove mapping", false}, PrimaryCase{"Update folders", false}));

TEST(Theme, ThemeMarksTheDialogsMainButton) {
    QDialog dialog;
    auto* save = new QPushButton("Save / Opslaan", &dialog);
    auto* cancel = new QPushButton("Annuleren / Cancel", &dialog);
    manager::theme(dialog);
    EXPECT_TRUE(save->property("primary").toBool());
    EXPECT_FALSE(cancel->property("primary").toBool());
    EXPECT_EQ(save->cursor().shape(), Qt::PointingHandCursor);
}

TEST(Theme, StripRunsThroughItsThreeStops) {
    EXPECT_EQ(strip_colour(0, 1).name().toStdString(), "#4050a0");
    EXPECT_EQ(strip_colour(50, 100).name().toStdString(), "#2090b0");
    EXPECT_EQ(strip_colour(0, 0).name().toStdString(), "#4050a0");
    // Near the right end the last stop is all but reached: p = 1.99.
    EXPECT_EQ(strip_colour(199, 200).name().toStdString(), "#40b080");
    EXPECT_EQ(strip_colour(1, 8).name().toStdString(), "#3860a4");
    // Green is 80.5 here, and halves round to even.
    EXPECT_EQ(strip_colour(1, 256).name().toStdString(), "#4050a0");
}

TEST(Theme, CentredWithinTheScreen) {
    const QRect screen(0, 0, 1000, 700);
    EXPECT_EQ(manager::centred(QSize(600, 330), screen), QRect(200, 165, 600, 330));
    // Larger than the screen: cut to the screen less its margins, never off its edge.
    EXPECT_EQ(manager::centred(QSize(2000, 2000), screen), QRect(20, 15, 960, 630));
}

}  // namespace
}  // namespace tarvel::test
