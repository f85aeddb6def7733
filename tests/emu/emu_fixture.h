#pragma once
// The real USB path on the emulated FT2232: FtdiLibrary over libftdi1 and libusb, the bridge
// link and the driver on top, everything on one virtual clock that the device moves as its
// transfers take time, so that the tests are exact and never wait.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "bridge/bridge_link.h"
#include "chip/motion_chip_driver.h"
#include "emu/emulated_bus.h"
#include "emu/ft2232_device.h"
#include "emu/virtual_clock.h"
#include "usb/ftdi_library.h"

namespace vmx::emutest {

inline emu::DeviceConfig AtSpeed(emu::Speed speed) {
    emu::DeviceConfig config;
    config.speed = speed;
    return config;
}

class EmulatedUsbTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Plugs a device in. Everything after it talks to the device through libusb.
    void Plug(const emu::DeviceConfig& config = {});
    // OpenBridge on a fresh link; returns the status text.
    std::string Open();

    emu::VirtualClock clock;
    std::unique_ptr<emu::Ft2232Device> device;
    std::unique_ptr<emu::EmulatedBus> bus;
    std::unique_ptr<usb::FtdiLibrary> library;
    std::unique_ptr<BridgeLink> link;
    std::unique_ptr<MotionChipDriver> driver;
};

// A device node without permission stops only a user without the capability to override
// file permissions; root has it. This takes it away from the calling thread (which is the
// one that opens the node) for the guard's lifetime.
class WithoutPermissionOverride {
  public:
    WithoutPermissionOverride();
    ~WithoutPermissionOverride();
    WithoutPermissionOverride(const WithoutPermissionOverride&) = delete;
    WithoutPermissionOverride& operator=(const WithoutPermissionOverride&) = delete;

  private:
    bool dropped_ = false;
    uint32_t effective_[2] = {0, 0};
};

}  // namespace vmx::emutest
