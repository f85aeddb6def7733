#pragma once
// The simulated MPSSE engine of channel A: decodes the host's command stream, drives the low
// and high byte lines, frames SPI transactions by chip select and queues the answers. It models
// the commands of sim/mpsse_opcodes.h, what a host of this bridge sends; a byte that is no
// command is answered 0xFA and that byte, as the real engine does, and a command of the real
// engine that is not modelled is recorded in unmodelledCommands() and not answered.

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "sim/mpsse_opcodes.h"
#include "sim/spi_target.h"

namespace vmx::sim {

class MpsseEngine {
  public:
    explicit MpsseEngine(SpiTarget& target);

    // Commands act only in MPSSE mode. Leaving it (mode 0, the reset) drops a half-received
    // command without clocking a byte and releases the lines, chip select with them.
    void SetBitMode(uint8_t lineMask, uint8_t mode);
    void ResetDevice();                         // default mode, partial command dropped
    void Write(std::span<const uint8_t> data);  // decodes; answers are queued
    std::size_t Read(std::span<uint8_t> out);   // drains up to out.size() queued bytes
    std::size_t pending() const;
    void PurgeRx();  // drops queued answers
    // The transmit purge: drops nothing the engine holds. Bytes of a half-received command
    // are the engine's, no longer the buffer's; whether the silicon's purge drops them is not
    // documented, so the model takes the case a host must survive: it keeps them, and only
    // leaving MPSSE mode drops them.
    void PurgeTx();

    bool mpsseMode() const;
    uint8_t lowValue() const;
    uint8_t lowDirection() const;
    uint8_t highValue() const;
    uint8_t highDirection() const;
    uint16_t clockDivisor() const;
    bool loopback() const;
    bool chipSelected() const;  // CS driven low
    // Bits clocked by data commands since the last reset, selected or not.
    uint64_t clockedBits() const;
    // Send-immediate commands (0x87) executed since construction; a USB front end flushes its
    // packet when this moves.
    uint64_t sendImmediateCount() const;

    // Commands of the real engine that this one does not model, in the order they came; kept
    // for the engine's life, so a test can assert that its host sent none. The engine answers
    // nothing for such a command and drops the rest of that write: without a model of the
    // command it cannot tell the command's arguments from the next command.
    const std::vector<uint8_t>& unmodelledCommands() const;

    // Shows `observer` (null: none) every select, byte and deselect the engine drives on the
    // target, as the target sees them; what its Transfer returns is ignored. For tests that
    // check what reached the chip with chip select low.
    void Observe(SpiTarget* observer);

    // Hooks for the board's fault cases: keep only the first `keep` queued answer bytes, or
    // queue bytes as if the engine had answered them.
    void DiscardAnswersAfter(std::size_t keep);
    void QueueAnswer(std::span<const uint8_t> bytes);

  private:
    void Execute(const Opcode& op, std::span<const uint8_t> command);
    void ClockBytes(std::span<const uint8_t> command, bool readsDi);
    void SetLowByte(uint8_t value, uint8_t direction);
    void ReleaseLines();

    SpiTarget& target_;
    SpiTarget* observer_ = nullptr;
    uint8_t mode_ = 0;
    uint8_t lowValue_ = 0;
    uint8_t lowDirection_ = 0;
    uint8_t highValue_ = 0;
    uint8_t highDirection_ = 0;
    uint16_t divisor_ = 0;
    bool loopback_ = false;
    bool selected_ = false;
    uint64_t clockedBits_ = 0;
    uint64_t sendImmediates_ = 0;

    std::vector<uint8_t> partial_;  // bytes of a command not yet complete
    std::deque<uint8_t> ready_;     // answers the host can read
    std::vector<uint8_t> unmodelled_;
};

}  // namespace vmx::sim
