/*
 * Builds the common outer part of the dialogs: a gradient strip, a heading and a body layout that
 * the caller fills. decorate runs while a dialog is being constructed, and leaves theming and
 * placing to a callback that runs once control is back in the event loop. The strip paints itself
 * column by column from a colour function, and the placing is plain arithmetic on rectangles, so
 * both calculations work without a window.
 */
#include "manager/dialogs/dialog_frame.hpp"

#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <cmath>

#include "core/runtime/utils.hpp"
#include "manager/theme.hpp"

namespace tarvel::manager {

namespace {

constexpr std::array<std::array<double, 3>, 3> STOPS{
    {{64, 80, 160}, {32, 144, 176}, {64, 176, 128}}};

// Blends linearly and rounds to the nearest whole number: from 64 to 32 with f 0.5 gives 48.
int channel(double from, double to, double f) {
    return static_cast<int>(std::nearbyint(from * (1 - f) + to * f));
}

QLabel* heading_label(const QString& text, const char* kind, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setProperty("heading", kind);
    return label;
}

}  // namespace

QColor strip_colour(int x, int width) {
    width = std::max(width, 1);
    // p runs from 0 at the left to 2 at the right; its whole part picks the pair of stops and the
    // rest is the blend. For x 50 of 200, p is 0.5, which gives (48, 112, 168).
    const double p = 2.0 * x / width;
    // The limit keeps s + 1 inside STOPS. When x equals width, p is 2, s stays 1 and f becomes 1,
    // which is exactly the last stop.
    const int s = std::min(1, static_cast<int>(p));
    const double f = p - s;
    return {channel(STOPS[s][0], STOPS[s + 1][0], f), channel(STOPS[s][1], STOPS[s + 1][1], f),
            channel(STOPS[s][2], STOPS[s + 1][2], f)};
}

GradientStrip::GradientStrip(QWidget* parent) : QWidget(parent) {
    setFixedHeight(STRIP_HEIGHT);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void GradientStrip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const int w = std::max(width(), 1);
    for (int x = 0; x < w; ++x) {
        painter.setPen(strip_colour(x, w));
        painter.drawLine(x, 0, x, height() - 1);
    }
}

void set_password_character(QDialog& dialog, QChar mask) {
    // This replaces the dialog's whole style sheet. The character goes in as its code number, so
    // '*' is written as 42.
    dialog.setStyleSheet(
        QStringLiteral("QLineEdit { lineedit-password-character: %1; }").arg(mask.unicode()));
}

QRect centred(const QSize& size, const QRect& screen) {
    // A dialog too large for the screen is shrunk to leave a margin, and it sits 20 pixels above
    // the middle. For 850 by 810 on a 1366 by 728 area at the origin, the height becomes 658, x is
    // 258 and y is 15.
    const int width = std::min(size.width(), screen.width() - 40);
    const int height = std::min(size.height(), screen.height() - 70);
    const int x = screen.x() + std::max(0, (screen.width() - width) / 2);
    const int y = screen.y() + std::max(0, (screen.height() - height) / 2 - 20);
    return {x, y, width, height};
}

QVBoxLayout* decorate(QDialog& dialog, const QString& title, const QString& subtitle) {
    dialog.setWindowTitle(title);
    dialog.setWindowIcon(
        QIcon(QString::fromStdString(core::Utils::get_icon_image_path("icon_idle.png").string())));

    auto* outer = new QVBoxLayout(&dialog);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->addWidget(new GradientStrip(&dialog));

    auto* heading = new QVBoxLayout;
    heading->setContentsMargins(22, 18, 22, 8);
    heading->setSpacing(6);
    heading->addWidget(heading_label(title, "title", &dialog));
    if (!subtitle.isEmpty()) {
        QLabel* sub = heading_label(subtitle, "subtitle", &dialog);
        sub->setWordWrap(true);
        sub->setMaximumWidth(690);
        heading->addWidget(sub);
    }
    outer->addLayout(heading);

    auto* body = new QVBoxLayout;
    body->setContentsMargins(0, 0, 0, 0);
    outer->addLayout(body, 1);

    // Controls added later in the same turn are themed too.
    QTimer::singleShot(0, &dialog, [&dialog] {
        // By now the caller's constructor has run, so its resize counts in dialog.size(). The
        // dialog is also the timer's context object, so the callback is dropped if the dialog is
        // destroyed first.
        theme(dialog);
        if (const QScreen* screen = dialog.screen()) {
            dialog.setGeometry(centred(dialog.size(), screen->availableGeometry()));
        }
    });
    return body;
}

}  // namespace tarvel::manager
