#pragma once
// The bridge link: brings the USB bridge's MPSSE channel up, turns register accesses into
// serial-engine frames, and closes the channel.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "chip/register_access.h"
#include "usb/clock.h"
#include "usb/device.h"

namespace vmx {

inline constexpr const char* kBridgeDescription = "Dual RS232 A";
inline constexpr const char* kTextNotResponding = "USB1 not responding";
inline constexpr const char* kTextNoResponse = "No response from DLP-USB2";
inline constexpr const char* kTextReady = "DLP-USB2 ready.";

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

// The ten bytes that set the engine's lines and clock after a good synchronisation check.
inline constexpr std::array<uint8_t, 10> kSetupSequence{0x80, 0xFF, 0x0B, 0x82, 0x0F,
                                                        0x0F, 0x86, 0x03, 0x00, 0x85};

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

    // A read succeeds only when the whole answer (byteCount + 2 bytes) came, a write only when
    // the whole frame went out.
    int32_t ReadRegister(uint8_t registerNumber, uint16_t byteCount, uint32_t& value) override;
    int32_t WriteRegister(uint8_t registerNumber, uint16_t byteCount, uint32_t value) override;
    // Sends the read frames of up to kMaxBatchReads reads in one write after one purge, ended
    // by send-immediate, and reads all their answers in one read; longer batches take several
    // such exchanges. A read whose answer did not come whole fails on its own.
    void ReadRegisters(std::span<RegisterRead> reads) override;

    int16_t bridgeReady() const { return bridgeReady_; }
    bool isOpen() const { return BridgeHandle != nullptr; }
    // Whether a channel call found the device gone from the bus since the last bring-up.
    bool bridgeGone() const { return gone_; }
    // A flag the bring-up's waits look at: once set, the bring-up ends. Null: none.
    void SetCancelFlag(const std::atomic<bool>* flag) { cancel_ = flag; }

  private:
    usb::DeviceLibrary& library_;
    usb::Clock& clock_;
    std::unique_ptr<usb::Channel> BridgeHandle;  // null whenever no channel is open
    int16_t bridgeReady_ = 0;
    bool gone_ = false;
    const std::atomic<bool>* cancel_ = nullptr;
};

}  // namespace vmx
