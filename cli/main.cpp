// vmx7804ctl: the motion chip from the command line and from scripts. Everything but the
// choice of the real device library and the steady clock lives in the vmx_cli library.

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cli/program.h"
#include "sim/simulated_board.h"
#include "usb/ftdi_library.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    vmx::usb::SteadyClock clock;
    vmx::cli::ProgramEnvironment env{
        std::cin, std::cout, std::cerr, clock,
        [](bool simulate, vmx::usb::Clock& c) -> std::unique_ptr<vmx::usb::DeviceLibrary> {
            if (simulate) return std::make_unique<vmx::sim::SimulatedBoard>(c);
            return std::make_unique<vmx::usb::FtdiLibrary>(c);
        }};
    return vmx::cli::RunProgram(args, env);
}
