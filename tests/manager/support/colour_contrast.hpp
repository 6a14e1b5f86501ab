#pragma once
// The contrast of two colours as the readability rules for text and frames measure it.
#include <QColor>

namespace tarvel::test {

// Relative luminance of an sRGB colour, 0 (black) to 1 (white).
double luminance(QColor colour);
// (lighter + 0.05) / (darker + 0.05): 1 for equal colours, 21 for black on white.
double contrast(QColor a, QColor b);

}  // namespace tarvel::test
