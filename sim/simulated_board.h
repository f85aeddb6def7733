#pragma once
// The simulated board as a USB device library: one channel "Dual RS232 A" whose MPSSE
// engine is wired to the simulated chip. Synchronous and deterministic: a write decodes and
// queues the answer, a read drains it; a read that cannot be satisfied moves the injected
// clock on by the read time-out instead of sleeping (on the steady clock it really waits).
// With a pace, each transfer also takes the time the bridge's USB link would give it.
//
// The board's bridge can be pulled and put back (Unplug, Replug, or the unplug faults). While
// it is away the board lists no bridge, Open finds none, and every call on the channel that
// was open fails with DeviceGone. A re-plug is a power cycle of the bridge alone: the part
// comes back as after power-on (default bit mode, empty buffers, latency and time-outs unset)
// and must be opened again, while the channel open before stays dead. The chip has its own
// supply and keeps its registers and its motion across the re-plug; a test that wants a
// chip that lost power writes its registers itself.

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/mpsse_engine.h"
#include "sim/sim_chip.h"
#include "usb/clock.h"
#include "usb/device.h"

namespace vmx::sim {

// Named faults for tests. They are keyed on what a board can see, not on how the host frames
// its accesses: the register faults act on SPI transactions (chip select low to high), so a
// single access and several batched into one write see the same fault per transaction.
enum class Fault {
    None,
    NoDevice,  // no channel with the description: open fails
    // The synchronisation faults shape the answer to the first write on a channel that draws
    // an answer without selecting the chip (the bring-up's 0xAA byte).
    SilentSync,   // the engine does not answer the synchronisation byte
    LateSync,     // the synchronisation answer comes only after one read time-out
    PartialSync,  // only 0xFA comes back for the synchronisation byte
    WrongSync,    // the synchronisation answer is 0x12 0x34
    // A cut or dropped answer ends the answer stream: whatever the engine answers after it is
    // lost as well until the host reads or purges, so a read gets a leading part of what was
    // answered, never a later transaction's bytes in an earlier one's place.
    ShortAnswers,    // each SPI transaction's answer is cut to `count` bytes
    DroppedAnswers,  // SPI transactions' answers are lost; with a seed, each with probability 1/2
    WritesNothing,   // writes that would select the chip report 0 bytes and send nothing
    // The next write is cut by the bus: only its first `count` bytes reach the engine, and it
    // reports 0 bytes written, as a cut bulk transfer does whatever went out. Once only.
    CutWrite,
    UnplugAfter,     // after `count` SPI transactions the bridge is unplugged (as Unplug)
    UnplugAtCall,    // the bridge is unplugged at channel call `count` (calls counted from 0)
    ChipNeverStops,  // the chip's motion freezes: its condition never returns to 0
};

// How long the bridge's transfers take. Each one completes at the next boundary of its period
// on the board's clock, the way the host controller schedules a transfer into the next USB
// frame; a period of 0 completes at once.
struct BridgePace {
    std::chrono::nanoseconds control{0};  // reset, purge, bit mode: one control transfer each
    std::chrono::nanoseconds write{0};    // a write: one bulk OUT transfer
    std::chrono::nanoseconds read{0};     // a read: the bulk IN transfer that brings the answer
};

// The full-speed bridge: every transfer waits for the next 1 ms frame, so a single register
// read (purge, write, read) takes about 3 ms, a write (purge, write) about 2 ms, and a batch
// of reads, which is one exchange, about 3 ms.
inline constexpr BridgePace kFullSpeedPace{
    std::chrono::milliseconds(1), std::chrono::milliseconds(1), std::chrono::milliseconds(1)};

struct FaultPlan {
    Fault fault = Fault::None;
    // ShortAnswers: bytes kept; CutWrite: bytes that reach the engine; UnplugAfter: transactions
    // that still work; UnplugAtCall: channel calls (reset, purge, bit mode, time-outs, write, read,
    // close) that still work.
    uint32_t count = 0;
    uint32_t seed = 0;  // DroppedAnswers: 0 drops every answer, otherwise seeds the choice
};

class SimulatedBoard final : public usb::DeviceLibrary {
  public:
    // How the board's bridge shows in a listing.
    static constexpr std::string_view kSerial = "VMXSIM01";
    static constexpr std::string_view kPath = "sim-1";

    // `accessCost` is added to the clock on every write to the channel, about what one
    // exchange costs on the real bridge; 0 for the application on the steady clock.
    explicit SimulatedBoard(usb::Clock& clock,
                            std::chrono::nanoseconds accessCost = std::chrono::nanoseconds{0});
    // A board whose transfers keep the bridge's pace (kFullSpeedPace for the application on
    // the steady clock: the panel then sees the bridge's timing, and a busy poll waits on the
    // bridge instead of spinning).
    SimulatedBoard(usb::Clock& clock, const BridgePace& pace);
    ~SimulatedBoard() override;

