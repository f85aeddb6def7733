/*
 * Builds and takes down the stack of emulated device, bus, library, link and driver, and can lower
 * the thread's file access rights for a while. A test calls Plug before Open, because Open builds
 * the link on the library that Plug made.
 */
#include "tests/emu/emu_fixture.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vmx::emutest {
namespace {

struct Capabilities {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the interface carries 64 capability bits in two 32-bit words, so the kernel
    // needs room for two entries.
    __user_cap_data_struct data[2]{};
};

bool Get(Capabilities& caps) {
    return syscall(SYS_capget, &caps.header, caps.data) == 0;
}

bool Set(Capabilities& caps) {
    return syscall(SYS_capset, &caps.header, caps.data) == 0;
}

constexpr uint32_t kOverrideBits =
    (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER);

}  // namespace

void EmulatedUsbTest::SetUp() {
    ASSERT_TRUE(emu::PreloadActive())
        << "the emulated USB tests need libumockdev-preload.so in LD_PRELOAD";
}

// Users go before what they use, from the driver down to the device.
void EmulatedUsbTest::TearDown() {
    driver.reset();
    link.reset();
    library.reset();
    bus.reset();
    device.reset();
}

void EmulatedUsbTest::Plug(const emu::DeviceConfig& config) {
    device = std::make_unique<emu::Ft2232Device>(config, clock);
    bus = std::make_unique<emu::EmulatedBus>(*device);
    library = std::make_unique<usb::FtdiLibrary>(clock);
}

std::string EmulatedUsbTest::Open() {
    // The old driver refers to the old link, which the next line destroys.
    driver.reset();
    link = std::make_unique<BridgeLink>(*library, clock);
    driver = std::make_unique<MotionChipDriver>(*link);
    std::string text;
    link->OpenBridge(text);
    return text;
}

WithoutPermissionOverride::WithoutPermissionOverride() {
    Capabilities caps;
    if (!Get(caps)) return;
    effective_[0] = caps.data[0].effective;
    effective_[1] = caps.data[1].effective;
    // All three capabilities have numbers below 32, so the first word is enough. The permitted set
    // stays as it is, which lets the destructor raise them again.
    caps.data[0].effective &= ~kOverrideBits;
    dropped_ = Set(caps);
}

WithoutPermissionOverride::~WithoutPermissionOverride() {
    if (!dropped_) return;
    Capabilities caps;
    if (!Get(caps)) return;
    caps.data[0].effective = effective_[0];
    caps.data[1].effective = effective_[1];
    Set(caps);
}

}  // namespace vmx::emutest
