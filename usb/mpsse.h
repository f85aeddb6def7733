#pragma once
// MPSSE (multi-protocol synchronous serial engine) command bytes used by the bridge link and
// understood by the simulated engine. Line numbers of the low byte: bit 0 SK (serial clock),
// bit 1 DO (data out), bit 2 DI (data in), bit 3 CS (chip select), bits 4..7 GPIOL0..GPIOL3.

#include <cstdint>

namespace vmx::mpsse {

// Data-clocking commands are 0x10..0x3F with bit 6 clear; their bits say how to clock.
inline constexpr uint8_t kWriteNegEdge = 0x01;  // data out changes on the falling edge
inline constexpr uint8_t kBitMode = 0x02;       // length counts bits, not bytes
inline constexpr uint8_t kReadNegEdge = 0x04;   // data in sampled on the falling edge
inline constexpr uint8_t kLsbFirst = 0x08;      // least significant bit first
inline constexpr uint8_t kDoWrite = 0x10;       // clock data out (DO)
inline constexpr uint8_t kDoRead = 0x20;        // clock data in (DI)
inline constexpr uint8_t kWriteTms = 0x40;      // clock out on TMS (JTAG), not used for SPI

inline constexpr uint8_t CLOCK_BYTES_OUT = kDoWrite | kWriteNegEdge;  // 0x11
inline constexpr uint8_t CLOCK_BYTES_OUT_IN =
    kDoWrite | kDoRead | kWriteNegEdge | kReadNegEdge;  // 0x35

inline constexpr uint8_t SET_BITS_LOW = 0x80;       // set low byte: value, direction
inline constexpr uint8_t GET_BITS_LOW = 0x81;       // read low byte: one byte answered
inline constexpr uint8_t SET_BITS_HIGH = 0x82;      // set high byte: value, direction
inline constexpr uint8_t GET_BITS_HIGH = 0x83;      // read high byte: one byte answered
inline constexpr uint8_t LOOPBACK_ON = 0x84;        // connect DO to DI inside the engine
inline constexpr uint8_t LOOPBACK_OFF = 0x85;       // disconnect the loopback
inline constexpr uint8_t SET_CLOCK_DIVISOR = 0x86;  // divisor low byte, high byte
inline constexpr uint8_t SEND_IMMEDIATE = 0x87;     // flush answers to the host now
inline constexpr uint8_t WAIT_ON_IO_HIGH = 0x88;    // wait until GPIOL1 is high
inline constexpr uint8_t WAIT_ON_IO_LOW = 0x89;     // wait until GPIOL1 is low

inline constexpr uint8_t BAD_COMMAND = 0xFA;  // answer to a byte that is no command, then that byte

// Low-byte line bits.
inline constexpr uint8_t LINE_SK = 0x01;
inline constexpr uint8_t LINE_DO = 0x02;
inline constexpr uint8_t LINE_DI = 0x04;
inline constexpr uint8_t LINE_CS = 0x08;
inline constexpr uint8_t LINE_GPIOL0 = 0x10;

// The engine's base clock before the divisor: SK = 12 MHz / ((1 + divisor) * 2).
inline constexpr uint32_t kBaseClockHz = 12'000'000;

}  // namespace vmx::mpsse
