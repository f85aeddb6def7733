#pragma once
// The application's icon, drawn in code: a pulse train over a motion arrow on a dark square,
// in 32 x 32 and 16 x 16, using only the 16 colours of the classic palette.

#include <QIcon>
#include <QImage>
#include <QPoint>

namespace vmx {

// The picture at 32 or 16 pixels square (other sizes get the 32-pixel design scaled).
QImage DrawAppIcon(int size);
// Both sizes in one icon: the window's large and small icon.
QIcon AppIcon();

// Where a minimised window paints its icon: centred, (client - icon + 1) / 2 on each axis,
// truncated toward zero, so a client narrower than the icon gives a negative origin.
QPoint MinimizedIconOrigin(int clientWidth, int clientHeight, int iconWidth, int iconHeight);

}  // namespace vmx
