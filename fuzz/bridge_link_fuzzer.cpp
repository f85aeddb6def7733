// The bridge link over a device that answers anything: the input decides every status,
// every transfer count and every byte the device hands back, and is also the script of
// bring-ups, register reads and writes, commands, batches, closes and cancels the link runs.
// Besides the sanitizers' findings, a failure is any use of a closed channel, a frame that is
// not the one the frame builders make, a result code outside the link's two, a failed read
// that changed the caller's value, a batch read taken from an answer whose fence was not in
// its place, a batch that skipped its purge after anything but a clean batch, a gone status
// the link did not record, or a cancelled bring-up that wrote on.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bridge/bridge_link.h"
#include "chip/register_map.h"
#include "fuzz/fuzz_input.h"
#include "usb/clock.h"
#include "usb/device.h"
#include "usb/mpsse.h"

namespace {

using vmx::fuzz::Fail;
using vmx::fuzz::FuzzInput;
using vmx::usb::Status;

// Rules the link keeps: a read or a write counts only when the whole answer or frame went
// through, a second bring-up closes the open channel through the device first, and
// bridgeReady() agrees with isOpen() after every operation.

// Any status, including values beyond the named ones; 0 (Ok) past the end of the input.
Status AnyStatus(FuzzInput& input) {
    return static_cast<Status>(input.U8() % 8);
}

// What the channel last did, for the checks after each link operation.
struct ChannelLog {
    int open = 0;         // channels alive and not closed
    int droppedOpen = 0;  // channels destroyed without Close
    bool usedAfterClose = false;
    // Of the latest link operation only.
    bool wrote = false;
    bool read = false;
    std::vector<uint8_t> lastWrite;
    uint32_t lastWritten = 0;
    std::size_t lastReadSize = 0;
    uint32_t lastReceived = 0;
    std::size_t lastFilled = 0;  // bytes the device really put into the read buffer
    std::vector<uint8_t> lastReadBytes;
    std::vector<char> ops;  // the latest operation's device calls: P purge, W write, R read...
    int calls = 0;
    int opens = 0;  // Open calls on the device
    // A call reported DeviceGone since the link's last bring-up began (or it handed out a
    // channel).
    bool goneSinceOpen = false;
    // The cancel flag the link was given, and the call count at which the channel sets it.
    std::atomic<bool> cancel{false};
    int cancelAtCall = -1;
    int cancelledAtCall = -1;  // when it was set by the channel, in `calls`
    int writesAfterCancel = 0;

    void BeginOperation() {
        wrote = false;
        read = false;
        lastWrite.clear();
        ops.clear();
    }
};

class AnyChannel final : public vmx::usb::Channel {
  public:
    AnyChannel(FuzzInput& input, ChannelLog& log) : input_(input), log_(log) { ++log_.open; }
    ~AnyChannel() override {
        if (!closed_) {
            --log_.open;
            ++log_.droppedOpen;
        }
    }

    Status Reset() override { return Call('S'); }
    Status Purge(uint32_t) override { return Call('P'); }
    Status SetBitMode(uint8_t, uint8_t) override { return Call('B'); }
    Status SetTimeouts(uint32_t, uint32_t) override { return Call('T'); }

    Status Write(std::span<const uint8_t> data, uint32_t& written) override {
        if (log_.cancelledAtCall >= 0) ++log_.writesAfterCancel;
        const Status status = Call('W');
        log_.wrote = true;
        log_.lastWrite.assign(data.begin(), data.end());
        // 0 (past the end): all of it; 1: any count at all, even more than was asked; else a
        // short count.
        const uint8_t tag = input_.U8();
        if (tag == 0) {
            written = static_cast<uint32_t>(data.size());
        } else if (tag == 1) {
            written = input_.U32();
        } else {
            written = static_cast<uint32_t>((tag - 2) % (data.size() + 1));
        }
        log_.lastWritten = written;
        return status;
    }

    Status Read(std::span<uint8_t> buffer, uint32_t& received) override {
        const Status status = Call('R');
        // 0: the whole buffer; 1: some bytes and any count; else that many bytes.
        const uint8_t tag = input_.U8();
        std::size_t fill = buffer.size();
        if (tag == 1) {
            fill = input_.U8() % (buffer.size() + 1);
            received = input_.U32();
        } else if (tag > 1) {
            fill = (tag - 2) % (buffer.size() + 1);
            received = static_cast<uint32_t>(fill);
        } else {
            received = static_cast<uint32_t>(fill);
        }
        const std::span<const uint8_t> bytes = input_.Bytes(fill);
        std::copy(bytes.begin(), bytes.end(), buffer.begin());
        std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(bytes.size()),
                  buffer.begin() + static_cast<std::ptrdiff_t>(fill), uint8_t{0});
        log_.read = true;
        log_.lastReadSize = buffer.size();
        log_.lastReceived = received;
        log_.lastFilled = fill;
        log_.lastReadBytes.assign(buffer.begin(),
                                  buffer.begin() + static_cast<std::ptrdiff_t>(fill));
        return status;
    }

