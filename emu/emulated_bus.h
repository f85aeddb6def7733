#pragma once
// Plugs an emulated FT2232 into a umockdev testbed: a fake /sys and /dev that every process
// running with libumockdev-preload.so (and UMOCKDEV_DIR pointing here) sees instead of the
// real ones. libusb finds the device in sysfs, opens its node and talks to it with usbdevfs
// ioctls, which the preload library forwards to this object on umockdev's worker thread.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "emu/ft2232_device.h"

namespace vmx::emu {

// True when this process runs with umockdev's preload library (without it the testbed is
// invisible to libusb).
bool PreloadActive();

// The parts are numbered from 0 in the order they were plugged in; part k sits on port k + 1 of
// bus 1 (sysfs 1-1, 1-2, ...) and first gets device number k + 2.
class EmulatedBus {
  public:
    // Creates the testbed (and sets UMOCKDEV_DIR for this process and its children) and plugs
    // `device` in as bus 1, device 2. The device must outlive the bus.
    explicit EmulatedBus(Ft2232Device& device);
    // The same with several parts, plugged in in this order. The devices must outlive the bus.
    explicit EmulatedBus(const std::vector<Ft2232Device*>& devices);
    ~EmulatedBus();
    EmulatedBus(const EmulatedBus&) = delete;
    EmulatedBus& operator=(const EmulatedBus&) = delete;

    // The part goes away as on a pulled cable: every request of a handle to it fails with
    // ENODEV, a "remove" uevent goes out, and it leaves sysfs and /dev, so that the next
    // listing does not see it. No effect while it is away.
    void Unplug(std::size_t part = 0);
    // The part comes back on its port as a fresh one (Ft2232Device::Replug) under the next
    // free device number, with an "add" uevent. Handles opened before stay dead. No effect
    // while it is plugged in.
    void Replug(std::size_t part = 0);
    bool plugged(std::size_t part = 0) const;
    // The device node loses its permissions, as for a user outside the udev rule.
    void DenyAccess(std::size_t part = 0);

    std::string rootDir() const;  // the testbed's directory (UMOCKDEV_DIR)
    // The part's node as the host sees it, /dev/bus/usb/001/002 for the first (its latest
    // one while it is away).
    std::string devNode(std::size_t part = 0) const;
    std::string portPath(std::size_t part = 0) const;  // its sysfs name, "1-1" for the first
    // Client requests the handler did not know (should stay 0).
    int unknownRequests() const;

  private:
    class Handler;
    std::unique_ptr<Handler> handler_;
};

}  // namespace vmx::emu
