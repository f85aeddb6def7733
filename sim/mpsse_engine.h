#pragma once
// The simulated MPSSE engine of channel A: decodes the host's command stream, drives the
// low and high byte lines, frames SPI transactions by chip select and queues the answers.

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "sim/spi_target.h"

namespace vmx::sim {

class MpsseEngine {
public:
    explicit MpsseEngine(SpiTarget& target);

    void SetBitMode(uint8_t lineMask, uint8_t mode);  // commands act only in MPSSE mode
    void ResetDevice();                               // default mode, partial command dropped
    void Write(std::span<const uint8_t> data);        // decodes; answers are queued
    std::size_t Read(std::span<uint8_t> out);         // drains up to out.size() queued bytes
    std::size_t pending() const;
    void PurgeRx();                                   // drops queued answers

    bool mpsseMode() const;
    uint8_t lowValue() const;
    uint8_t lowDirection() const;
    uint8_t highValue() const;
    uint8_t highDirection() const;
    uint16_t clockDivisor() const;
    bool loopback() const;
};

}  // namespace vmx::sim