    Status Close() override {
        const Status status = Call('C');
        if (!closed_) {
            closed_ = true;
            --log_.open;
        }
        return status;
    }

  private:
    Status Call(char op) {
        ++log_.calls;
        log_.ops.push_back(op);
        if (closed_) log_.usedAfterClose = true;
        if (log_.calls == log_.cancelAtCall) {
            log_.cancel.store(true);
            log_.cancelledAtCall = log_.calls;
        }
        const Status status = AnyStatus(input_);
        if (status == Status::DeviceGone) log_.goneSinceOpen = true;
        return status;
    }

    FuzzInput& input_;
    ChannelLog& log_;
    bool closed_ = false;
};

class AnyDevice final : public vmx::usb::DeviceLibrary {
  public:
    AnyDevice(FuzzInput& input, ChannelLog& log) : input_(input), log_(log) {}

    Status Open(std::string_view, uint32_t, std::unique_ptr<vmx::usb::Channel>& channel) override {
        ++log_.opens;
        const Status status = AnyStatus(input_);
        if (status == Status::DeviceGone) log_.goneSinceOpen = true;
        // A channel only on Ok, as the interface says, but now and then not even then.
        const bool give = status == Status::Ok && input_.U8() % 4 != 3;
        if (give) {
            channel = std::make_unique<AnyChannel>(input_, log_);
            log_.goneSinceOpen = false;
        }
        return status;
    }

  private:
    FuzzInput& input_;
    ChannelLog& log_;
};

uint16_t AnyByteCount(FuzzInput& input) {
    const uint8_t tag = input.U8();
    return tag < 0xF0 ? static_cast<uint16_t>(1 + tag % 4) : input.U16();
}

bool ValidCount(uint16_t byteCount) {
    return byteCount >= 1 && byteCount <= 4;
}

void CheckFrame(const ChannelLog& log, std::span<const uint8_t> want, const char* what) {
    if (log.lastWrite.size() != want.size() ||
        !std::equal(want.begin(), want.end(), log.lastWrite.begin())) {
        Fail("%s sent a frame of %zu bytes that is not the built frame of %zu bytes", what,
             log.lastWrite.size(), want.size());
    }
}

bool IsResyncWrite(const ChannelLog& log) {
    return std::equal(log.lastWrite.begin(), log.lastWrite.end(), vmx::kResyncSequence.begin(),
                      vmx::kResyncSequence.end());
}

void CheckAgreement(const vmx::BridgeLink& link, const ChannelLog& log) {
    if (log.usedAfterClose) Fail("the link used a channel after closing it");
    if (log.goneSinceOpen != link.bridgeGone()) {
        Fail("bridgeGone() is %d though the device %s DeviceGone since it last opened",
             link.bridgeGone(), log.goneSinceOpen ? "reported" : "never reported");
    }
    if (log.open > 1) Fail("the link holds %d open channels", log.open);
    if (log.droppedOpen != 0) Fail("the link dropped an open channel without closing it");
    if ((link.bridgeReady() != 0) != link.isOpen()) {
        Fail("bridgeReady() is %d while the channel is %s", link.bridgeReady(),
             link.isOpen() ? "open" : "closed");
    }
}

