/*
 * Reduces each colour to its luminance and compares the two as a ratio. Neither function keeps
 * state, and swapping the arguments of contrast gives the same result.
 */
#include "support/colour_contrast.hpp"

#include <algorithm>
#include <cmath>

namespace tarvel::test {

double luminance(QColor colour) {
    const auto channel = [](double value) {
        return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) +
           0.0722 * channel(colour.blueF());
}

// Grey #777777 has a luminance of about 0.184, so on white it gives 1.05 / 0.234, roughly 4.48.
double contrast(QColor a, QColor b) {
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

}  // namespace tarvel::test
