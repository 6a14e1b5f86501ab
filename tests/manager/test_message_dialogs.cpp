/*
 * Drives the modal message boxes and the name prompt through real key presses and mouse clicks.
 * The dialog functions return only after their box is closed, so each test first hands its actions
 * to when_modal and then makes the call that opens the box. What the actions observe is stored in
 * local variables and checked once the call has returned.
 */
#include "manager/dialogs/message_dialogs.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>

#include <optional>

#include "manager/dialogs/name_prompt.hpp"
#include "modal.hpp"

namespace tarvel::test {
namespace {

// Gives nullptr when no button has exactly this text. The callers use the result directly, so a
// changed label ends the test run instead of failing one check.
QPushButton* button(QWidget& dialog, const QString& text) {
    for (QPushButton* b : dialog.findChildren<QPushButton*>()) {
        if (b->text() == text) {
            return b;
        }
    }
    return nullptr;
}

struct KeyCase {
    Qt::Key key;
    bool confirm;
    bool expected;
};

class MessageKeyTest : public ::testing::TestWithParam<KeyCase> {};

// Both kinds of box report how they were closed: Return gives true and Escape false, also for the
// information box that asks nothing.
TEST_P(MessageKeyTest, ReturnAcceptsAndEscapeDeclines) {
    const auto& c = GetParam();
    when_modal([&](QWidget& box) { QTest::keyClick(&box, c.key); });
    const bool answer = c.confirm ? manager::askyesno("Tarvel Server", "Remove client?")
                                  : manager::showinfo("Tarvel Server", "Done.");
    EXPECT_EQ(answer, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Keys, MessageKeyTest,
                         ::testing::Values(KeyCase{Qt::Key_Return, true, true},
                                           KeyCase{Qt::Key_Escape, true, false},
                                           KeyCase{Qt::Key_Return, false, true},
                                           KeyCase{Qt::Key_Escape, false, false}));

TEST(MessageDialogs, ConfirmBoxHasYesAtTheRightInTheAccent) {
    // Left empty until the box has been inspected. If the actions did not run, an empty optional
    // equals neither true nor false and both checks fail.
    std::optional<bool> yes_primary;
    std::optional<bool> cancel_primary;
    QString message;
    when_modal([&](QWidget& box) {
        // The theme is applied once the box is laid out.
        EXPECT_TRUE(
            QTest::qWaitFor([&] { return button(box, "Ja / Yes")->property("primary").toBool(); }));
        yes_primary = button(box, "Ja / Yes")->property("primary").toBool();
        cancel_primary = button(box, "Annuleren / Cancel")->property("primary").toBool();
        // The comparison holds for positions within the same parent, and it needs the finished
        // layout that the wait above ensures.
        EXPECT_LT(button(box, "Annuleren / Cancel")->x(), button(box, "Ja / Yes")->x());
        for (QLabel* label : box.findChildren<QLabel*>()) {
            if (label->text().startsWith("Remove")) {
                message = label->text();
            }
        }
        QTest::mouseClick(button(box, "Annuleren / Cancel"), Qt::LeftButton);
    });
    EXPECT_FALSE(manager::askyesno("Tarvel Server", "Remove client Acme?"));
    EXPECT_EQ(yes_primary, true);
    EXPECT_EQ(cancel_primary, false);
    EXPECT_EQ(message, "Remove client Acme?");
}

TEST(MessageDialogs, BoxWithoutParentOpensOverTheHiddenMainWindow) {
    QMainWindow window;
    // The window is registered but never shown, which is the state of a manager living in the
    // tray. The registration must be taken back at the end, as the pointer would otherwise outlive
    // this local window.
    manager::set_main_window(&window);
    QWidget* parent = nullptr;
    when_modal([&](QWidget& box) {
        parent = box.parentWidget();
        QTest::keyClick(&box, Qt::Key_Return);
    });
    EXPECT_TRUE(manager::showerror("Tarvel Server", "Could not open logs: denied"));
    EXPECT_EQ(parent, &window);
    manager::set_main_window(nullptr);
}

TEST(NamePrompt, BlankTextKeepsItOpenAndTheNameComesBackTrimmed) {
    bool open_after_blank = false;
    when_modal([&](QWidget& dialog) {
        auto& prompt = static_cast<manager::NamePrompt&>(dialog);
        prompt.field()->setText("   ");
        QTest::mouseClick(prompt.save_button(), Qt::LeftButton);
        // Read straight after the click: a prompt that had accepted the three spaces would already
        // be hidden. The second text then closes it, so the test cannot hang on an open prompt.
        open_after_blank = prompt.isVisible();
        prompt.field()->setText("  Acme Ltd  ");
        QTest::keyClick(prompt.field(), Qt::Key_Return);
    });
    EXPECT_EQ(manager::ask_name(nullptr, "Add client", "Name of the client"), "Acme Ltd");
    EXPECT_TRUE(open_after_blank);
}

TEST(NamePrompt, EscapeGivesNoName) {
    when_modal([](QWidget& dialog) { QTest::keyClick(&dialog, Qt::Key_Escape); });
    // Escape yields no value at all, although the prompt was opened with "Acme" filled in; the
    // caller can tell this from an unchanged name.
    EXPECT_EQ(manager::ask_name(nullptr, "Rename client", "New name", "Acme"), std::nullopt);
}

}  // namespace
}  // namespace tarvel::test
