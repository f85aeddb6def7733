#pragma once
// The bridge link: brings the USB bridge's MPSSE channel up, turns register accesses into
// serial-engine frames, and closes the channel.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "chip/register_access.h"
#include "usb/clock.h"
#include "usb/device.h"
#include "usb/mpsse.h"

namespace vmx {

inline constexpr const char* kBridgeDescription = usb::kBridgeDescription.data();
inline constexpr const char* kTextNotResponding = "USB1 not responding";
inline constexpr const char* kTextNoResponse = "No response from DLP-USB2";
inline constexpr const char* kTextReady = "DLP-USB2 ready.";

// The synchronisation byte of the bring-up (usb/bridge_identity.h).
inline constexpr uint8_t kSyncByte = usb::kSyncByte;

// Frame builders, shared with the tests and the benchmarks. `frame` must hold at least
// kMaxFrameBytes; the returned count is byteCount + 11.
inline constexpr std::size_t kMaxFrameBytes = 15;
inline constexpr std::size_t kMaxAnswerBytes = 6;
std::size_t BuildReadFrame(uint8_t registerNumber, uint16_t byteCount,
                           std::span<uint8_t, kMaxFrameBytes> frame);
std::size_t BuildWriteFrame(uint8_t registerNumber, uint16_t byteCount, uint32_t value,
                            std::span<uint8_t, kMaxFrameBytes> frame);

// Reads sent together in one exchange: their frames and answers stay far below what the
// bridge buffers in either direction.
inline constexpr std::size_t kMaxBatchReads = 16;

// The fences that end an exchange of reads, one after the other exchange by exchange: bytes
// that are no command of the engine on the 2232D or the 2232H, so each comes back as
// mpsse::BAD_COMMAND and itself after every answer of the exchange. Four of them, so that an
// answer up to three exchanges late cannot pass for the fence of the one waiting for it; none
// is the synchronisation byte, which the resynchronisation's check uses.
inline constexpr std::array<uint8_t, 4> kFenceBytes{0xAB, 0xAC, 0xAD, 0xAE};
static_assert(std::find(kFenceBytes.begin(), kFenceBytes.end(), kSyncByte) == kFenceBytes.end());
static_assert(std::find(kFenceBytes.begin(), kFenceBytes.end(), mpsse::BAD_COMMAND) ==
              kFenceBytes.end());
// A fence's answer: two bytes.
inline constexpr std::size_t kFenceAnswerBytes = 2;

// The lines and the clock the set-up sequence gives the engine before the first frame.
// Low byte: every line high, SK, DO and CS outputs (the clock, data out and chip select idle
// high, the chip deselected), DI and GPIOL0 to GPIOL3 inputs.
inline constexpr uint8_t kSetupLowValue = 0xFF;
inline constexpr uint8_t kSetupLowDirections = mpsse::LINE_SK | mpsse::LINE_DO | mpsse::LINE_CS;
// High byte: GPIOH0 to GPIOH3 driven high, GPIOH4 to GPIOH7 inputs.
inline constexpr uint8_t kGpioH0To3 = 0x0F;
inline constexpr uint8_t kSetupHighValue = kGpioH0To3;
inline constexpr uint8_t kSetupHighDirections = kGpioH0To3;
// SK = base clock / ((1 + divisor) * 2): 1.5 MHz.
inline constexpr uint32_t kSpiClockHz = 1'500'000;
inline constexpr uint16_t kClockDivisor =
    static_cast<uint16_t>(mpsse::kBaseClockHz / (2 * kSpiClockHz) - 1);
static_assert(mpsse::kBaseClockHz / ((1 + kClockDivisor) * 2) == kSpiClockHz);

// Written in one piece after a good synchronisation check: each command with its arguments.
// clang-format off
inline constexpr std::array<uint8_t, 10> kSetupSequence{
    mpsse::SET_BITS_LOW,      kSetupLowValue,  kSetupLowDirections,
    mpsse::SET_BITS_HIGH,     kSetupHighValue, kSetupHighDirections,
    mpsse::SET_CLOCK_DIVISOR, static_cast<uint8_t>(kClockDivisor & 0xFF),
                              static_cast<uint8_t>(kClockDivisor >> 8),
    mpsse::LOOPBACK_OFF,
};
// clang-format on

// What the resynchronisation writes once the bit-mode reset has dropped whatever the engine
// held: the set-up sequence (its first command drives chip select high), the synchronisation
// byte and send-immediate, so the check's answer comes without waiting for the latency timer.
inline constexpr std::array<uint8_t, kSetupSequence.size() + 2> kResyncSequence = [] {
    std::array<uint8_t, kSetupSequence.size() + 2> bytes{};
    std::copy(kSetupSequence.begin(), kSetupSequence.end(), bytes.begin());
    bytes[kSetupSequence.size()] = kSyncByte;
    bytes[kSetupSequence.size() + 1] = mpsse::SEND_IMMEDIATE;
    return bytes;
}();

// How often a bring-up with a cancel flag looks at it while it waits.
inline constexpr std::chrono::milliseconds kBringUpSlice{2};

class BridgeLink final : public RegisterAccess {
  public:
    // Both must outlive the link. The clock provides the settle pause of the bring-up.
    BridgeLink(usb::DeviceLibrary& library, usb::Clock& clock);
    ~BridgeLink() override;
    BridgeLink(const BridgeLink&) = delete;
    BridgeLink& operator=(const BridgeLink&) = delete;

