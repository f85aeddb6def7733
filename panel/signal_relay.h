#pragma once
// Ends the panel on SIGINT, SIGTERM, SIGHUP and SIGQUIT the way closing its window does, so the
// chip is stopped on every way out. The handler only sets the session's cancel flag (a sequence
// under way ends its wait at once) and writes a byte to a socket; the window thread reads it and
// ends the dialog. A second signal within 2 s is absorbed, so the stop is written; a third
// ends the process at once.

#include <QObject>
#include <atomic>

class QDialog;
class QSocketNotifier;

namespace vmx {

class SignalRelay final : public QObject {
    Q_OBJECT

  public:
    // `dialog` and `cancel` must outlive the relay; only one relay may exist at a time.
    SignalRelay(QDialog& dialog, std::atomic<bool>& cancel);
    ~SignalRelay() override;
    SignalRelay(const SignalRelay&) = delete;
    SignalRelay& operator=(const SignalRelay&) = delete;

    // The signal that arrived, 0 while none did.
    int received() const;

  private:
    QDialog& dialog_;
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace vmx
