#pragma once
// The USB device layer the bridge link talks to: just the operations it needs from a
// USB-to-serial-engine channel. Implemented on libftdi1 (usb/ftdi_library.h) and by the
// simulated board (sim/simulated_board.h); the application picks one at start-up.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace vmx::usb {

enum class Status : int {
    Ok = 0,
    InvalidHandle,     // the channel is closed or gone
    DeviceNotFound,    // no device answers to the description
    DeviceNotOpened,   // a device is there but could not be opened (busy, no permission)
    IoError,           // a transfer or control request failed
    InvalidParameter,  // an argument the operation cannot take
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
};

}  // namespace vmx::usb