    // Opens, synchronises and configures the channel, after closing one still open. Returns
    // true when ready. A set-up sequence that did not go out whole is a failed bring-up
    // (kTextNotResponding, the channel closed).
    bool OpenBridge(std::string& statusText);
    // Closes the channel if one is open and clears the ready flag; safe to call any number of
    // times.
    void CloseBridge();

    // The flag a bring-up gives up on (null: none; it must outlive its use here). While a
    // flag is given, the bring-up's waits (the settle pause, the synchronisation read) go in
    // slices of kBringUpSlice that look at it, and the synchronisation read's time-out is
    // one slice (the bring-up repeats slice reads up to the 3 s one read of it may take).
    // Once the flag is set, OpenBridge ends at once with kTextNotResponding: it opens nothing
    // more, closes a channel it opened, and writes nothing further to the bridge (the
    // synchronisation byte may have gone).
    void SetCancelFlag(const std::atomic<bool>* flag) { cancel_ = flag; }

    // Every exchange (a single read, a single write or command, a batch) keeps one rule: when
    // the one before it did not end clean (a write cut or failed, an answer short or failed or
    // timed out, a fence missing or out of place), it first resynchronises the engine (see
    // Resynchronise), and fails with ERR_READ or ERR_WRITE, sending no frame, when that fails;
    // the next exchange then tries again. A clean run adds nothing to the wire.
    //
    // A single read is an exchange of one read, as in ReadRegisters: its answer is proven by
    // the fence after it. It succeeds only with the whole answer and the fence's in its place.
    int32_t ReadRegister(uint8_t registerNumber, uint16_t byteCount, uint32_t& value) override;
    // Succeeds only when the whole frame went out.
    int32_t WriteRegister(uint8_t registerNumber, uint16_t byteCount, uint32_t value) override;
    // Sends the read frames of up to kMaxBatchReads reads in one write, ended by a fence and
    // send-immediate, and reads all their answers and the fence's in one read; longer batches
    // take several such exchanges. The receive buffer is purged first unless the link's last
    // exchange was a clean one of reads. A whole answer counts only with the fence's answer in
    // its place; otherwise every read of the exchange fails. A cut answer fails the reads it
    // cut: those before it are this exchange's, since it began with the engine in step.
    void ReadRegisters(std::span<RegisterRead> reads) override;

    int16_t bridgeReady() const { return bridgeReady_; }
    bool isOpen() const { return BridgeHandle != nullptr; }
    // The device layer said the bridge has left the bus (usb::Status::DeviceGone) since the
    // link last opened a channel. Kept through CloseBridge; cleared when OpenBridge starts.
    bool bridgeGone() const { return bridgeGone_; }

  private:
    // Records a gone bridge from any channel call's status, and passes the status on.
    usb::Status Note(usb::Status status);
    bool Cancelled() const;
    // Ends a cancelled bring-up: no further write, the channel closed.
    bool Abandon(std::string& statusText);
    // The settle pause; false when cancelled during it.
    bool SettlePause();
    // One read of the synchronisation answer, in slices of kBringUpSlice up to the 3 s one
    // read of it may take. Returns the bytes received.
    uint32_t SlicedSyncRead(std::span<uint8_t> answer);
    // Brings the engine back into step by control requests, never by bytes sent into it: a
    // half-received command would take such bytes as its length or data. Purges both buffers;
    // bit mode reset, then MPSSE again, which drops a half-received command without clocking
    // a byte and releases chip select; kResyncSequence; only the exact synchronisation answer,
    // in two reads at most as at bring-up. The exchange's own receive purge follows. Returns
    // false, the link still out of step, when any of it fails.
    bool Resynchronise();
    // Called first by every exchange: resynchronises when the last exchange did not end clean.
    bool InStep() { return inStep_ || Resynchronise(); }

    usb::DeviceLibrary& library_;
    usb::Clock& clock_;
    std::unique_ptr<usb::Channel> BridgeHandle;  // null whenever no channel is open
    int16_t bridgeReady_ = 0;
    const std::atomic<bool>* cancel_ = nullptr;
    bool bridgeGone_ = false;
    // The last exchange was one of reads that took every byte it was owed, behind a fence in
    // its place, so nothing of it waits in the receive buffer: the next batch need not purge.
    bool clean_ = false;
    // The engine is where the link left it: no exchange since the bring-up or the last
    // resynchronisation failed to end clean. The next exchange resynchronises first when not.
    bool inStep_ = false;
    std::size_t nextFence_ = 0;  // index into kFenceBytes
};

}  // namespace vmx
