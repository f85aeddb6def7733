#include "plot/placement.h"

#include <QLayout>
#include <QScreen>
#include <QWidget>
#include <algorithm>
#include <optional>

namespace vmx {
namespace {

bool Inside(const QRect& rect, const QRect& room) {
    return room.contains(rect);
}

bool Clear(const QRect& rect, const std::vector<QRect>& others) {
    return std::none_of(others.begin(), others.end(),
                        [&](const QRect& other) { return other.intersects(rect); });
}

// Gaps are kept on either side, so a rect grown by the gap must not touch the others.
QRect Grown(const QRect& rect) {
    return rect.adjusted(-kWindowPlacementGap + 1, -kWindowPlacementGap + 1,
                         kWindowPlacementGap - 1, kWindowPlacementGap - 1);
}

// A top edge level with `top` where the room allows.
int LevelTop(int top, const QSize& size, const QRect& room) {
    return std::clamp(top, room.top(), std::max(room.top(), room.bottom() + 1 - size.height()));
}
int LevelLeft(int left, const QSize& size, const QRect& room) {
    return std::clamp(left, room.left(), std::max(room.left(), room.right() + 1 - size.width()));
}

// The places to try, in order of preference.
std::vector<QPoint> Candidates(const QRect& anchor, const std::vector<QRect>& taken,
                               const QSize& size, const QRect& room) {
    std::vector<QPoint> at;
    const auto beside = [&](const QRect& of) {
        at.emplace_back(of.right() + 1 + kWindowPlacementGap, LevelTop(of.top(), size, room));
        at.emplace_back(of.left() - kWindowPlacementGap - size.width(),
                        LevelTop(of.top(), size, room));
    };
    const auto belowAbove = [&](const QRect& of) {
        at.emplace_back(LevelLeft(of.left(), size, room), of.bottom() + 1 + kWindowPlacementGap);
        at.emplace_back(LevelLeft(of.left(), size, room),
                        of.top() - kWindowPlacementGap - size.height());
    };
    beside(anchor);
    for (const QRect& other : taken) beside(other);
    for (const QRect& other : taken) belowAbove(other);
    belowAbove(anchor);
    return at;
}

}  // namespace

QPoint PlaceBeside(const QRect& anchorFrame, const std::vector<QRect>& taken,
                   const QSize& frameSize, const QRect& room) {
    const std::vector<QPoint> candidates = Candidates(anchorFrame, taken, frameSize, room);
    std::vector<QRect> anchor{Grown(anchorFrame)};
    std::vector<QRect> all{Grown(anchorFrame)};
    for (const QRect& other : taken) all.push_back(Grown(other));
    for (const std::vector<QRect>* avoid : {&all, &anchor}) {
        for (const QPoint& at : candidates) {
            const QRect rect(at, frameSize);
            if (Inside(rect, room) && Clear(rect, *avoid)) return at;
        }
    }
    // No room beside the dialog for the whole window: the corner of the room whose quarter
    // the dialog covers least, which covers as little of it as the room allows.
    std::optional<QPoint> best;
    long long bestCover = 0;
    for (const QPoint& corner :
         {QPoint(room.right() + 1 - frameSize.width(), room.top()), QPoint(room.left(), room.top()),
          QPoint(room.right() + 1 - frameSize.width(), room.bottom() + 1 - frameSize.height()),
          QPoint(room.left(), room.bottom() + 1 - frameSize.height())}) {
        const QRect cover = QRect(corner, frameSize).intersected(anchorFrame);
        const long long area = cover.isEmpty() ? 0 : 1LL * cover.width() * cover.height();
        if (!best || area < bestCover) {
            best = corner;
            bestCover = area;
        }
    }
    return *best;
}

void PlaceWindowBeside(QWidget& window, const QWidget& anchor,
                       const std::vector<const QWidget*>& others) {
    // The size the window will have once shown: its layout may still grow it.
    if (window.layout() != nullptr) window.layout()->activate();
    window.ensurePolished();
    QSize size = window.size().expandedTo(window.minimumSizeHint());
    if (window.isVisible()) {
        size = window.frameGeometry().size();
    } else {
        // Decorated as the anchor is, until the window manager says otherwise.
        size += anchor.frameGeometry().size() - anchor.geometry().size();
    }
    std::vector<QRect> taken;
    for (const QWidget* other : others) {
        if (other != nullptr && other != &window && other->isVisible()) {
            taken.push_back(other->frameGeometry());
        }
    }
    const QRect frame = anchor.frameGeometry();
    const QScreen* screen = anchor.screen();
    const QRect room = screen != nullptr ? screen->availableGeometry() : QRect();
    // move() places a window's frame.
    window.move(room.isValid() ? PlaceBeside(frame, taken, size, room)
                               : QPoint(frame.right() + 1 + kWindowPlacementGap, frame.top()));
}

}  // namespace vmx
