#pragma once
// Keeps operator input away from one window while a long handler runs on the window thread.
// Such a handler handles no event, so whatever the operator does meanwhile (a second click on
// the button, a click on another one, keys) waits in the queues and would act once the
// handler returns, seconds after the operator gave up on it. While an InputDropper exists,
// mouse, keyboard, wheel, touch and tablet input aimed at the window or any of its widgets is
// dropped wherever it is delivered, and DropPending() empties the queues with the drop in
// place. Paint and timers go through; the window's close request is carried out by
// DropPending(), after the handler.

#include <QObject>
#include <QPointer>
#include <QWidget>

namespace vmx {

class InputDropper final : public QObject {
    Q_OBJECT

  public:
    // How long DropPending() may take at most when events keep coming.
    static constexpr int kDrainBoundMs = 200;

    explicit InputDropper(QWidget& window);
    ~InputDropper() override;
    InputDropper(const InputDropper&) = delete;
    InputDropper& operator=(const InputDropper&) = delete;

    // Delivers what is pending now, platform input still queued by the window system among
    // it, and drops the input. A close request that was delivered earlier, while the handler
    // ran, was held back and is carried out here.
    void DropPending();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    bool AimsAtWindow(QObject* receiver) const;

    QPointer<QWidget> window_;
    bool holdClose_ = true;  // until DropPending: no close in the middle of the handler
    bool closeHeld_ = false;
};

}  // namespace vmx
