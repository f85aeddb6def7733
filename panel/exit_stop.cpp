#include "panel/exit_stop.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace vmx {
namespace {

// The armed ExitStop, taken (and so run) by the first hook that gets to it.
std::atomic<ExitStop*> g_armed{nullptr};

extern "C" void RunArmedExitStop() {
    if (ExitStop* armed = g_armed.exchange(nullptr)) armed->RunOnce();
}

}  // namespace

bool ReportUnconfirmedStop(const StopReport& report, std::ostream& errors) {
    if (!report.attempted || report.confirmed) return false;
    errors << "vmx7804: " << report.Text() << '\n' << std::flush;
    return true;
}

ExitStop::ExitStop(Session& session, std::ostream& errors) : session_(session), errors_(errors) {
    // exit() runs the atexit hooks, quick_exit() the at_quick_exit ones; neither runs the
    // other's. Registered once: the C library has no way to take a hook back.
    static std::once_flag registered;
    std::call_once(registered, [] {
        std::atexit(RunArmedExitStop);
        std::at_quick_exit(RunArmedExitStop);
    });
    g_armed.store(this);
}

ExitStop::~ExitStop() {
    Disarm();
}

void ExitStop::Disarm() {
    ExitStop* self = this;
    g_armed.compare_exchange_strong(self, nullptr);
}

bool ExitStop::armed() const {
    return g_armed.load() == this;
}

void ExitStop::RunOnce() {
    // Nothing of Qt here: the display may be gone, and Qt's own exit hooks may have run. The
    // session stops the chip as a signal's end does (End() ignores a cancel) and closes the
    // bridge; a second End() would return the same report.
    ReportUnconfirmedStop(session_.End(), errors_);
}

}  // namespace vmx
