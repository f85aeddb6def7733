// The simulated serial engine with the simulated chip behind it, fed a script of arbitrary
// byte streams, bit mode changes, resets, purges, reads, register writes, board inputs and
// time steps. Besides the sanitizers' findings (the chip's motion model turns whatever the
// registers hold into times and pulse counts), a failure is a read that hands out more or
// fewer bytes than are queued, a purge that leaves answers, bytes outside the serial engine's
// mode that change anything, or a byte that is no command not answered 0xFA and itself.

#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "sim/mpsse_engine.h"
#include "sim/sim_chip.h"
#include "usb/clock.h"
#include "usb/device.h"
#include "usb/mpsse.h"

namespace {

using vmx::fuzz::Fail;
using vmx::fuzz::FuzzInput;
using vmx::sim::MpsseEngine;

struct Lines {
    uint8_t lowValue, lowDirection, highValue, highDirection;
    uint16_t divisor;
    bool loopback, selected;
    bool operator==(const Lines&) const = default;
};

Lines LinesOf(const MpsseEngine& engine) {
    return {engine.lowValue(),      engine.lowDirection(), engine.highValue(),
            engine.highDirection(), engine.clockDivisor(), engine.loopback(),
            engine.chipSelected()};
}

// Bytes the real engine takes as commands on the 2232D or the 2232H: the data-clocking family
// 0x10..0x3F, the TMS commands, 0x80..0x89, and the 2232H's 0x8A..0x8F, 0x94..0x97 and
// 0x9C..0x9E. Any other byte it answers with 0xFA and that byte, and so must the simulated
// engine, whichever commands it models.
bool EngineCommand(uint8_t code) {
    const bool tms = code == 0x4A || code == 0x4B || code == 0x6A || code == 0x6B || code == 0x6E ||
                     code == 0x6F;
    const bool highSpeed = (code >= 0x8A && code <= 0x8F) || (code >= 0x94 && code <= 0x97) ||
                           (code >= 0x9C && code <= 0x9E);
    return (code >= 0x10 && code <= 0x3F) || (code >= 0x80 && code <= 0x89) || tms || highSpeed;
}

bool ByteClocking(uint8_t code) {
    return code >= 0x10 && code <= 0x3F && (code & vmx::mpsse::kBitMode) == 0;
}

// A three-byte command can clock 64 KiB, which takes the engine a good part of a second bit
// by bit; a handful of those would make every input slow. Byte-mode clocking commands in
// the stream (as they appear when read from its start) are cut to at most 1 KiB, so the
// fuzzer spends its time on variety. The odd long one still gets through split over writes.
std::vector<uint8_t> WithShortClocking(std::span<const uint8_t> stream) {
    std::vector<uint8_t> bytes(stream.begin(), stream.end());
    for (std::size_t i = 0; i + 2 < bytes.size(); ++i) {
        if (!ByteClocking(bytes[i])) continue;
        bytes[i + 2] &= 0x03;
        i += 2;
    }
    return bytes;
}

void WriteStream(MpsseEngine& engine, FuzzInput& input) {
    const std::vector<uint8_t> bytes = WithShortClocking(input.Bytes(input.U8()));
    const bool engineMode = engine.mpsseMode();
    const std::size_t pendingBefore = engine.pending();
    const Lines linesBefore = LinesOf(engine);
    engine.Write(bytes);
    if (!engineMode && (engine.pending() != pendingBefore || !(LinesOf(engine) == linesBefore))) {
        Fail("%zu bytes written outside the serial engine's mode changed its state", bytes.size());
    }
}

// A whole register write, chip select low to high, so that the script reaches the chip's
// registers and the motion model without having to find the frame byte by byte.
void WriteRegisterFrame(MpsseEngine& engine, FuzzInput& input) {
    const uint8_t number = input.U8();
    const uint8_t count = static_cast<uint8_t>(1 + input.U8() % 4);
    const uint32_t value = input.U32();
    std::vector<uint8_t> frame{
        vmx::mpsse::SET_BITS_LOW,        0x00, 0xFB, vmx::mpsse::CLOCK_BYTES_OUT,
        static_cast<uint8_t>(count + 1), 0x00, 0x02, number};
    for (int i = count - 1; i >= 0; --i) frame.push_back(static_cast<uint8_t>(value >> (8 * i)));
    frame.insert(frame.end(), {vmx::mpsse::SET_BITS_LOW, 0x18, 0xFB});
    engine.Write(frame);
}

void ReadAnswers(MpsseEngine& engine, FuzzInput& input) {
    std::array<uint8_t, 300> buffer{};
    const std::size_t want = input.U16() % (buffer.size() + 1);
    const std::size_t pendingBefore = engine.pending();
    const std::size_t got = engine.Read(std::span<uint8_t>(buffer.data(), want));
    const std::size_t expected = want < pendingBefore ? want : pendingBefore;
    if (got != expected || engine.pending() != pendingBefore - got) {
        Fail("a read of %zu with %zu queued gave %zu and left %zu", want, pendingBefore, got,
             engine.pending());
    }
}

// After the bit-mode reset (the transmit purge keeps a half-received command) and the receive
// purge, a byte that is no command is answered with 0xFA and the byte, alone.
void ProbeBadCommand(MpsseEngine& engine, FuzzInput& input) {
    const uint8_t code = input.U8();
    if (!engine.mpsseMode() || EngineCommand(code)) return;
    engine.SetBitMode(0, vmx::usb::kBitModeReset);
    engine.SetBitMode(0, vmx::usb::kBitModeMpsse);
    engine.PurgeRx();
    const uint8_t bytes[1] = {code};
    engine.Write(bytes);
    std::array<uint8_t, 4> answer{};
    const std::size_t got = engine.Read(answer);
    if (got != 2 || answer[0] != vmx::mpsse::BAD_COMMAND || answer[1] != code) {
        Fail("the byte 0x%02X that is no command was answered with %zu bytes %02X %02X", code, got,
             answer[0], answer[1]);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    vmx::usb::ManualClock clock;
    vmx::sim::SimChip chip(clock);
    MpsseEngine engine(chip);

    // And a budget of clocked bits per input for the long commands that get through.
    constexpr uint64_t kClockedBitBudget = uint64_t{1} << 17;
    uint64_t clocked = 0;
    uint64_t lastClockedBits = 0;
    for (int step = 0; step < 300 && !input.empty() && clocked < kClockedBitBudget; ++step) {
        switch (input.U8() % 15) {
            case 0:
                WriteStream(engine, input);
                break;
            case 1: {
                const uint8_t lineMask = input.U8();
                // Mostly the serial engine's mode, sometimes any other.
                const uint8_t mode = input.Bool() ? input.U8() : vmx::usb::kBitModeMpsse;
                engine.SetBitMode(lineMask, mode);
                break;
            }
            case 2:
                engine.ResetDevice();
                break;
            case 3:
                engine.PurgeRx();
                if (engine.pending() != 0) Fail("%zu answers left after a purge", engine.pending());
                break;
            case 4:
                engine.PurgeTx();
                break;
            case 5:
                ReadAnswers(engine, input);
                break;
            case 6: {  // a register written the way the board's tests do
                const uint8_t number = input.U8();
                chip.WriteRegisterValue(number, input.U32());
                break;
            }
            case 7: {
                const std::size_t keep = input.U8();
                engine.DiscardAnswersAfter(keep);
                if (engine.pending() > keep) {
                    Fail("%zu answers left after keeping %zu", engine.pending(), keep);
                }
                break;
            }
            case 8:
                engine.QueueAnswer(input.Bytes(input.U8() % 16));
                break;
            case 9:  // up to 71 minutes at a time, in microseconds
                clock.Advance(std::chrono::microseconds(input.U32()));
                break;
            case 10: {
                const uint8_t inputs = input.U8();
                chip.SetLimitInputs(inputs & 1, inputs & 2, inputs & 4, inputs & 8);
                chip.SetPortInputs(inputs >> 4);
                break;
            }
            case 11:
                chip.FreezeMotion(input.Bool());
                break;
            case 12:
                ProbeBadCommand(engine, input);
                break;
            case 13:
                WriteRegisterFrame(engine, input);
                break;
            case 14:
                static_cast<void>(chip.ReadRegisterValue(input.U8()));
                break;
        }
        // The engine's count restarts at a reset.
        const uint64_t bits = engine.clockedBits();
        clocked += bits >= lastClockedBits ? bits - lastClockedBits : bits;
        lastClockedBits = bits;
    }
    return 0;
}
