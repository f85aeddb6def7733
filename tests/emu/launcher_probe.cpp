// Started by vmx7804-emulated in a test: brings the bridge up through FtdiLibrary as the
// panel does, reads a register back, and prints what it saw.

#include <cstdio>
#include <string>

#include "bridge/bridge_link.h"
#include "chip/register_map.h"
#include "usb/clock.h"
#include "usb/ftdi_library.h"

int main() {
    vmx::usb::SteadyClock clock;
    vmx::usb::FtdiLibrary library(clock);
    vmx::BridgeLink link(library, clock);
    std::string text;
    const bool ready = link.OpenBridge(text);
    std::printf("%s\n", text.c_str());
    if (!ready) return 1;
    uint32_t value = 0;
    const int32_t written = link.Write(vmx::reg::PRESET_AMOUNT, 0x01020304);
    const int32_t read = link.Read(vmx::reg::PRESET_AMOUNT, value);
    std::printf("PRESET_AMOUNT %d %d 0x%08x\n", written, read, value);
    return written == 0 && read == 0 && value == 0x01020304 ? 0 : 1;
}