void RunWrite(vmx::BridgeLink& link, ChannelLog& log, FuzzInput& input, bool command) {
    const uint8_t number = command ? vmx::reg::COMMAND.number : input.U8();
    const uint16_t count = command ? uint16_t{vmx::reg::COMMAND.width} : AnyByteCount(input);
    const uint32_t value = command ? input.U8() : input.U32();
    const bool wasOpen = link.isOpen();
    const int callsBefore = log.calls;
    const int32_t result = command ? link.WriteCommand(static_cast<uint8_t>(value))
                                   : link.WriteRegister(number, count, value);

    if (result != vmx::RESULT_OK && result != vmx::ERR_WRITE) {
        Fail("WriteRegister returned %d", result);
    }
    if (!wasOpen || !ValidCount(count)) {
        if (result != vmx::ERR_WRITE || log.calls != callsBefore) {
            Fail("WriteRegister(count %u) on a %s link returned %d after %d device calls", count,
                 wasOpen ? "open" : "closed", result, log.calls - callsBefore);
        }
        return;
    }
    if (result == vmx::RESULT_OK && !log.wrote) Fail("WriteRegister succeeded without writing");
    std::array<uint8_t, vmx::kMaxFrameBytes> frame{};
    const std::size_t size = vmx::BuildWriteFrame(number, count, value, frame);
    // A failed write may have ended in the engine's reset, whose write is the last one.
    const bool resetWrite = log.wrote && result != vmx::RESULT_OK && IsResyncWrite(log);
    if (log.wrote && !resetWrite) {
        CheckFrame(log, std::span<const uint8_t>(frame.data(), size), "WriteRegister");
    }
    if (result == vmx::RESULT_OK && log.lastWritten < size) {
        Fail("WriteRegister succeeded with %u of %zu frame bytes written", log.lastWritten, size);
    }
}

// What the fuzzer remembers between exchanges of reads (batches and single reads): whether
// the last operation was one whose last exchange the link had to call clean, and the fence
// that exchange ended with.
struct BatchMemory {
    static constexpr int kNone = -1;     // no batch since the last bring-up
    static constexpr int kUnknown = -2;  // after a batch of several exchanges
    bool lastWasCleanBatch = false;      // or, after several exchanges, may have been
    int lastFence = kNone;  // else the index of the last exchange's fence in kFenceBytes
};

// A batch of reads in one exchange: each read has its own result, a failed one keeps its
// value, and the reads that succeed are those whose whole answers came, in frame order, with
// the fence's answer in its place when it came. Only a clean batch lets the next skip its
// purge, and the fences alternate.
void CheckExchange(ChannelLog& log, std::span<vmx::RegisterRead> reads,
                   const std::vector<uint32_t>& before, BatchMemory& memory, bool wasOpen,
                   int callsBefore, bool maySkipPurge);

void RunBatch(vmx::BridgeLink& link, ChannelLog& log, FuzzInput& input, BatchMemory& memory) {
    std::vector<vmx::RegisterRead> reads(input.U8() % 20);
    std::vector<uint32_t> before(reads.size());
    for (std::size_t i = 0; i < reads.size(); ++i) {
        reads[i].registerNumber = input.U8();
        reads[i].byteCount = AnyByteCount(input);
        reads[i].value = before[i] = input.U32();
    }
    const bool wasOpen = link.isOpen();
    const int callsBefore = log.calls;
    const bool maySkipPurge = memory.lastWasCleanBatch;
    link.ReadRegisters(reads);
    CheckExchange(log, reads, before, memory, wasOpen, callsBefore, maySkipPurge);
}

