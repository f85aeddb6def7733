#pragma once
// Dialog units to pixels. A template gives positions and sizes in dialog units: a quarter of
// the dialog font's average character width horizontally and an eighth of its height
// vertically, so the layout follows whatever font the machine renders the dialog with.

#include <QFont>
#include <QRect>

namespace vmx {

struct BaseUnits {
    int x = 0;  // average width of the 52 letters A-Z a-z, pixels
    int y = 0;  // font height, pixels
};

// number * numerator / denominator with a 64-bit intermediate, rounded to the nearest integer
// with halves away from zero; -1 when the denominator is 0 or the result does not fit.
int MulDiv(int number, int numerator, int denominator);

// The template's font: 8-point "MS Sans Serif" or, where that is missing, the closest sans
// font, sized in pixels for a screen of `logicalDpi`.
QFont DialogFont(int logicalDpi);

// Base units of a font: (width of "A..Za..z" + 26) / 52 and the font's height.
BaseUnits BaseUnitsOf(const QFont& font);

int DialogUnitsToPixelsX(int x, const BaseUnits& units);
int DialogUnitsToPixelsY(int y, const BaseUnits& units);
QRect DialogUnitsToPixels(int x, int y, int width, int height, const BaseUnits& units);

}  // namespace vmx
