#include "panel/VMX7804.h"

#include "panel/VMX7804Dlg.h"
#include "sim/simulated_board.h"
#include "usb/ftdi_library.h"

namespace vmx {
namespace {

std::unique_ptr<usb::DeviceLibrary> MakeLibrary(bool simulate, usb::Clock& clock) {
    if (simulate) return std::make_unique<sim::SimulatedBoard>(clock, sim::kFullSpeedPace);
    return std::make_unique<usb::FtdiLibrary>(clock);
}

}  // namespace

PanelApp::PanelApp(const PanelOptions& options)
    : options_(options),
      library_(MakeLibrary(options.simulate, clock_)),
      link_(*library_, clock_),
      driver_(link_) {}

PanelApp::~PanelApp() = default;

bool PanelApp::Start() {
    PanelDialog dialog(PanelContext{link_, driver_, clock_});
    if (options_.simulate) {
        // Nobody should take the simulated board for a real chip.
        dialog.setWindowTitle(dialog.windowTitle() +
                              QString::fromUtf8(kSimulatedCaptionSuffix.data(),
                                                qsizetype(kSimulatedCaptionSuffix.size())));
    }
    dialog.exec();  // how the dialog ended does not matter
    return false;
}

}  // namespace vmx
