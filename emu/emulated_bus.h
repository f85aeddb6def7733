#pragma once
// Plugs an emulated FT2232 into a umockdev testbed: a fake /sys and /dev that every process
// running with libumockdev-preload.so (and UMOCKDEV_DIR pointing here) sees instead of the
// real ones. libusb finds the device in sysfs, opens its node and talks to it with usbdevfs
// ioctls, which the preload library forwards to this object on umockdev's worker thread.

#include <memory>
#include <string>

#include "emu/ft2232_device.h"

namespace vmx::emu {

// True when this process runs with umockdev's preload library (without it the testbed is
// invisible to libusb).
bool PreloadActive();

class EmulatedBus {
  public:
    // Creates the testbed (and sets UMOCKDEV_DIR for this process and its children) and plugs
    // `device` in as bus 1, device 2. The device must outlive the bus.
    explicit EmulatedBus(Ft2232Device& device);
    ~EmulatedBus();
    EmulatedBus(const EmulatedBus&) = delete;
    EmulatedBus& operator=(const EmulatedBus&) = delete;

    // The device goes away: it fails every request with ENODEV and leaves sysfs and /dev, so
    // the next open finds nothing.
    void Unplug();
    // The device node loses its permissions, as for a user outside the udev rule.
    void DenyAccess();

    std::string rootDir() const;  // the testbed's directory (UMOCKDEV_DIR)
    std::string devNode() const;  // the node as the host sees it, /dev/bus/usb/001/002
    // Client requests the handler did not know (should stay 0).
    int unknownRequests() const;

  private:
    class Handler;
    std::unique_ptr<Handler> handler_;
};

}  // namespace vmx::emu
