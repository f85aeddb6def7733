#pragma once
// The simulated motion chip: a register file with the widths of the register table, the
// SPI protocol (0x03 read, 0x02 write, register number, data most significant first) and a
// motion model that runs the programmed profile on the injected clock. What it does is listed,
// with the reasons, in sim/chip_behaviour.h.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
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

  private:
    enum class Operation : uint8_t { None, Read, Write };

    std::chrono::nanoseconds MotionNow() const;
    // COUNTER: the base plus or minus the latest move's pulses, before wrapping to 32 bits.
    int64_t Counter() const;
    void UpdateMotion();
    void ActOnCommand(uint8_t code);
    void StartMove(uint8_t startCommand);
    void StopIfBlocked();
    uint32_t Stored(uint8_t number) const { return registers_[number]; }
    bool BlockedToward(bool minus) const;

    const usb::Clock& clock_;
    std::unique_ptr<MotionModel> motion_;
    std::array<uint32_t, 256> registers_{};  // stored values, masked to the register's width
    std::array<uint8_t, 256> widths_{};      // 0 for numbers that are not in the table

    // The SPI transaction in progress.
    bool selected_ = false;
    uint32_t position_ = 0;  // bytes clocked since chip select went low
    Operation operation_ = Operation::None;
    uint8_t number_ = 0;
    uint32_t answer_ = 0;    // a read's register value, latched when its number arrived
    uint32_t incoming_ = 0;  // a write's bytes so far, most significant first
    uint32_t received_ = 0;  // a write's data bytes so far

    std::vector<uint8_t> commandLog_;
    uint64_t transactions_ = 0;

    // Board inputs.
    uint32_t limitBits_ = 0;  // STATUS bits of MEL, PEL, ORG, STP
    uint16_t ports_ = 0;

    // Position before the latest move (see Counter()).
    int64_t counterBase_ = 0;

    // Motion time is the clock less the time spent frozen.
    bool frozen_ = false;
    std::chrono::nanoseconds frozenAt_{0};
    std::chrono::nanoseconds frozenTotal_{0};
};

}  // namespace vmx::sim
