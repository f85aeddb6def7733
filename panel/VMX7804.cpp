#include "panel/VMX7804.h"

#include <QTimer>

#include "panel/VMX7804Dlg.h"
#include "panel/dialog_template.h"
#include "plot/plot_controller.h"
#include "sim/simulated_board.h"
#include "usb/ftdi_library.h"

namespace vmx {
namespace {

std::unique_ptr<usb::DeviceLibrary> MakeLibrary(bool simulate, usb::Clock& clock) {
    if (simulate) return std::make_unique<sim::SimulatedBoard>(clock, sim::kFullSpeedPace);
    return std::make_unique<usb::FtdiLibrary>(clock);
}

std::unique_ptr<TracedRegisterAccess> MakeTrace(const PanelOptions& options, BridgeLink& link,
                                                usb::Clock& clock) {
    if (options.trace == nullptr) return nullptr;
    auto trace = std::make_unique<TracedRegisterAccess>(link, *options.trace,
                                                        [&clock] { return clock.Now(); });
    trace->Note(options.simulate ? "vmx7804 on the simulated board" : "vmx7804 on the USB bridge");
    return trace;
}

}  // namespace

PanelApp::PanelApp(const PanelOptions& options)
    : options_(options),
      library_(MakeLibrary(options.simulate, clock_)),
      link_(*library_, clock_),
      trace_(MakeTrace(options, link_, clock_)),
      driver_(Access()) {}

PanelApp::~PanelApp() = default;

RegisterAccess& PanelApp::Access() {
    if (trace_) return *trace_;
    return link_;
}

bool PanelApp::Start() {
    PanelDialog dialog(PanelContext{link_, driver_, clock_});
    if (trace_) {
        // The dialog brings the bridge up after its first frame; the status text heads the
        // trace, before any access the panel makes.
        QObject::connect(&dialog, &PanelDialog::bridgeBroughtUp, [this](const QString& text) {
            trace_->Note("bridge: " + text.toStdString());
        });
    }
    if (options_.simulate) {
        // Nobody should take the simulated board for a real chip.
        dialog.setWindowTitle(dialog.windowTitle() +
                              QString::fromUtf8(kSimulatedCaptionSuffix.data(),
                                                qsizetype(kSimulatedCaptionSuffix.size())));
    }
    // F2 opens the plot; --plot opens it once the dialog is up, so that it goes beside it.
    auto* plot = new PlotController(dialog, Access(), clock_);  // a child of the dialog
    if (options_.plot) QTimer::singleShot(0, plot, &PlotController::ShowWindow);
    dialog.exec();  // how the dialog ended does not matter
    return false;
}

}  // namespace vmx