// The rules of an exchange of reads, checked after it ran.
void CheckExchange(ChannelLog& log, std::span<vmx::RegisterRead> reads,
                   const std::vector<uint32_t>& before, BatchMemory& memory, bool wasOpen,
                   int callsBefore, bool maySkipPurge) {
    memory.lastWasCleanBatch = false;
    if (!log.ops.empty() && log.ops.front() != 'P' && !maySkipPurge) {
        Fail("a batch skipped its purge after an exchange that did not end clean");
    }
    // Each run of up to kMaxBatchReads reads is one exchange of its own.
    std::size_t answered = 0;  // answer bytes of the last exchange's reads that succeeded
    std::size_t owed = 0;      // answer bytes of the last exchange's valid reads
    bool failedValid = false;  // a read of a valid width failed: no later one may succeed
    for (std::size_t i = 0; i < reads.size(); ++i) {
        if (i % vmx::kMaxBatchReads == 0) {
            answered = 0;
            owed = 0;
            failedValid = false;
        }
        const vmx::RegisterRead& r = reads[i];
        if (ValidCount(r.byteCount)) owed += r.byteCount + 2u;
        if (r.result != vmx::RESULT_OK && r.result != vmx::ERR_READ) {
            Fail("ReadRegisters gave read %zu the result %d", i, r.result);
        }
        if (r.result != vmx::RESULT_OK) {
            if (r.value != before[i]) Fail("a failed read %zu of a batch changed its value", i);
            if (ValidCount(r.byteCount)) failedValid = true;
            continue;
        }
        if (!wasOpen || !ValidCount(r.byteCount)) {
            Fail("read %zu of a batch succeeded on a %s link with %u bytes", i,
                 wasOpen ? "open" : "closed", r.byteCount);
        }
        if (failedValid) Fail("read %zu of a batch succeeded after an earlier one failed", i);
        answered += r.byteCount + 2u;
    }
    if (!wasOpen && log.calls != callsBefore) {
        Fail("ReadRegisters on a closed link called the device");
    }
    if (answered > 0 && (!log.read || log.lastReceived < answered)) {
        Fail("an exchange took %zu answer bytes from a read of %u", answered, log.lastReceived);
    }
    // Only a batch of one exchange is followed through; after a longer one anything goes.
    if (reads.size() > vmx::kMaxBatchReads) {
        memory.lastWasCleanBatch = true;
        memory.lastFence = BatchMemory::kUnknown;
        return;
    }
    if (!log.wrote || owed == 0) {
        memory.lastWasCleanBatch = maySkipPurge;  // no exchange: the link is as it was
        return;
    }

    // The last exchange's write: the frames, a fence byte, send-immediate.
    const std::vector<uint8_t>& out = log.lastWrite;
    if (out.size() < 2 || out.back() != vmx::mpsse::SEND_IMMEDIATE) {
        Fail("a batch's write does not end with send-immediate");
    }
    if (IsResyncWrite(log)) {
        // The engine's reset failed after its write: no frame went, every read failed.
        if (answered > 0) Fail("a batch took reads after a failed reset");
        return;
    }
    const uint8_t fence = out[out.size() - 2];
    const auto at = std::find(vmx::kFenceBytes.begin(), vmx::kFenceBytes.end(), fence);
    if (at == vmx::kFenceBytes.end()) Fail("a batch ended on 0x%02x, no fence byte", fence);
    const int index = static_cast<int>(at - vmx::kFenceBytes.begin());
    const int fences = static_cast<int>(vmx::kFenceBytes.size());
    if (memory.lastFence >= 0 && index != (memory.lastFence + 1) % fences) {
        Fail("a batch's fence 0x%02x does not follow the one before", fence);
    }
    if (memory.lastFence == BatchMemory::kNone && index != 0) {
        Fail("the first batch after a bring-up ended on 0x%02x", fence);
    }
    memory.lastFence = index;
    // With the fence sent, the read asks for it too; its answer, as far as the device filled
    // it, decides.
    const bool fenceSent = log.lastWritten >= out.size() - 1;
    if (!log.read || !fenceSent) return;
    if (log.lastReadSize != owed + vmx::kFenceAnswerBytes) {
        Fail("a batch owed %zu answer bytes and the fence's, and asked for %zu", owed,
             log.lastReadSize);
    }
    const std::size_t came = std::min<std::size_t>(log.lastReceived, log.lastReadSize);
    const auto byteAt = [&](std::size_t i) -> uint8_t {
        return i < log.lastReadBytes.size() ? log.lastReadBytes[i] : uint8_t{0};
    };
    const bool fenceWrong = (came > owed && byteAt(owed) != vmx::mpsse::BAD_COMMAND) ||
                            (came == log.lastReadSize && byteAt(owed + 1) != fence);
    if (fenceWrong && answered > 0) Fail("a batch took reads from an answer without its fence");
    memory.lastWasCleanBatch = !fenceWrong && came == log.lastReadSize;
}

// A single read is an exchange of one read: the batch's rules, and the value from its bytes.
void RunRead(vmx::BridgeLink& link, ChannelLog& log, FuzzInput& input, BatchMemory& memory) {
    vmx::RegisterRead read{.registerNumber = input.U8(), .byteCount = AnyByteCount(input)};
    read.value = input.U32();
    const uint32_t before = read.value;
    uint32_t value = before;
    const bool wasOpen = link.isOpen();
    const int callsBefore = log.calls;
    const bool maySkipPurge = memory.lastWasCleanBatch;
    const int32_t result = link.ReadRegister(read.registerNumber, read.byteCount, value);
    if (result != vmx::RESULT_OK && value != before) {
        Fail("a failed ReadRegister changed the value from 0x%x to 0x%x", before, value);
    }
    if (result == vmx::RESULT_OK && log.lastFilled >= read.byteCount + 2u) {
        uint32_t want = 0;
        for (std::size_t i = 0; i < read.byteCount; ++i) {
            want = (want << 8) | log.lastReadBytes[2 + i];
        }
        if (value != want) Fail("ReadRegister gave 0x%x for answer bytes of 0x%x", value, want);
    }
    read.result = result;
    read.value = value;
    if (result != vmx::RESULT_OK && result != vmx::ERR_READ) {
        Fail("ReadRegister returned %d", result);
    }
    CheckExchange(log, std::span<vmx::RegisterRead>(&read, 1), std::vector<uint32_t>{before},
                  memory, wasOpen, callsBefore, maySkipPurge);
}

