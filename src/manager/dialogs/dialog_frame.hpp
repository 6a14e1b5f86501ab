#pragma once
// The frame every administrator dialog shares: a thin gradient strip across the top, a
// large heading with an optional subtitle, the application icon, Escape to close, and
// the theme applied once the dialog is laid out, centred on the screen.
#include <QColor>
#include <QDialog>
#include <QString>
#include <QWidget>

class QVBoxLayout;

namespace tarvel::manager {

inline constexpr int STRIP_HEIGHT = 4;

// The colour of column x of a strip `width` pixels wide: from (64, 80, 160) through
// (32, 144, 176) at the middle to (64, 176, 128) at the right end.
QColor strip_colour(int x, int width);

class GradientStrip : public QWidget {
  public:
    explicit GradientStrip(QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent* event) override;
};

// Gives a new dialog its strip and heading and returns the layout that its form goes
// into, below them. Call it before anything is added to the dialog.
QVBoxLayout* decorate(QDialog& dialog, const QString& title, const QString& subtitle = {});

// The character that masked fields made in the dialog from now on show for each typed
// one. A line edit takes it from the style sheet in force when it is made, and never
// again, so this comes before the fields.
void set_password_character(QDialog& dialog, QChar mask);

// The geometry `decorate` gives a dialog of the size within the screen's available area.
QRect centred(const QSize& size, const QRect& screen);

}  // namespace tarvel::manager
