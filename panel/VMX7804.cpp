#include "panel/VMX7804.h"

#include <QTimer>
#include <iostream>

#include "panel/VMX7804Dlg.h"
#include "panel/exit_stop.h"
#include "panel/profile_io.h"
#include "panel/register_window.h"
#include "panel/signal_relay.h"
#include "plot/plot_controller.h"
#include "service/connect.h"

namespace vmx {
namespace {

SessionOptions SessionOptionsFor(const PanelOptions& options) {
    SessionOptions session;
    session.board = options.simulate ? BoardKind::Simulated : BoardKind::Usb;
    session.device = options.device;
    session.trace = options.trace;
    session.tracePath = options.tracePath;
    session.errors = &std::cerr;
    session.programName = "vmx7804";
    return session;
}

// The panel's monitor period, at which the daemon's shared monitor feeds this client.
constexpr std::chrono::milliseconds kServedMonitorPeriod{100};

}  // namespace

PanelApp::PanelApp(const PanelOptions& options) : options_(options) {
    if (!options.connect) {
        session_ = std::make_unique<ChipSession>(SessionOptionsFor(options), clock_);
        return;
    }
    service::ConnectOptions connect;
    connect.target = *options.connect;
    connect.device = options.device;
    connect.tlsCert = options.tlsCert;
    connect.tlsKey = options.tlsKey;
    connect.tlsCa = options.tlsCa;
    connect.remote.programName = "vmx7804";
    connect.remote.monitorPeriod = kServedMonitorPeriod;
    session_ = service::Connect(connect, connectError_);
}

PanelApp::~PanelApp() = default;

bool PanelApp::Start() {
    // Nobody should take the simulated board for a real chip.
    const QString suffix = options_.simulate
                               ? QString::fromUtf8(kSimulatedCaptionSuffix.data(),
                                                   qsizetype(kSimulatedCaptionSuffix.size()))
                               : QString();
    if (!session_) return false;
    PanelDialog dialog(PanelContext{*session_, suffix, &std::cerr, options_.connect.has_value()});
    // An end that skips the dialog's (Qt's exit on a lost display connection, exit() in a
    // library) still stops the chip: the session's end runs from the C library's exit hooks.
    ExitStop exitStop(*session_, std::cerr);
    // A terminal's Ctrl-C, a kill or a hang-up ends the panel as its close box does.
    SignalRelay relay(dialog, session_->cancelFlag());
    // F2 opens the plot; --plot opens it once the dialog is up, so that it goes beside it.
    auto* plot = new PlotController(dialog, *session_);  // a child of the dialog
    if (options_.plot) QTimer::singleShot(0, plot, &PlotController::ShowWindow);
    // F3 opens the register window, after the plot so that it goes beside both; Ctrl+S and
    // Ctrl+O save and load profiles, and the fields are remembered for --restore.
    auto* registers = new RegisterWindowController(dialog, *session_);  // a child too
    if (options_.registers) {
        QTimer::singleShot(0, registers, &RegisterWindowController::ShowWindow);
    }
    new PanelProfiles(dialog);  // a child of the dialog
    if (options_.restore) RestoreFields(dialog, std::cerr);
    if (options_.profile) FillFields(dialog, *options_.profile);
    dialog.exec();      // how the dialog ended does not matter
    exitStop.Disarm();  // the dialog's end has stopped the chip and said how that went
    endedBySignal_ = relay.received();
    return false;
}

}  // namespace vmx
