#include "panel/input_dropper.h"

#include <QCoreApplication>
#include <QEvent>
#include <QWindow>

namespace vmx {
namespace {

// Whether the event is operator input.
bool IsInput(const QEvent& event) {
    switch (event.type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
        case QEvent::NonClientAreaMouseButtonPress:
        case QEvent::NonClientAreaMouseButtonRelease:
        case QEvent::NonClientAreaMouseButtonDblClick:
        case QEvent::NonClientAreaMouseMove:
        case QEvent::Wheel:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::Shortcut:
        case QEvent::InputMethod:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::TouchCancel:
        case QEvent::TabletPress:
        case QEvent::TabletMove:
        case QEvent::TabletRelease:
        case QEvent::ContextMenu:
        case QEvent::Gesture:
        case QEvent::NativeGesture:
            return true;
        default:
            return false;
    }
}

}  // namespace

InputDropper::InputDropper(QWidget& window) : window_(&window) {
    // Application-wide: input reaches the window's QWindow first and then the widget under
    // the pointer or with the focus, and a shortcut reaches its own object.
    QCoreApplication::instance()->installEventFilter(this);
}

InputDropper::~InputDropper() {
    QCoreApplication::instance()->removeEventFilter(this);
}

void InputDropper::DropPending() {
    holdClose_ = false;
    if (closeHeld_ && window_ != nullptr) {
        closeHeld_ = false;
        window_->close();
    }
    // Posted events and the window system's queue (platform input read while the thread was
    // busy) are delivered here, through the filter. The call returns at the first pass that
    // finds nothing to do, and within the bound whatever keeps arriving.
    QCoreApplication::processEvents(QEventLoop::AllEvents, kDrainBoundMs);
}

bool InputDropper::AimsAtWindow(QObject* receiver) const {
    if (window_ == nullptr) return false;
    const QWindow* handle = window_->windowHandle();
    // Up the object tree, so that pop-ups of the window's widgets count too.
    for (QObject* o = receiver; o != nullptr; o = o->parent()) {
        if (o == window_ || (handle != nullptr && o == handle)) return true;
    }
    return false;
}

bool InputDropper::eventFilter(QObject* watched, QEvent* event) {
    if (IsInput(*event)) return AimsAtWindow(watched);
    if (event->type() == QEvent::Close && holdClose_ && AimsAtWindow(watched)) {
        closeHeld_ = true;
        return true;
    }
    return false;
}

}  // namespace vmx
