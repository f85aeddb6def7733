#pragma once
// The panel on the simulated board with the plot following it, as in the application: the
// controller a child of the dialog, the window open unless asked otherwise. Time moves in
// steps of the fine-reading interval with the monitor ticking on every tenth.

#include <QCheckBox>
#include <QTest>
#include <chrono>

#include "panel/dialog_template.h"
#include "plot/plot_controller.h"
#include "plot/plot_window.h"
#include "tests/panel/panel_fixture.h"

namespace vmx::paneltest {

class PlotTest : public PanelTest {
  protected:
    void StartWithPlot(bool openWindow = true) {
        Start();
        plot = new PlotController(*dialog, *session);
        if (!openWindow) return;
        plot->ShowWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(plot->window()));
    }
    void TypeProfile(const char* fl, const char* fh, const char* acc, const char* dec, bool s) {
        Type(item::kFl, fl);
        Type(item::kFh, fh);
        Type(item::kAcc, acc);
        Type(item::kDec, dec);
        if (Item<QCheckBox>(item::kSCurve)->isChecked() != s)
            Item<QCheckBox>(item::kSCurve)->click();
    }
    // Runs for `duration` of simulated time, the plot's fine timer ticking on every step;
    // with `untilAtRest`, only until the plot's fine readings end.
    void Run(std::chrono::nanoseconds duration, bool untilAtRest = false) {
        const auto deadline = clock.Now() + duration;
        for (int step = 1; clock.Now() < deadline; ++step) {
            clock.Advance(PlotController::kFinePeriod);
            plot->FineTick();
            if (step % 10 == 0) Tick();
            if (untilAtRest && !plot->fineActive()) return;
        }
    }

    PlotController* plot = nullptr;  // owned by the dialog
};

}  // namespace vmx::paneltest
