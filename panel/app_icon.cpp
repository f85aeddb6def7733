#include "panel/app_icon.h"

#include <QColor>
#include <QPainter>
#include <QPixmap>

namespace vmx {
namespace {

// Colours of the 16-colour palette used by the picture.
const QColor kBlack(0x00, 0x00, 0x00);
const QColor kNavy(0x00, 0x00, 0x80);
const QColor kGreen(0x00, 0xFF, 0x00);
const QColor kYellow(0xFF, 0xFF, 0x00);

struct Design {
    int low;     // y of the pulse train's low level
    int high;    // y of its high level
    int line;    // stroke width of the pulse train
    int left;    // x where the train starts
    int period;  // one pulse: high for half, low for half
    int pulses;
    int arrowY;   // y of the arrow's shaft
    int arrowX0;  // shaft start
    int arrowX1;  // shaft end, where the head begins
    int head;     // half height of the head
};

// A square wave: low, then `pulses` times up for half a period and down for half.
void DrawPulseTrain(QPainter& painter, const Design& d) {
    const int half = d.period / 2;
    int x = d.left;
    painter.fillRect(x, d.low, half, d.line, kGreen);
    x += half;
    for (int i = 0; i < d.pulses; ++i) {
        painter.fillRect(x, d.high, d.line, d.low - d.high + d.line, kGreen);  // rising edge
        painter.fillRect(x, d.high, half + d.line, d.line, kGreen);
        x += half;
        painter.fillRect(x, d.high, d.line, d.low - d.high + d.line, kGreen);  // falling edge
        painter.fillRect(x, d.low, half + d.line, d.line, kGreen);
        x += half;
    }
}

void DrawArrow(QPainter& painter, const Design& d) {
    painter.fillRect(d.arrowX0, d.arrowY, d.arrowX1 - d.arrowX0, d.line, kYellow);
    // The head narrows one pixel per column towards its tip.
    for (int column = 0; column <= d.head; ++column) {
        const int reach = d.head - column;
        painter.fillRect(d.arrowX1 + column, d.arrowY - reach, 1, 2 * reach + d.line, kYellow);
    }
}

QImage Draw(int size, const Design& design) {
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(kBlack);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.fillRect(1, 1, size - 2, size - 2, kNavy);
    DrawPulseTrain(painter, design);
    DrawArrow(painter, design);
    painter.end();
    return image;
}

}  // namespace

QImage DrawAppIcon(int size) {
    if (size == 16) {
        return Draw(16, Design{9, 3, 1, 2, 6, 2, 13, 2, 10, 2});
    }
    QImage large = Draw(32, Design{18, 6, 2, 3, 10, 2, 25, 4, 22, 4});
    if (size == 32) return large;
    return large.scaled(size, size, Qt::IgnoreAspectRatio, Qt::FastTransformation);
}

QIcon AppIcon() {
    QIcon icon;
    icon.addPixmap(QPixmap::fromImage(DrawAppIcon(32)));
    icon.addPixmap(QPixmap::fromImage(DrawAppIcon(16)));
    return icon;
}

QPoint MinimizedIconOrigin(int clientWidth, int clientHeight, int iconWidth, int iconHeight) {
    return QPoint((clientWidth - iconWidth + 1) / 2, (clientHeight - iconHeight + 1) / 2);
}

}  // namespace vmx
