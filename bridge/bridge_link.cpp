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

constexpr uint32_t kSyncTimeoutMs = 3000;
constexpr uint32_t kFrameTimeoutMs = 300;
constexpr std::chrono::milliseconds kSettlePause{150};
constexpr std::chrono::nanoseconds kSyncReadTime = std::chrono::milliseconds(kSyncTimeoutMs);
constexpr uint32_t kSliceMs = static_cast<uint32_t>(kBringUpSlice.count());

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

bool IsSyncAnswer(const uint8_t (&answer)[2]) {
    return answer[0] == mpsse::BAD_COMMAND && answer[1] == kSyncByte;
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

usb::Status BridgeLink::Note(usb::Status status) {
    if (status == usb::Status::DeviceGone) bridgeGone_ = true;
    return status;
}

bool BridgeLink::Cancelled() const {
    return cancel_ != nullptr && cancel_->load();
}

bool BridgeLink::Abandon(std::string& statusText) {
    // No engine answered anything the link could show: the text of a bridge that could not
    // be used at all, not one that claims an answer.
    statusText = kTextNotResponding;
    CloseBridge();
    return false;
}

bool BridgeLink::SettlePause() {
    if (cancel_ == nullptr) {
        clock_.SleepFor(kSettlePause);
        return true;
    }
    const auto deadline = clock_.Now() + kSettlePause;
    // Each pass sleeps a slice or the rest of the pause, so the count bounds the loop even on
    // a clock that does not move.
    const int64_t slices = kSettlePause / kBringUpSlice + 1;
    for (int64_t i = 0; i < slices; ++i) {
        if (Cancelled()) return false;
        const auto left = deadline - clock_.Now();
        if (left <= std::chrono::nanoseconds::zero()) break;
        clock_.SleepFor(std::min<std::chrono::nanoseconds>(left, kBringUpSlice));
    }
    return !Cancelled();
}

uint32_t BridgeLink::SlicedSyncRead(std::span<uint8_t> answer) {
    // The channel's read time-out is one slice here: read slice after slice until the answer
    // is whole or the 3 s of one read have passed, and look at the flag in between.
    const auto deadline = clock_.Now() + kSyncReadTime;
    // A slice read that brings nothing waits its slice (or is topped up to one below), and one
    // that brings bytes fills the answer, so the count bounds the loop on any clock.
    const int64_t polls = kSyncReadTime / kBringUpSlice + static_cast<int64_t>(answer.size()) + 1;
    uint32_t got = 0;
    for (int64_t i = 0; i < polls && got < answer.size(); ++i) {
        if (Cancelled()) break;
        const auto before = clock_.Now();
        uint32_t received = 0;
        const usb::Status status = Note(BridgeHandle->Read(answer.subspan(got), received));
        got += std::min<uint32_t>(received, static_cast<uint32_t>(answer.size()) - got);
        const auto now = clock_.Now();
        const auto waited = now - before;
        // A channel that is gone, or that fails without waiting at all, will bring nothing in
        // the next slice either: this read is over, as one read of 3 s would be.
        if (status == usb::Status::DeviceGone || status == usb::Status::InvalidHandle) break;
        if (status != usb::Status::Ok && received == 0 && waited < kBringUpSlice) break;
        if (got == answer.size() || now >= deadline) break;
        if (received == 0 && waited < kBringUpSlice) {
            clock_.SleepFor(
                std::min<std::chrono::nanoseconds>(kBringUpSlice - waited, deadline - now));
        }
    }
    return got;
}

bool BridgeLink::OpenBridge(std::string& statusText) {
    // A channel still open from an earlier bring-up is closed through the device layer first:
    // dropping the handle would skip its close, and a failed open would leave it behind a
    // ready flag of 0.
    // From here on the flag tells of this bring-up alone: a part that leaves during it.
    bridgeGone_ = false;
    CloseBridge();
    nextFence_ = 0;
    if (Cancelled()) return Abandon(statusText);
    std::unique_ptr<usb::Channel> channel;
    if (Note(library_.Open(kBridgeDescription, usb::kOpenByDescription, channel)) !=
            usb::Status::Ok ||
        channel == nullptr) {
        statusText = kTextNotResponding;
        bridgeReady_ = 0;
        return false;
    }
    BridgeHandle = std::move(channel);
    bridgeGone_ = false;  // a channel of the bridge is open again

    const bool sliced = cancel_ != nullptr;
    Note(BridgeHandle->Reset());
    Note(BridgeHandle->Purge(usb::kPurgeRx));
    Note(BridgeHandle->Reset());
    Note(BridgeHandle->SetBitMode(0x00, usb::kBitModeMpsse));
    Note(BridgeHandle->SetTimeouts(sliced ? kSliceMs : kSyncTimeoutMs, kSyncTimeoutMs));
    if (!SettlePause()) return Abandon(statusText);

    // Synchronisation check: a byte that is no command must come back as 0xFA and itself.
    const uint8_t sync[1] = {kSyncByte};
    uint32_t written = 0;
    Note(BridgeHandle->Write(sync, written));
    uint8_t answer[2] = {0x00, 0x00};
    uint32_t received = 0;
    const auto readAnswer = [&] {
        received = 0;
        if (sliced) {
            received = SlicedSyncRead(answer);
        } else {
            Note(BridgeHandle->Read(answer, received));
        }
    };
    readAnswer();
    if (received == 0 && !Cancelled()) readAnswer();
    if (Cancelled()) return Abandon(statusText);
    if (!IsSyncAnswer(answer)) {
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
    Note(BridgeHandle->Write(kSetupSequence, written));
    // An engine whose lines and clock were never set would clock frames on the wrong lines or
    // at the wrong rate: no bridge to use.
    if (written != kSetupSequence.size()) {
        statusText = kTextNotResponding;
        CloseBridge();
        return false;
    }
    statusText = kTextReady;
    bridgeReady_ = 1;
    Note(BridgeHandle->SetTimeouts(kFrameTimeoutMs, kFrameTimeoutMs));
    // The bring-up leaves the engine in step: its first exchange sends no reset.
    inStep_ = true;
    return true;
}

bool BridgeLink::Resynchronise() {
    // Each step is a control request but the one write; the first failure ends it, and the
    // link stays out of step for the next exchange to try again.
    const auto ok = [this](usb::Status status) { return Note(status) == usb::Status::Ok; };
    if (!ok(BridgeHandle->Purge(usb::kPurgeRx | usb::kPurgeTx))) return false;
    if (!ok(BridgeHandle->SetBitMode(0x00, usb::kBitModeReset))) return false;
    if (!ok(BridgeHandle->SetBitMode(0x00, usb::kBitModeMpsse))) return false;
    uint32_t written = 0;
    if (!ok(BridgeHandle->Write(kResyncSequence, written)) || written != kResyncSequence.size()) {
        return false;
    }
    // Every byte the engine answered before the synchronisation byte would come before its
    // answer: two bytes that are exactly that answer prove that nothing else is under way.
    uint8_t answer[2] = {0x00, 0x00};
    uint32_t received = 0;
    if (!ok(BridgeHandle->Read(answer, received))) return false;
    if (received == 0 && !ok(BridgeHandle->Read(answer, received))) return false;
    if (received != 2 || !IsSyncAnswer(answer)) return false;
    clean_ = false;  // the exchange purges the receive buffer before its frames
    inStep_ = true;
    return true;
}

void BridgeLink::CloseBridge() {
    // The ready flag follows the handle: no channel, no ready bridge.
    bridgeReady_ = 0;
    clean_ = false;
    if (BridgeHandle != nullptr) {
        Note(BridgeHandle->Close());
        BridgeHandle.reset();
    }
}

int32_t BridgeLink::ReadRegister(uint8_t registerNumber, uint16_t byteCount, uint32_t& value) {
    // An exchange of one read: the fence after its answer proves that no stale byte stands in
    // its place, for one fence byte and send-immediate more on the wire.
    RegisterRead read{.registerNumber = registerNumber, .byteCount = byteCount};
    ReadRegisters(std::span<RegisterRead>(&read, 1));
    if (read.result == RESULT_OK) value = read.value;
    return read.result;
}

int32_t BridgeLink::WriteRegister(uint8_t registerNumber, uint16_t byteCount, uint32_t value) {
    if (BridgeHandle == nullptr || !ValidCount(byteCount)) return ERR_WRITE;
    if (!InStep()) return ERR_WRITE;

    clean_ = false;
    Note(BridgeHandle->Purge(usb::kPurgeRx));
    std::array<uint8_t, kMaxFrameBytes> frame{};
    const std::size_t size = BuildWriteFrame(registerNumber, byteCount, value, frame);
    uint32_t written = 0;
    const usb::Status status =
        Note(BridgeHandle->Write(std::span<const uint8_t>(frame.data(), size), written));
    // Part of a frame leaves the engine inside a half-received command, and a failed write
    // may have sent part of one whatever its count says: the next exchange resynchronises.
    inStep_ = status == usb::Status::Ok && written == size;
    return written == size ? RESULT_OK : ERR_WRITE;
}

void BridgeLink::ReadRegisters(std::span<RegisterRead> reads) {
    while (reads.size() > kMaxBatchReads) {
        ReadRegisters(reads.first(kMaxBatchReads));
        reads = reads.subspan(kMaxBatchReads);
    }
    for (RegisterRead& read : reads) read.result = ERR_READ;
    if (BridgeHandle == nullptr || reads.empty()) return;

    // The frames one after the other, as each read would send it alone, then the fence and
    // send-immediate. The fence follows the last frame, so its answer comes after every
    // answer of the batch, and goes before send-immediate, so the bridge hands the answers
    // and the fence's over together at once instead of the fence's at its latency timer.
    std::array<uint8_t, kMaxBatchReads * kMaxFrameBytes + 2> out{};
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
    if (!InStep()) return;
    const uint8_t fence = kFenceBytes[nextFence_];
    // The next exchange takes the next byte, so a late answer of this one cannot pass as its.
    nextFence_ = (nextFence_ + 1) % kFenceBytes.size();
    out[outSize++] = fence;
    const std::size_t fenceEnd = outSize;
    out[outSize++] = mpsse::SEND_IMMEDIATE;

    // Skipped after a clean exchange: nothing of it waits in the buffer, and were anything
    // there after all, this batch's fence would not be in its place.
    const bool purged = !clean_;
    if (purged) Note(BridgeHandle->Purge(usb::kPurgeRx));
    clean_ = false;  // until this exchange proves itself
    inStep_ = false;
    uint32_t written = 0;
    const usb::Status writeStatus =
        Note(BridgeHandle->Write(std::span<const uint8_t>(out.data(), outSize), written));
    // Only frames that went out whole can be answered; wait for no more than theirs, and the
    // fence's answer when the fence went out.
    std::size_t answered = 0;
    for (std::size_t i = 0; i < reads.size(); ++i) {
        if (frameEnd[i] > written) break;
        if (ValidCount(reads[i].byteCount)) answered += reads[i].byteCount + 2u;
    }
    const bool fenceSent = written >= fenceEnd;
    const std::size_t expected = answered + (fenceSent ? kFenceAnswerBytes : 0);
    if (expected == 0) return;

    std::array<uint8_t, kMaxBatchReads * kMaxAnswerBytes + kFenceAnswerBytes> answer{};
    uint32_t received = 0;
    const usb::Status readStatus =
        Note(BridgeHandle->Read(std::span<uint8_t>(answer.data(), expected), received));
    const std::size_t came = std::min<std::size_t>(received, expected);

    // The fence's answer, as far as it came, must stand right after the batch's answers. In
    // its place it proves that no byte was lost, doubled or slipped in before it; anywhere
    // else the answers are not where they belong, and none of them is taken.
    if (fenceSent && came > answered) {
        if (answer[answered] != mpsse::BAD_COMMAND) return;
        if (came == expected && answer[answered + 1] != fence) return;
    }
    // Without the whole fence answer only the purge proves where the bytes belong: the engine
    // was in step, so after it the first bytes are this exchange's. Without it a byte that
    // slipped in after a clean exchange could stand in front of them.
    const bool fenced = fenceSent && came == expected;
    if (!fenced && !purged) return;
    // Answers arrive in frame order; each read takes its n + 2 bytes if all of them came. A
    // cut answer (a time-out, a part gone) loses its end, not its start: the reads before the
    // cut keep their values.
    std::size_t offset = 0;
    for (RegisterRead& read : reads) {
        if (!ValidCount(read.byteCount)) continue;
        const std::size_t size = read.byteCount + 2u;
        if (offset + size > came) break;
        uint32_t assembled = 0;
        for (std::size_t i = 0; i < read.byteCount; ++i) {
            assembled = (assembled << 8) | answer[offset + 2 + i];
        }
        read.value = assembled;
        read.result = RESULT_OK;
        offset += size;
    }
    clean_ = fenced && writeStatus == usb::Status::Ok && readStatus == usb::Status::Ok &&
             written == outSize;
    inStep_ = clean_;
}

}  // namespace vmx
