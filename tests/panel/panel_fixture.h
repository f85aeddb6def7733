#pragma once
// The panel on the simulated board, on a manual clock with a per-access cost so that motion
// and the sequence's bound run in simulated time. The dialog is shown, never exec()'d.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QPoint>
#include <QString>
#include <QTemporaryDir>
#include <chrono>
#include <memory>
#include <ostream>
#include <sstream>

#include "bridge/bridge_link.h"
#include "chip/motion_chip_driver.h"
#include "panel/VMX7804Dlg.h"
#include "panel/dialog_template.h"
#include "session/chip_session.h"
#include "sim/simulated_board.h"
#include "tests/panel/pass_through_access.h"
#include "usb/clock.h"

// Readable QString and QPoint values in test failures.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QPoint& point, std::ostream* os) {
    *os << '(' << point.x() << ", " << point.y() << ')';
}

namespace vmx::paneltest {

inline constexpr std::chrono::microseconds kAccessCost{20};

// The port status check boxes, in template order.
inline constexpr int kPortBoxes[] = {item::kPel, item::kMel, item::kOrg, item::kStp,
                                     item::kP0,  item::kP1,  item::kP2,  item::kP3};

class PanelTest : public ::testing::Test {
  protected:
    // Builds the board (with the fault, if any, in place before the bridge comes up), the
    // link, the driver and the dialog, and shows the dialog as the active window; returns
    // once the bring-up, which follows the first frame, has run.
    void Start(const sim::FaultPlan& plan = {}, std::chrono::nanoseconds accessCost = kAccessCost);
    // The same without showing the dialog: the bridge is not yet asked.
    void Build(const sim::FaultPlan& plan = {}, std::chrono::nanoseconds accessCost = kAccessCost);
    // The session over `library` as the panel's tests use it: the pass-through in place.
    void MakeSession(std::unique_ptr<usb::DeviceLibrary> library);
    // Waits, within a bound, for the bring-up of a shown dialog.
    [[nodiscard]] bool WaitForBringUp();
    void TearDown() override;

    template <class T>
    T* Item(int id) const {
        T* widget = qobject_cast<T*>(dialog->item(id));
        EXPECT_NE(widget, nullptr) << "item " << id;
        return widget;
    }
    QString Text(int id) const { return dialog->itemText(id); }
    // What an operator does: click a button, replace a field's text by typing.
    void Click(int id);
    void Type(int id, const QString& text);
    // One monitor tick, delivered as the timer event the monitor runs on.
    void Tick();

    usb::ManualClock clock;
    std::unique_ptr<sim::SimulatedBoard> board;
    // The session over the board, with the pass-through between its link and its driver.
    std::unique_ptr<ChipSession> session;
    const BridgeLink* link = nullptr;
    PassThroughAccess* access = nullptr;
    const MotionChipDriver* driver = nullptr;
    std::unique_ptr<PanelDialog> dialog;
    // What the dialog tells on standard error in the program.
    std::ostringstream panelErrors;
};

// A click on the control queued for its window, as the window system delivers it once the
// thread is free.
void QueueClick(QWidget* window, QWidget* control);

// The panel's settings in a folder of this test alone while it lives.
class FreshSettings final {
  public:
    FreshSettings();
    ~FreshSettings();
    FreshSettings(const FreshSettings&) = delete;
    FreshSettings& operator=(const FreshSettings&) = delete;
};

// Where the suite writes its screenshots: <build>/screenshots, or $VMX_SCREENSHOT_DIR.
QString ScreenshotDirectory();

}  // namespace vmx::paneltest
