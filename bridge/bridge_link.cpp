#include "bridge/bridge_link.h"

#include <algorithm>
#include <chrono>

#include "usb/mpsse.h"

namespace vmx {
namespace {

// Low-byte line states that open and close every frame: all lines outputs but DI; chip
// select low while the frame runs, then chip select and GPIOL0 high.
constexpr uint8_t kLinesSelected = 0x00;
constexpr uint8_t kLinesDeselected = mpsse::LINE_CS | mpsse::LINE_GPIOL0;  // 0x18
constexpr uint8_t kLineDirections = 0xFF & ~mpsse::LINE_DI;                // 0xFB

constexpr uint8_t kSyncByte = 0xAA;  // no engine command: the engine must echo 0xFA 0xAA

constexpr uint32_t kSyncTimeoutMs = 3000;
constexpr uint32_t kFrameTimeoutMs = 300;
constexpr std::chrono::milliseconds kSettlePause{150};

bool ValidCount(uint16_t byteCount) {
    return byteCount >= 1 && byteCount <= 4;
}

// Common shape of both frames: select, clock command, register number and n data bytes with
// `clockOpcode`, deselect. Data bytes are left for the caller (zero for a read).
std::size_t BuildFrame(uint8_t clockOpcode, uint8_t chipCommand, uint8_t registerNumber,
                       uint16_t byteCount, std::span<uint8_t, kMaxFrameBytes> frame) {
    std::fill(frame.begin(), frame.end(), uint8_t{0});
    if (!ValidCount(byteCount)) return 0;
    const std::size_t n = byteCount;
    frame[0] = mpsse::SET_BITS_LOW;
    frame[1] = kLinesSelected;
    frame[2] = kLineDirections;
    frame[3] = clockOpcode;
    frame[4] = static_cast<uint8_t>(n + 1);  // bytes to clock minus one: command, number, data
    frame[5] = 0x00;
    frame[6] = chipCommand;
    frame[7] = registerNumber;
    frame[8 + n] = mpsse::SET_BITS_LOW;
    frame[9 + n] = kLinesDeselected;
    frame[10 + n] = kLineDirections;
    return n + 11;
}

char HexDigit(unsigned v) {
    return "0123456789ABCDEF"[v & 0xF];
}

}  // namespace

std::size_t BuildReadFrame(uint8_t registerNumber, uint16_t byteCount,
                           std::span<uint8_t, kMaxFrameBytes> frame) {
    return BuildFrame(mpsse::CLOCK_BYTES_OUT_IN, kChipRead, registerNumber, byteCount, frame);
}

std::size_t BuildWriteFrame(uint8_t registerNumber, uint16_t byteCount, uint32_t value,
                            std::span<uint8_t, kMaxFrameBytes> frame) {
    const std::size_t size =
        BuildFrame(mpsse::CLOCK_BYTES_OUT, kChipWrite, registerNumber, byteCount, frame);
    for (std::size_t i = 0; size != 0 && i < byteCount; ++i) {
        const unsigned shift = 8u * static_cast<unsigned>(byteCount - 1 - i);
        frame[8 + i] = static_cast<uint8_t>(value >> shift);  // most significant byte first
    }
    return size;
}

BridgeLink::BridgeLink(usb::DeviceLibrary& library, usb::Clock& clock)
    : library_(library), clock_(clock) {}

BridgeLink::~BridgeLink() {
    CloseBridge();
}

bool BridgeLink::OpenBridge(std::string& statusText) {
    // A channel still open from an earlier bring-up is closed through the device layer first:
    // dropping the handle would skip its close, and a failed open would leave it behind a
    // ready flag of 0.
    CloseBridge();
    std::unique_ptr<usb::Channel> channel;
    if (library_.Open(kBridgeDescription, usb::kOpenByDescription, channel) != usb::Status::Ok ||
        channel == nullptr) {
        statusText = kTextNotResponding;
        bridgeReady_ = 0;
        return false;
    }
    BridgeHandle = std::move(channel);

    BridgeHandle->Reset();
    BridgeHandle->Purge(usb::kPurgeRx);
    BridgeHandle->Reset();
    BridgeHandle->SetBitMode(0x00, usb::kBitModeMpsse);
    BridgeHandle->SetTimeouts(kSyncTimeoutMs, kSyncTimeoutMs);
    clock_.SleepFor(kSettlePause);

    // Synchronisation check: a byte that is no command must come back as 0xFA and itself.
    const uint8_t sync[1] = {kSyncByte};
    uint32_t written = 0;
    BridgeHandle->Write(sync, written);
    uint8_t answer[2] = {0x00, 0x00};
    uint32_t received = 0;
    BridgeHandle->Read(answer, received);
    if (received == 0) {
        received = 0;
        BridgeHandle->Read(answer, received);
    }
    if (answer[0] != mpsse::BAD_COMMAND || answer[1] != kSyncByte) {
        statusText = kTextNoResponse;
        statusText += " (0x";
        statusText += HexDigit(answer[0] >> 4);
        statusText += HexDigit(answer[0]);
        statusText += ')';
        bridgeReady_ = 0;
        CloseBridge();
        return false;
    }

    written = 0;
    BridgeHandle->Write(kSetupSequence, written);
    statusText = kTextReady;
    bridgeReady_ = 1;
    BridgeHandle->SetTimeouts(kFrameTimeoutMs, kFrameTimeoutMs);
    return true;
}

void BridgeLink::CloseBridge() {
    // The ready flag follows the handle: no channel, no ready bridge.
    bridgeReady_ = 0;
    if (BridgeHandle != nullptr) {
        BridgeHandle->Close();
        BridgeHandle.reset();
    }
}

int32_t BridgeLink::ReadRegister(uint8_t registerNumber, uint16_t byteCount, uint32_t& value) {
    if (BridgeHandle == nullptr || !ValidCount(byteCount)) return ERR_READ;

    BridgeHandle->Purge(usb::kPurgeRx);
    std::array<uint8_t, kMaxFrameBytes> frame{};
    const std::size_t size = BuildReadFrame(registerNumber, byteCount, frame);
    uint32_t written = 0;
    BridgeHandle->Write(std::span<const uint8_t>(frame.data(), size), written);

    std::array<uint8_t, kMaxAnswerBytes> answer{};
    uint32_t received = 0;
    const std::size_t wanted = byteCount + 2u;
    BridgeHandle->Read(std::span<uint8_t>(answer.data(), wanted), received);
    // A short answer holds no trustworthy value: its missing bytes would read as zeros.
    if (received < wanted) return ERR_READ;

    // Answer bytes 0 and 1 arrive while the command and the register number go out.
    uint32_t assembled = 0;
    for (std::size_t i = 0; i < byteCount; ++i) assembled = (assembled << 8) | answer[2 + i];
    value = assembled;
    return RESULT_OK;
}

int32_t BridgeLink::WriteRegister(uint8_t registerNumber, uint16_t byteCount, uint32_t value) {
    if (BridgeHandle == nullptr || !ValidCount(byteCount)) return ERR_WRITE;

    BridgeHandle->Purge(usb::kPurgeRx);
    std::array<uint8_t, kMaxFrameBytes> frame{};
    const std::size_t size = BuildWriteFrame(registerNumber, byteCount, value, frame);
    uint32_t written = 0;
    BridgeHandle->Write(std::span<const uint8_t>(frame.data(), size), written);
    // Part of a frame leaves the engine inside a half-sent command: that is no write.
    return written < size ? ERR_WRITE : RESULT_OK;
}

void BridgeLink::ReadRegisters(std::span<RegisterRead> reads) {
    while (reads.size() > kMaxBatchReads) {
        ReadRegisters(reads.first(kMaxBatchReads));
        reads = reads.subspan(kMaxBatchReads);
    }
    for (RegisterRead& read : reads) read.result = ERR_READ;
    if (BridgeHandle == nullptr || reads.empty()) return;

    // The frames one after the other, as each read would send it alone, then send-immediate
    // so the bridge hands the answers over at once instead of at its latency timer.
    std::array<uint8_t, kMaxBatchReads * kMaxFrameBytes + 1> out{};
    std::array<std::size_t, kMaxBatchReads> frameEnd{};  // where each read's frame ends in `out`
    std::size_t outSize = 0;
    std::size_t answerSize = 0;
    for (std::size_t i = 0; i < reads.size(); ++i) {
        std::array<uint8_t, kMaxFrameBytes> frame{};
        const std::size_t size = BuildReadFrame(reads[i].registerNumber, reads[i].byteCount, frame);
        std::copy_n(frame.begin(), size, out.begin() + static_cast<std::ptrdiff_t>(outSize));
        outSize += size;
        if (size != 0) answerSize += reads[i].byteCount + 2u;
        frameEnd[i] = outSize;
    }
    if (answerSize == 0) return;  // no read had a width the link can send
    out[outSize++] = mpsse::SEND_IMMEDIATE;

    BridgeHandle->Purge(usb::kPurgeRx);
    uint32_t written = 0;
    BridgeHandle->Write(std::span<const uint8_t>(out.data(), outSize), written);
    // Only frames that went out whole can be answered; wait for no more than theirs.
    std::size_t expected = 0;
    for (std::size_t i = 0; i < reads.size(); ++i) {
        if (frameEnd[i] > written) break;
        if (ValidCount(reads[i].byteCount)) expected += reads[i].byteCount + 2u;
    }
    if (expected == 0) return;

    std::array<uint8_t, kMaxBatchReads * kMaxAnswerBytes> answer{};
    uint32_t received = 0;
    BridgeHandle->Read(std::span<uint8_t>(answer.data(), expected), received);

    // Answers arrive in frame order; each read takes its n + 2 bytes if all of them came.
    std::size_t offset = 0;
    for (RegisterRead& read : reads) {
        if (!ValidCount(read.byteCount)) continue;
        const std::size_t size = read.byteCount + 2u;
        if (offset + size > received) break;
        uint32_t assembled = 0;
        for (std::size_t i = 0; i < read.byteCount; ++i) {
            assembled = (assembled << 8) | answer[offset + 2 + i];
        }
        read.value = assembled;
        read.result = RESULT_OK;
        offset += size;
    }
}

}  // namespace vmx
