// What an administrator can read: every wrapped text at its full height, and the frames
// of keyboard focus, pointer and check boxes at least 3:1 against what is behind them,
// measured on the rendered widgets.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTabWidget>
#include <QTest>

#include <algorithm>
#include <optional>
#include <string>

#include "core/clients/account_registry.hpp"
#include "manager/colours.hpp"
#include "manager/dialogs/monitoring_dialog.hpp"
#include "manager/theme.hpp"
#include "support/colour_contrast.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::test {
namespace {

// Makes five passes because handling one batch of events can post the next, as when a layout
// change asks for a repaint. The fixed count also ends the wait if events keep coming.
void settle() {
    for (int i = 0; i < 5; ++i) {
        QApplication::processEvents();
    }
}

TEST(Readability, EveryHintOfTheMonitoringDialogGetsItsHeightForItsWidth) {
    IsolatedMachine machine;
    ScopedEnv resources{"TARVEL_RESOURCE_DIR", TARVEL_SOURCE_DIR};
    TempDir folders;
    const core::AccountRegistry registry;
    // Each language gets a client of its own, and its dialog is opened twice, as general and as
    // client settings: four dialogs, with each tab measured.
    for (const char* language : {"en", "nl"}) {
        const std::string id = registry
                                   .add(std::string("Client ") + language, folders / language,
                                        folders / "legacy", language)
                                   .id;
        for (const bool general : {false, true}) {
            SCOPED_TRACE(std::string(language) + (general ? " general" : " client"));
            manager::MonitoringDialog dialog(general ? std::nullopt : std::optional(id), id, {});
            dialog.show();
            settle();
            QTabWidget* tabs = dialog.tabs();
            // A label on a page that is not current is not visible and would be skipped below, so
            // each tab is made current and laid out before it is measured.
            for (int tab = 0; tab < tabs->count(); ++tab) {
                tabs->setCurrentIndex(tab);
                settle();
                // Counts the labels really measured. Without the check after the loop, a tab where
                // none qualified would pass unnoticed.
                int wrapped = 0;
                for (QLabel* label : tabs->widget(tab)->findChildren<QLabel*>()) {
                    if (!label->wordWrap() || !label->isVisible()) {
                        continue;
                    }
                    ++wrapped;
                    // The height needed is asked for the width the label actually received, so a
                    // label squeezed narrower must have grown taller.
                    EXPECT_GE(label->height(), label->heightForWidth(label->width()))
                        << tabs->tabText(tab).toStdString() << ": "
                        << label->text().left(40).toStdString();
                }
                EXPECT_GT(wrapped, 0) << tabs->tabText(tab).toStdString();
            }
        }
    }
}

// The colour of the widget's rendering at the point, and just outside its frame.
QColor pixel(QWidget& widget, QPoint at) {
    // The point counts in image pixels, which match widget coordinates at a device pixel ratio of
    // 1.
    return widget.grab().toImage().pixelColor(at);
}

struct Frame {
    const char* name;
    bool in_dialog;
    bool primary;
};

TEST(Readability, FocusAndHoverFramesOfButtonsStandOutFromWhatIsBehindThem) {
    for (const auto& [name, in_dialog, primary] :
         {Frame{"window button", false, false}, Frame{"window primary", false, true},
          Frame{"dialog button", true, false}, Frame{"dialog primary", true, true}}) {
        SCOPED_TRACE(name);
        // Both hosts are built for each case, but only the chosen one receives the buttons and is
        // shown.
        QDialog dialog;
        QWidget window;
        window.setObjectName(QStringLiteral("ServerManager"));
        QWidget& host = in_dialog ? static_cast<QWidget&>(dialog) : window;
        auto* layout = new QHBoxLayout(&host);
        auto* other = new QPushButton(QStringLiteral("Other"), &host);
        auto* button = new QPushButton(QStringLiteral("Button"), &host);
        // Set before the host is shown: a style sheet rule on a dynamic property is evaluated when
        // the widget is polished, and a later change would need a new polish.
        button->setProperty("primary", primary);
        layout->addWidget(other);
        layout->addWidget(button);
        host.show();
        settle();
        const QColor behind = host.grab().toImage().pixelColor(2, 2);
        // One pixel in from the left at half the height, so the sample lies on the straight part
        // of the frame and away from rounded corners.
        const QPoint edge(1, button->height() / 2);
        const QColor plain = pixel(*button, edge);

        button->setFocus(Qt::TabFocusReason);
        settle();
        EXPECT_GE(contrast(pixel(*button, edge), behind), 3.0) << "focus frame";
        EXPECT_NE(pixel(*button, edge), plain);

        // Takes the focus away from the measured button, so that the next sample shows the hover
        // frame alone.
        other->setFocus(Qt::TabFocusReason);
        // From outside: the pointer may still rest where the previous case left it.
        QTest::mouseMove(other, other->rect().center());
        QTest::mouseMove(button, button->rect().center());
        settle();
        EXPECT_GE(contrast(pixel(*button, edge), behind), 3.0) << "hover frame";
        EXPECT_NE(pixel(*button, edge), plain);
    }
}

TEST(Readability, TheEdgeOfAnUncheckedCheckBoxStandsOut) {
    QDialog dialog;
    auto* layout = new QHBoxLayout(&dialog);
    auto* box = new QCheckBox(QStringLiteral("Enable SMTP"), &dialog);
    layout->addWidget(box);
    dialog.show();
    settle();
    QStyleOptionButton option;
    option.initFrom(box);
    // The style is asked where it draws the indicator, so the samples follow it if the theme moves
    // or resizes the box.
    const QRect indicator =
        box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
    const QImage image = box->grab().toImage();
    const QColor behind = dialog.grab().toImage().pixelColor(1, 1);
    const QColor edge = image.pixelColor(indicator.left(), indicator.center().y());
    EXPECT_GE(contrast(edge, behind), 3.0);
    // Checked differs from unchecked inside the box.
    const QColor inside = image.pixelColor(indicator.center());
    box->setChecked(true);
    settle();
    // The limit is lower than for the edge: here the two states only have to differ visibly from
    // each other. The earlier sample comes from the image grabbed before the box was checked.
    EXPECT_GE(contrast(box->grab().toImage().pixelColor(indicator.center()), inside), 1.5);
}

}  // namespace
}  // namespace tarvel::test
