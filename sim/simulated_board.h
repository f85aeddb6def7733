#pragma once
// The simulated board as a USB device library: one channel "Dual RS232 A" whose MPSSE
// engine is wired to the simulated chip. Synchronous and deterministic: a write decodes and
// queues the answer, a read drains it; a read that cannot be satisfied moves the injected
// clock on by the read time-out instead of sleeping (on the steady clock it really waits).

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <string_view>

#include "sim/mpsse_engine.h"
#include "sim/sim_chip.h"
#include "usb/clock.h"
#include "usb/device.h"

namespace vmx::sim {

// Named faults for tests.
enum class Fault {
    None,
    NoDevice,        // no channel with the description: open fails
    SilentSync,      // the engine does not answer the synchronisation byte
    LateSync,        // the synchronisation answer comes only after one read time-out
    PartialSync,     // only 0xFA comes back for the synchronisation byte
    WrongSync,       // the synchronisation answer is 0x12 0x34
    ShortAnswers,    // register answers are cut to `count` bytes
    DroppedAnswers,  // register answers are lost; with a seed, each one with probability 1/2
    WritesNothing,   // writes after the bring-up report 0 bytes and send nothing
    UnplugAfter,     // after `count` register accesses the board is gone: everything fails
    ChipNeverStops,  // the chip's motion freezes: its condition never returns to 0
};

struct FaultPlan {
    Fault fault = Fault::None;
    uint32_t count = 0;  // ShortAnswers: bytes kept; UnplugAfter: accesses that still work
    uint32_t seed = 0;   // DroppedAnswers: 0 drops every answer, otherwise seeds the choice
};

class SimulatedBoard final : public usb::DeviceLibrary {
  public:
    // `accessCost` is added to the clock on every write to the channel, about what one
    // exchange costs on the real bridge; 0 for the application on the steady clock.
    explicit SimulatedBoard(usb::Clock& clock,
                            std::chrono::nanoseconds accessCost = std::chrono::nanoseconds{0});
    ~SimulatedBoard() override;

    void InjectFault(const FaultPlan& plan);

    SimChip& chip();
    MpsseEngine& engine();
    // Channels opened and closed so far (tests of open-once / close-once).
    int openCount() const;
    int closeCount() const;

    // Time-outs last set on a channel, in ms (0 until set: a short read then returns at once).
    uint32_t readTimeoutMs() const;
    uint32_t writeTimeoutMs() const;

    // Succeeds only for "Dual RS232 A" opened by description, one channel at a time.
    // The board must outlive the channel; a channel left behind by the board fails its calls.
    usb::Status Open(std::string_view description, uint32_t flags,
                     std::unique_ptr<usb::Channel>& channel) override;

  private:
    class BoardChannel;
    friend class BoardChannel;

    // Channel operations, reached through the open BoardChannel.
    usb::Status Reset();
    usb::Status Purge(uint32_t mask);
    usb::Status SetBitMode(uint8_t lineMask, uint8_t mode);
    usb::Status SetTimeouts(uint32_t readTimeoutMs, uint32_t writeTimeoutMs);
    usb::Status Write(std::span<const uint8_t> data, uint32_t& written);
    usb::Status Read(std::span<uint8_t> buffer, uint32_t& received);
    usb::Status Close();
    void Forget(BoardChannel* channel);

    void WriteSync(std::span<const uint8_t> data);
    void WriteAccess(std::span<const uint8_t> data);
    void SleepReadTimeout();

    usb::Clock& clock_;
    std::chrono::nanoseconds accessCost_;
    SimChip chip_;
    MpsseEngine engine_;
    FaultPlan plan_;
    std::mt19937 dropChoice_;
    BoardChannel* channel_ = nullptr;  // the open channel, if any
    int openCount_ = 0;
    int closeCount_ = 0;
    uint32_t readTimeoutMs_ = 0;
    uint32_t writeTimeoutMs_ = 0;
    bool syncWritten_ = false;   // the 0xAA byte went out on this channel: bring-up is over
    bool lateSyncOwed_ = false;  // LateSync: the answer arrives after the next read times out
    uint32_t accesses_ = 0;      // register accesses since the fault was injected
    bool unplugged_ = false;
};

}  // namespace vmx::sim
