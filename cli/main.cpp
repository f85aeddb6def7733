// vmx7804ctl: the motion chip from the command line and from scripts. Everything but the
// choice of the real device library and the steady clock lives in the vmx_cli library.

#include <csignal>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cli/program.h"
#include "sim/simulated_board.h"
#include "usb/ftdi_library.h"

namespace {

volatile std::sig_atomic_t interruptRequested = 0;

void RequestInterrupt(int) {
    interruptRequested = 1;
}

// The first Ctrl-C (or SIGTERM) ends the command under way and stops the chip; the handler
// resets itself, so a second one ends the program at once.
void CatchInterrupts() {
    struct sigaction action {};
    action.sa_handler = RequestInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = static_cast<int>(SA_RESETHAND);  // the C library's constant is unsigned
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    CatchInterrupts();
    vmx::usb::SteadyClock clock;
    vmx::cli::ProgramEnvironment env{
        std::cin,
        std::cout,
        std::cerr,
        clock,
        [](bool simulate, vmx::usb::Clock& c) -> std::unique_ptr<vmx::usb::DeviceLibrary> {
            // The simulated board keeps the full-speed bridge's pace, as under the panel.
            if (simulate) {
                return std::make_unique<vmx::sim::SimulatedBoard>(c, vmx::sim::kFullSpeedPace);
            }
            return std::make_unique<vmx::usb::FtdiLibrary>(c);
        },
        [] { return interruptRequested != 0; }};
    return vmx::cli::RunProgram(args, env);
}
