#pragma once
// The USB device layer the bridge link talks to: just the operations it needs from a
// USB-to-serial-engine channel. Implemented on libftdi1 (usb/ftdi_library.h) and by the
// simulated board (sim/simulated_board.h); the application picks one at start-up.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "usb/bridge_identity.h"

namespace vmx::usb {

enum class Status : int {
    Ok = 0,
    InvalidHandle,     // the channel is closed or gone
    DeviceNotFound,    // no device answers to the description
    DeviceNotOpened,   // a device is there but could not be opened (busy, no permission)
    IoError,           // a transfer or control request failed
    InvalidParameter,  // an argument the operation cannot take
    DeviceGone,        // the device has left the bus (unplugged): nothing will work on it again
};

// Whether a bridge that a library lists could be opened now, as far as can be told without
// opening it: its device node can be opened for writing (Ok), the node exists but may not be
// opened (NoPermission), or another program holds the interface (Busy).
enum class BridgeAccess { Ok, Busy, NoPermission };

// One bridge a library sees, read from its descriptors and strings without claiming any of
// its interfaces.
struct BridgeInfo {
    std::string serial{};       // the USB serial number; empty for a part with a blank EEPROM
    std::string description{};  // the USB product string as the part reports it
    std::string path{};         // the port path as sysfs names it: BUS-PORT[.PORT], e.g. "1-1.2"
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    BridgeAccess access = BridgeAccess::Ok;
    std::string manufacturer{};  // the USB manufacturer string, empty when the part has none
};

// Which bridge Open may take; an empty field (or 0) matches any.
struct BridgeMatch {
    std::string serial{};
    // The part's serial must be blank: a part with a blank EEPROM, known by its port, is not
    // any part that comes to that port.
    bool blankSerial = false;
    std::string path{};
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::string description{};

    bool Matches(const BridgeInfo& info) const {
        return (blankSerial ? info.serial.empty() : serial.empty() || serial == info.serial) &&
               (path.empty() || path == info.path) &&
               (vendorId == 0 || vendorId == info.vendorId) &&
               (productId == 0 || productId == info.productId) &&
               (description.empty() || description == info.description);
    }
    bool Any() const {
        return serial.empty() && !blankSerial && path.empty() && vendorId == 0 && productId == 0 &&
               description.empty();
    }
};

inline constexpr uint32_t kOpenByDescription = 2;  // open flag: match the channel description
inline constexpr uint32_t kPurgeRx = 1;            // purge mask: the receive buffer
inline constexpr uint32_t kPurgeTx = 2;            // purge mask: the transmit buffer
inline constexpr uint8_t kBitModeReset = 0x00;     // bit mode: the channel's default mode
inline constexpr uint8_t kBitModeMpsse = 0x02;     // bit mode: MPSSE serial engine

// One open channel. Transfer counts are written on every call (0 when nothing moved).
class Channel {
  public:
    virtual ~Channel() = default;
    virtual Status Reset() = 0;
    virtual Status Purge(uint32_t mask) = 0;
    virtual Status SetBitMode(uint8_t lineMask, uint8_t mode) = 0;
    virtual Status SetTimeouts(uint32_t readTimeoutMs, uint32_t writeTimeoutMs) = 0;
    virtual Status Write(std::span<const uint8_t> data, uint32_t& written) = 0;
    // Returns when buffer.size() bytes have arrived or the read time-out has passed.
    virtual Status Read(std::span<uint8_t> buffer, uint32_t& received) = 0;
    // After Close every other operation fails with InvalidHandle.
    virtual Status Close() = 0;
};

class DeviceLibrary {
  public:
    virtual ~DeviceLibrary() = default;
    // On Ok, `channel` holds the open channel; otherwise it is left empty.
    virtual Status Open(std::string_view description, uint32_t flags,
                        std::unique_ptr<Channel>& channel) = 0;

    // Channel A of every bridge part the library sees, whatever its product string, found
    // from descriptors and strings alone: listing claims no interface and detaches no kernel
    // driver, so it never disturbs a program that holds another part.
    // This form sees none: a library that cannot list leaves the choice to Open.
    virtual Status List(std::vector<BridgeInfo>& found) {
        found.clear();
        return Status::Ok;
    }

    // From now on Open takes only a bridge that `match` fits (and still only one that fits
    // the description); an empty match lets it take any. Open fails with DeviceNotFound
    // when no attached bridge fits. This form ignores the match, for a library of one bridge.
    virtual void Select(const BridgeMatch& /*match*/) {}
};

}  // namespace vmx::usb
