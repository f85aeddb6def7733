#pragma once
// The simulated motion chip: a register file with the widths of the register table, the
// SPI protocol (0x03 read, 0x02 write, register number, data most significant first) and a
// motion model that runs the programmed profile on the injected clock.

#include <cstdint>
#include <vector>

#include "sim/spi_target.h"
#include "usb/clock.h"

namespace vmx::sim {

class MotionModel;

class SimChip final : public SpiTarget {
public:
    explicit SimChip(const usb::Clock& clock);
    ~SimChip() override;
    SimChip(const SimChip&) = delete;
    SimChip& operator=(const SimChip&) = delete;

    void Select() override;
    uint8_t Transfer(uint8_t mosi) override;
    void Deselect() override;

    // Direct access for tests and demos, with the same effect as an SPI access: a read
    // brings the motion up to date first, a write to COMMAND acts on the command byte.
    uint32_t ReadRegisterValue(uint8_t number);
    void WriteRegisterValue(uint8_t number, uint32_t value);

    // Command bytes written to COMMAND, in order.
    const std::vector<uint8_t>& commandLog() const;
    // Complete SPI transactions seen (every chip-select low to high).
    uint64_t transactionCount() const;

    // Board inputs: STATUS bits 17 (MEL), 18 (PEL), 21 (ORG), 30 (STP) and PORT_STATUS P0..P3.
    void SetLimitInputs(bool mel, bool pel, bool org, bool stp);
    void SetPortInputs(uint16_t ports);  // bits 0..3

    // Test hook: while frozen, motion time stands still and the chip keeps its condition.
    void FreezeMotion(bool frozen);
};

}  // namespace vmx::sim
