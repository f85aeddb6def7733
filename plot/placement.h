#pragma once
// Where a new window of the panel goes: beside the dialog, clear of the windows already
// placed beside it where the screen has room, and never over the dialog where any room is
// left. Geometry is of window frames (the window manager's decoration included): where no
// window manager frames a window, its frame is its client area.

#include <QPoint>
#include <QRect>
#include <QSize>
#include <vector>

class QWidget;

namespace vmx {

inline constexpr int kWindowPlacementGap = 8;  // pixels between windows placed side by side

// The top-left corner for a frame of `frameSize` beside `anchorFrame` (the dialog's frame)
// within `room` (the screen's free area), first clear of the frames in `taken` (the other
// windows beside the dialog): right of the dialog, left of it, then beside or below the taken
// windows, below or above the dialog; top edges level where they fit. Where no place clears
// the taken windows, one that may cover them but not the dialog; where none clears the dialog
// either (a window larger than the room beside it), the room's corner farthest from it.
QPoint PlaceBeside(const QRect& anchorFrame, const std::vector<QRect>& taken,
                   const QSize& frameSize, const QRect& room);

// Moves the top-level `window` (shown or not) beside `anchor`, clear of the `others` that are
// visible, on the anchor's screen. Before the window is first shown its frame is not known:
// it is taken to be decorated as the anchor is.
void PlaceWindowBeside(QWidget& window, const QWidget& anchor,
                       const std::vector<const QWidget*>& others);

}  // namespace vmx
