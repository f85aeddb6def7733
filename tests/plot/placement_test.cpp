// Where the panel's windows open: frames beside the dialog's frame, a third window clear of
// the dialog and the plot where the screen has room, and never over the dialog where any
// room is left.

#include "plot/placement.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

// GoogleTest finds PrintTo by argument-dependent lookup, so it must sit in QPoint's own namespace;
// the macros open that namespace when Qt is built with one and expand to nothing otherwise.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QPoint& point, std::ostream* os) {
    *os << '(' << point.x() << ", " << point.y() << ')';
}
QT_END_NAMESPACE

namespace vmx {
namespace {

// The expected points follow from the frames and the 8-pixel gap: right of the dialog is 100 + 506
// + 8 = 614, left of it 1300 - 8 - 760 = 532, below it 50 + 300 + 8 = 358. A frame too low is
// moved up to 1040 - 460 = 580.
TEST(WindowPlacement, BesideTheDialogAndTheWindowsAlreadyThere) {
    const QRect screen(0, 0, 1920, 1040);
    const QSize plot(760, 460);
    // In the last row no side has room. The bottom right corner, (1024 - 760, 768 - 460) = (264,
    // 308), covers 536 x 292 pixels of the dialog, less than the bottom left's 560 x 292.
    const struct {
        const char* what;
        QRect room;
        QRect dialog;  // frames, decoration included
        // Frames of windows placed earlier. They are avoided where possible, but give way before
        // the dialog does, as the small screen shows.
        std::vector<QRect> taken;
        QSize size;
        QPoint at;
    } cases[] = {
        {"right of the dialog's frame, 8 pixels off",
         screen,
         {100, 50, 506, 331},
         {},
         plot,
         {614, 50}},
        {"none on the right: left of it", screen, {1300, 50, 500, 300}, {}, plot, {532, 50}},
        {"none either side: below it", screen, {400, 50, 1100, 300}, {}, plot, {400, 358}},
        {"low on the screen: the bottom edge on the screen's",
         screen,
         {100, 900, 500, 300},
         {},
         plot,
         {608, 580}},
        {"above the screen: at its top", screen, {100, -40, 500, 300}, {}, plot, {608, 0}},
        {"on a second screen", {1920, 0, 1280, 1024}, {2000, 100, 500, 300}, {}, plot, {2000, 408}},
        {"a third window: under the plot, beside the dialog",
         screen,
         {100, 50, 500, 300},
         {{608, 50, 760, 460}},
         {600, 500},
         {608, 518}},
        {"a third window with the plot on the left",
         screen,
         {1300, 50, 500, 300},
         {{532, 50, 760, 460}},
         {600, 500},
         {532, 518}},
        {"a third window where right of the plot has room",
         screen,
         {100, 50, 500, 300},
         {{608, 50, 600, 400}},
         {600, 500},
         {1216, 50}},
        {"a small screen: over the plot, not the dialog",
         {0, 0, 1366, 768},
         {0, 0, 500, 300},
         {{508, 0, 760, 460}},
         {600, 500},
         {508, 0}},
        {"no room beside the dialog: the corner covering it least",
         {0, 0, 1024, 768},
         {200, 100, 600, 500},
         {},
         plot,
         {264, 308}},
    };
    for (const auto& c : cases) {
        const QPoint at = PlaceBeside(c.dialog, c.taken, c.size, c.room);
        EXPECT_EQ(at, c.at) << c.what;
        const QRect placed(at, c.size);
        EXPECT_TRUE(c.room.contains(placed)) << c.what;
    }
}

// Whether a window of `size` fits in `room` anywhere clear of `frame`, tried every few pixels.
bool FitsSomewhere(const QRect& frame, const QSize& size, const QRect& room) {
    // Growing the frame by the gap makes this ask for the same distance that PlaceBeside keeps.
    const QRect apart = frame.adjusted(-kWindowPlacementGap, -kWindowPlacementGap,
                                       kWindowPlacementGap, kWindowPlacementGap);
    // QRect::right() is left + width - 1, hence the + 1: in a room 1600 wide, a window 640 wide is
    // tried up to x = 960, flush with the edge.
    for (int x = room.left(); x + size.width() <= room.right() + 1; x += 10) {
        for (int y = room.top(); y + size.height() <= room.bottom() + 1; y += 10) {
            if (!QRect(QPoint(x, y), size).intersects(apart)) return true;
        }
    }
    // A free strip can fall between two steps of the grid. The caller then skips that case, so the
    // coarse steps may cost a check but cannot cause a false failure.
    return false;
}

TEST(WindowPlacement, NeverOverTheDialogWhereTheScreenLeavesRoom) {
    // Dialogs all over a screen, a plot placed beside each, then a register window.
    const QRect room(0, 0, 1600, 900);
    const QSize dialog(500, 420), plot(760, 460), registers(640, 520);
    int checked = 0;
    // The steps give 23 x 9 = 207 dialog positions, with two windows checked at each.
    for (int x = 0; x + dialog.width() <= room.width(); x += 50) {
        for (int y = 0; y + dialog.height() <= room.height(); y += 60) {
            const QRect frame(QPoint(x, y), dialog);
            const QRect placedPlot(PlaceBeside(frame, {}, plot, room), plot);
            const QRect placedRegisters(PlaceBeside(frame, {placedPlot}, registers, room),
                                        registers);
            for (const QRect& placed : {placedPlot, placedRegisters}) {
                EXPECT_TRUE(room.contains(placed)) << "dialog at " << x << ", " << y;
                // Only the dialog's frame counts here, not the plot's, so the register window must
                // stay off the dialog even where that means covering the plot.
                if (!FitsSomewhere(frame, placed.size(), room)) continue;
                ++checked;
                EXPECT_FALSE(placed.intersects(frame)) << "dialog at " << x << ", " << y;
            }
        }
    }
    // Guards against a loop that skips nearly everything and passes without having tested
    // anything.
    EXPECT_GT(checked, 100) << "most dialog positions leave room";
}

}  // namespace
}  // namespace vmx
