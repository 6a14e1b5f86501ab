#pragma once
// A label that wraps its text and keeps at least the height its lines need at the width
// it is given, also in a layout (a grid in a scroll area) that sizes it by a width-free
// hint and would clip the last lines.
#include <QLabel>

class QResizeEvent;

namespace tarvel::manager {

class WrappedLabel : public QLabel {
  public:
    explicit WrappedLabel(const QString& text, QWidget* parent = nullptr);

  protected:
    void resizeEvent(QResizeEvent* event) override;
};

}  // namespace tarvel::manager
