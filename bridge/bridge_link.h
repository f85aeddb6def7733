#pragma once
// The bridge link: brings the USB bridge's MPSSE channel up, turns register accesses into
// serial-engine frames, and closes the channel.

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

// The fences that end a batch, one after the other batch by batch: bytes that are no command
// of the engine on the 2232D or the 2232H, so each comes back as mpsse::BAD_COMMAND and
// itself after every answer of the batch. The first batch after a bring-up takes the one the
// synchronisation answer did not end in.
inline constexpr std::array<uint8_t, 2> kFenceBytes{0xAB, 0xAA};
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
    // true when ready.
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

    // A read succeeds only when the whole answer (byteCount + 2 bytes) came, a write only when
    // the whole frame went out.
    int32_t ReadRegister(uint8_t registerNumber, uint16_t byteCount, uint32_t& value) override;
    int32_t WriteRegister(uint8_t registerNumber, uint16_t byteCount, uint32_t value) override;
    // Sends the read frames of up to kMaxBatchReads reads in one write, ended by a fence and
    // send-immediate, and reads all their answers and the fence's in one read; longer batches
    // take several such exchanges. The receive buffer is purged first only when the link's
    // last exchange did not end clean. A whole answer counts only with the fence's answer in
    // its place; otherwise every read of the batch fails. A cut answer fails the reads it cut.
    void ReadRegisters(std::span<RegisterRead> reads) override;

    int16_t bridgeReady() const { return bridgeReady_; }
    bool isOpen() const { return BridgeHandle != nullptr; }
    // The device layer said the bridge has left the bus (usb::Status::DeviceGone) since the
    // link last opened a channel. Kept through CloseBridge; cleared when OpenBridge opens one.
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

    usb::DeviceLibrary& library_;
    usb::Clock& clock_;
    std::unique_ptr<usb::Channel> BridgeHandle;  // null whenever no channel is open
    int16_t bridgeReady_ = 0;
    const std::atomic<bool>* cancel_ = nullptr;
    bool bridgeGone_ = false;
    // The last exchange took every byte it was owed, behind a fence in its place, so nothing
    // of it waits in the receive buffer: the next batch need not purge.
    bool clean_ = false;
    std::size_t nextFence_ = 0;  // index into kFenceBytes
    // The last exchange was cut (a frame half sent, an answer that did not all come): bytes of
    // it may still come after a purge, ahead of the next exchange's answers.
    bool answerMayBeLate_ = false;
};

}  // namespace vmx