// A cancel flag set before the bring-up, or by the device at one of its calls: nothing is
// written once it is set, and one set before it began opens nothing.
void RunOpen(vmx::BridgeLink& link, ChannelLog& log, bool flagGiven) {
    std::string statusText;
    const bool cancelledBefore = flagGiven && log.cancel.load();
    const int opensBefore = log.opens;
    log.writesAfterCancel = 0;
    log.goneSinceOpen = false;  // each bring-up tells of itself alone
    const bool ready = link.OpenBridge(statusText);
    if (flagGiven && log.writesAfterCancel != 0) Fail("a cancelled bring-up wrote on");
    if (cancelledBefore) {
        const bool onlyClose = log.ops.empty() || (log.ops.size() == 1 && log.ops[0] == 'C');
        if (ready || statusText != vmx::kTextNotResponding || log.opens != opensBefore ||
            !onlyClose) {
            Fail("a bring-up cancelled before it began went on");
        }
    }
    if (ready) {
        if (statusText != vmx::kTextReady || link.bridgeReady() != 1 || !link.isOpen()) {
            Fail("a good bring-up left \"%s\", bridgeReady %d, open %d", statusText.c_str(),
                 link.bridgeReady(), link.isOpen());
        }
        CheckFrame(log, vmx::kSetupSequence, "the bring-up");
        return;
    }
    if (link.bridgeReady() != 0) Fail("a failed bring-up left bridgeReady at 1");
    const std::string noResponse = std::string(vmx::kTextNoResponse) + " (0x";
    const bool known = statusText == vmx::kTextNotResponding ||
                       (statusText.size() == noResponse.size() + 3 &&
                        statusText.starts_with(noResponse) && statusText.ends_with(')'));
    if (!known) Fail("a failed bring-up says \"%s\"", statusText.c_str());
    if (link.isOpen()) Fail("a failed bring-up left a channel open");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    ChannelLog log;
    vmx::usb::ManualClock clock;
    AnyDevice device(input, log);
    auto link = std::make_unique<vmx::BridgeLink>(device, clock);
    BatchMemory memory;
    bool flagGiven = false;

    for (int step = 0; step < 200 && !input.empty(); ++step) {
        log.BeginOperation();
        const uint8_t op = input.U8() % 8;
        // 2 and 6 are exchanges of reads; 7 leaves the link as is.
        const bool cleanBefore = memory.lastWasCleanBatch;
        const int callsAtStart = log.calls;
        if (op != 2 && op != 6 && op != 7) memory.lastWasCleanBatch = false;
        switch (op) {
            case 0:
                RunOpen(*link, log, flagGiven);
                memory.lastFence = BatchMemory::kNone;
                break;
            case 1:
                link->CloseBridge();
                if (link->isOpen()) Fail("CloseBridge left the channel open");
                break;
            case 2:
                RunRead(*link, log, input, memory);
                break;
            case 3:
                RunWrite(*link, log, input, false);
                break;
            case 4:
                RunWrite(*link, log, input, true);
                break;
            case 5:  // the application ending: the destructor closes what is open
                link = std::make_unique<vmx::BridgeLink>(device, clock);
                if (log.open != 0) Fail("the link's destructor left a channel open");
                log.goneSinceOpen = false;
                flagGiven = false;
                memory.lastFence = BatchMemory::kNone;
                break;
            case 6:
                RunBatch(*link, log, input, memory);
                break;
            case 7: {  // the cancel flag: 0 taken away, 1 given clear, else set at a later call
                const uint8_t how = input.U8() % 3;
                flagGiven = how != 0;
                link->SetCancelFlag(flagGiven ? &log.cancel : nullptr);
                log.cancel.store(false);
                log.cancelledAtCall = -1;
                log.cancelAtCall = how == 2 ? log.calls + 1 + input.U8() % 16 : -1;
                break;
            }
        }
        // A write the link refused (a width it cannot send) left it as it was.
        if ((op == 3 || op == 4) && log.calls == callsAtStart) {
            memory.lastWasCleanBatch = cleanBefore;
        }
        CheckAgreement(*link, log);
    }
    link.reset();
    if (log.open != 0) Fail("the link's destructor left a channel open");
    if (log.usedAfterClose) Fail("the link used a channel after closing it");
    return 0;
}
