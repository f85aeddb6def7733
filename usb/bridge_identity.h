#pragma once
// Who the bridge is on the bus: the ids and strings of the dual-channel USB bridge the board
// carries, as its blank EEPROM reports them. The device library looks for these, the simulated
// board and the emulated part show them.

#include <cstdint>
#include <string_view>

namespace vmx::usb {

inline constexpr uint16_t kBridgeVendorId = 0x0403;
inline constexpr uint16_t kBridgeProductId = 0x6010;
// The USB product string of the part.
inline constexpr std::string_view kBridgeProduct = "Dual RS232";
// The channel the board's serial engine sits on, named as the vendor driver names it: the
// product string, a blank, the channel letter.
inline constexpr std::string_view kBridgeDescription = "Dual RS232 A";
// The bring-up's synchronisation byte: no command of the serial engine, so an engine in step
// with the host answers it with its bad-command byte (0xFA) and the byte itself.
inline constexpr uint8_t kSyncByte = 0xAA;

}  // namespace vmx::usb
