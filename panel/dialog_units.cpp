#include "panel/dialog_units.h"

#include <QFontMetrics>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace vmx {

int MulDiv(int number, int numerator, int denominator) {
    if (denominator == 0) return -1;
    const int64_t product = static_cast<int64_t>(number) * numerator;
    const int64_t magnitude = std::llabs(product);
    const int64_t divisor = std::llabs(static_cast<int64_t>(denominator));
    int64_t quotient = (magnitude + divisor / 2) / divisor;
    if ((product < 0) != (denominator < 0)) quotient = -quotient;
    if (quotient > std::numeric_limits<int>::max() || quotient < std::numeric_limits<int>::min()) {
        return -1;
    }
    return static_cast<int>(quotient);
}

QFont DialogFont(int logicalDpi) {
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setStyleHint(QFont::SansSerif);
    font.setWeight(QFont::Normal);
    font.setItalic(false);
    // The platform sizes a point font as a negative height of MulDiv(points, dpi, 72) pixels,
    // that is the character height without internal leading; a pixel size is the nearest.
    font.setPixelSize(MulDiv(8, logicalDpi, 72));
    // Text extents are measured without kerning, as the platform measures them.
    font.setKerning(false);
    return font;
}

BaseUnits BaseUnitsOf(const QFont& font) {
    const QFontMetrics metrics(font);
    const int width = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    return BaseUnits{(width + 26) / 52, metrics.height()};
}

int DialogUnitsToPixelsX(int x, const BaseUnits& units) {
    return MulDiv(x, units.x, 4);
}
int DialogUnitsToPixelsY(int y, const BaseUnits& units) {
    return MulDiv(y, units.y, 8);
}

QRect DialogUnitsToPixels(int x, int y, int width, int height, const BaseUnits& units) {
    // Position and size convert each on its own, as the platform's dialog manager does.
    return QRect(DialogUnitsToPixelsX(x, units), DialogUnitsToPixelsY(y, units),
                 DialogUnitsToPixelsX(width, units), DialogUnitsToPixelsY(height, units));
}

}  // namespace vmx