    // Counters of the plan (transactions, channel calls) start again from 0. A plan plugs an
    // unplugged bridge back in only as far as it lifts an unplug fault: after Unplug the
    // bridge stays away until Replug.
    void InjectFault(const FaultPlan& plan);

    // Pulls the bridge's cable: the open channel, if any, is gone from now on.
    void Unplug();
    // Puts it back as a freshly powered part (see above); lifts an unplug fault. No effect
    // while plugged in.
    void Replug();
    bool plugged() const;
    // The bridge as List shows it (also while unplugged).
    usb::BridgeInfo info() const;

    SimChip& chip();
    MpsseEngine& engine();
    // Channels opened and closed so far (tests of open-once / close-once).
    int openCount() const;
    int closeCount() const;

    // Channel calls made since the fault was injected (or the board was built): the index
    // that UnplugAtCall counts to.
    uint32_t channelCalls() const;

    // Time-outs last set on a channel, in ms (0 until set: a short read then returns at once).
    uint32_t readTimeoutMs() const;
    uint32_t writeTimeoutMs() const;

    // Succeeds only for "Dual RS232 A" opened by description, one channel at a time, and
    // only when the selected match fits the bridge. The board must outlive the channel; a
    // channel left behind by the board fails its calls.
    usb::Status Open(std::string_view description, uint32_t flags,
                     std::unique_ptr<usb::Channel>& channel) override;
    // The one bridge while plugged in (and without the NoDevice fault), else none.
    usb::Status List(std::vector<usb::BridgeInfo>& found) override;
    void Select(const usb::BridgeMatch& match) override;

  private:
    class BoardChannel;
    friend class BoardChannel;
    class ChipSelectTap;

    // Where one SPI transaction's answer lies in the engine's queue of answers.
    struct TransactionAnswer {
        std::size_t begin;
        std::size_t end;
    };

    // Channel operations, reached through the open BoardChannel.
    usb::Status Reset();
    usb::Status Purge(uint32_t mask);
    usb::Status SetBitMode(uint8_t lineMask, uint8_t mode);
    usb::Status SetTimeouts(uint32_t readTimeoutMs, uint32_t writeTimeoutMs);
    usb::Status Write(std::span<const uint8_t> data, uint32_t& written);
    usb::Status Read(std::span<uint8_t> buffer, uint32_t& received);
    usb::Status Close();
    void Forget(BoardChannel* channel);

    // Counts a channel call; true when the bridge is gone (it may go at this very call).
    bool Gone();
    // The engine's chip-select edges, seen through the tap between engine and chip.
    void TransactionBegins();
    void TransactionEnds();
    void ShapeSyncAnswer(std::size_t before);
    void ShapeTransactionAnswers();
    void AnswersTaken(std::size_t count);
    void AnswersPurged();
    void SleepReadTimeout();
    // Waits on the clock for the next boundary of `period`, the end of a paced transfer.
    void Pace(std::chrono::nanoseconds period);

    usb::Clock& clock_;
    std::chrono::nanoseconds accessCost_;
    BridgePace pace_;
    SimChip chip_;
    std::unique_ptr<ChipSelectTap> tap_;  // what the engine drives: forwards to chip_
    MpsseEngine engine_;
    FaultPlan plan_;
    std::mt19937 dropChoice_;
    BoardChannel* channel_ = nullptr;  // the open channel, if any
    int openCount_ = 0;
    int closeCount_ = 0;
    uint32_t readTimeoutMs_ = 0;
    uint32_t writeTimeoutMs_ = 0;
    bool syncAnswered_ = false;  // the synchronisation answer has come on this channel
    bool lateSyncOwed_ = false;  // LateSync: the answer arrives after the next read times out
    uint32_t transactions_ = 0;  // SPI transactions since the fault was injected
    uint32_t calls_ = 0;         // channel calls since the fault was injected
    bool unplugged_ = false;
    usb::BridgeMatch match_;

    // The SPI transaction in progress and those finished since the answers were last shaped.
    bool inTransaction_ = false;
    bool forwarding_ = false;  // the chip takes part in this transaction
    std::size_t answerBegin_ = 0;
    std::size_t selects_ = 0;  // transactions begun during the current write
    std::vector<TransactionAnswer> finished_;
    // Set once an answer was cut or dropped: answers from `streamEnd_` on are lost until the
    // host reads or purges.
    bool streamCut_ = false;
    std::size_t streamEnd_ = 0;
};

}  // namespace vmx::sim
