#pragma once
// The device layer on libftdi1: lists the dual-channel USB bridges on the bus and opens one
// channel of one of them by the description its vendor driver gives it ("<product string>
// <channel letter>").

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "usb/bridge_identity.h"
#include "usb/clock.h"
#include "usb/device.h"

namespace vmx::usb {

// A single register frame carries no send-immediate, so its short answer waits in the bridge
// until the latency timer fires: 1 ms, the shortest. Measured on the emulated parts it is never
// slower than 2 ms, and on a high-speed part, where the timer and not the USB frames sets the
// pace of single reads, it halves their wait. Batches end with send-immediate and do not wait.
inline constexpr uint8_t kLatencyTimerMs = 1;
// Between two reads that brought nothing: no packet comes sooner than the next high-speed
// microframe, and ftdi_read_data already waits for the bridge's next packet, which the latency
// timer sends at the latest, so a longer pause would only delay the answer.
inline constexpr std::chrono::nanoseconds kIdleReadPause = std::chrono::microseconds(125);

// Where the kernel lists the USB devices, one directory per device named by its port path
// (under umockdev its preload library redirects this to the testbed's tree).
inline constexpr std::string_view kSysfsUsbDevices = "/sys/bus/usb/devices";

enum class BridgeChannel { A, B };

struct ChannelDescription {
    std::string productString;  // the USB product string, e.g. "Dual RS232"
    BridgeChannel channel = BridgeChannel::A;
};

// Splits "Dual RS232 A" into the product string and the channel. Returns nothing unless the
// text is a non-empty product string, one blank and the letter A or B.
std::optional<ChannelDescription> ParseChannelDescription(std::string_view description);

// The port path sysfs names a device by: the bus number, a dash, and the hub ports from the
// root hub down, joined by dots ("1-1.2"). Without ports (a root hub) just the bus number.
std::string PortPath(uint8_t bus, std::span<const uint8_t> ports);

// Whether a part looks openable, without claiming anything: NoPermission when its device node
// refuses to open for reading and writing (EACCES, EPERM), Busy when interface 0 is held
// through usbfs by another program (`interfaceDir`/driver links to a driver named usbfs),
// Ok otherwise (whatever else is wrong shows when it is opened). The paths are the node
// (/dev/bus/usb/BBB/DDD) and the interface's sysfs directory (/sys/bus/usb/devices/1-1.2:1.0);
// under umockdev both lie in its testbed, which its preload library redirects to.
BridgeAccess ProbeAccess(const std::string& devNode, const std::string& interfaceDir);

class FtdiLibrary final : public DeviceLibrary {
  public:
    // Reads wait on the steady clock.
    FtdiLibrary();
    // `clock` paces the read deadline and must outlive every channel opened here.
    explicit FtdiLibrary(Clock& clock);
    // The same, with the parts' sysfs directories under `sysfsDevices` instead of
    // kSysfsUsbDevices (a test's tree; a folder that does not exist leaves listing to libusb).
    FtdiLibrary(Clock& clock, std::string sysfsDevices);

    // Opens the first part (in port order) with the bridge's ids whose product string is the
    // description's and which the selection fits. Fails with InvalidParameter for a flag other than
    // kOpenByDescription, DeviceNotFound for a description no bridge can have or when no such
    // bridge is attached, and DeviceNotOpened when one is there but cannot be opened
    // (permissions, claimed elsewhere, no USB access).
    Status Open(std::string_view description, uint32_t flags,
                std::unique_ptr<Channel>& channel) override;

    // Every part with the bridge's vendor and product ids, in port order (bus, then ports). The
    // parts and their strings come from sysfs, which costs no USB traffic; only a string that
    // a part has and sysfs lacks is asked of the part (opening its node, claiming nothing).
    // Without sysfs libusb lists the bus; it fails then with DeviceNotOpened when libusb cannot
    // start or list the bus.
    Status List(std::vector<BridgeInfo>& found) override;
    void Select(const BridgeMatch& match) override;

  private:
    Status ListThroughLibusb(std::vector<BridgeInfo>& found);

    Clock& clock_;
    std::string sysfsRoot_{kSysfsUsbDevices};
    BridgeMatch match_;
};

}  // namespace vmx::usb
