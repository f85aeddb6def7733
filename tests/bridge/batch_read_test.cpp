// Batched register reads: the frames of several reads in one write ended by a fence and
// send-immediate, one read for all answers and the fence's, a purge only after an exchange
// that did not end clean, the engine reset first after one, and each read's own result when
// the answer is cut, shifted by a stray byte or left over from an earlier batch.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/bridge_link.h"
#include "chip/monitor_reading.h"
#include "chip/register_map.h"
#include "sim/mpsse_opcodes.h"
#include "sim/simulated_board.h"
#include "tests/bridge/scripted_device.h"
#include "tests/support/case_name.h"
#include "usb/mpsse.h"

namespace vmx {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

constexpr const char* kStatusFrame = "80 00 FB 35 05 00 03 26 00 00 00 00 80 18 FB";
constexpr const char* kOpModeFrame = "80 00 FB 35 03 00 03 23 00 00 80 18 FB";
constexpr uint32_t kUntouched = 0xDEADBEEF;
constexpr uint8_t kFirstFence = kFenceBytes[0];
constexpr uint8_t kSecondFence = kFenceBytes[1];
// The fence of the n-th exchange of reads after a bring-up, from 0.
constexpr uint8_t Fence(std::size_t n) {
    return kFenceBytes[n % kFenceBytes.size()];
}

static_assert(kFirstFence == 0xAB && kSecondFence == 0xAC);
// No fence is a command of either part's engine, so each is answered 0xFA and itself.
static_assert(std::none_of(kFenceBytes.begin(), kFenceBytes.end(), sim::IsEngineCommand));
static_assert(!sim::IsEngineCommand(kSyncByte));
const Bytes kSyncAnswer{0xFA, 0xAA};

// STATUS (4 bytes) then OP_MODE (2 bytes), both starting from a value a read must replace.
std::array<RegisterRead, 2> StatusAndOpMode() {
    std::array<RegisterRead, 2> reads{ReadOf(reg::STATUS), ReadOf(reg::OP_MODE)};
    for (RegisterRead& r : reads) r.value = kUntouched;
    return reads;
}

// What the engine answers to the STATUS and OP_MODE frames and the fence: two answers of
// n + 2 bytes, then 0xFA and the fence byte.
Bytes Answer(uint32_t status, uint16_t opMode, uint8_t fence) {
    return {0x00,
            0x00,
            static_cast<uint8_t>(status >> 24),
            static_cast<uint8_t>(status >> 16),
            static_cast<uint8_t>(status >> 8),
            static_cast<uint8_t>(status),
            0x00,
            0x00,
            static_cast<uint8_t>(opMode >> 8),
            static_cast<uint8_t>(opMode),
            mpsse::BAD_COMMAND,
            fence};
}
constexpr std::size_t kAnswerSize = 12;
// Where the first read's answer (4 bytes and two) and the second's (2 and two) are whole.
constexpr std::size_t kFirstEnd = 6;
constexpr std::size_t kSecondEnd = 10;

std::string BatchWrite(uint8_t fence) {
    return std::string("Write ") + kStatusFrame + " " + kOpModeFrame + " " + test::Hex(&fence, 1) +
           " 87";
}

class BatchRead : public ::testing::Test {
  public:
    void BringUp() {
        device.script.readAnswers.push_back({0xFA, 0xAA});
        std::string text;
        ASSERT_TRUE(link.OpenBridge(text));
        device.calls.clear();
    }
    // One batch of STATUS and OP_MODE with `answer` scripted for its read, after the
    // synchronisation answer of a reset when the exchange before did not end clean.
    std::array<RegisterRead, 2> Batch(const Bytes& answer, bool afterReset = false) {
        if (afterReset) device.script.readAnswers.push_back(kSyncAnswer);
        device.script.readAnswers.push_back(answer);
        auto reads = StatusAndOpMode();
        link.ReadRegisters(reads);
        return reads;
    }
    // The exchange purged the receive buffer first, alone or as the start of a reset.
    bool Purged() const {
        return !device.calls.empty() &&
               (device.calls.front() == "Purge 1" || device.calls.front() == "Purge 3");
    }

    test::ScriptedDevice device;
    usb::ManualClock clock;
    BridgeLink link{device, clock};
};

void ExpectWhole(const std::array<RegisterRead, 2>& reads, uint32_t status, uint16_t opMode) {
    EXPECT_EQ(reads[0].result, RESULT_OK);
    EXPECT_EQ(reads[0].value, status);
    EXPECT_EQ(reads[1].result, RESULT_OK);
    EXPECT_EQ(reads[1].value, opMode);
}

void ExpectAllFailed(const std::array<RegisterRead, 2>& reads) {
    for (const RegisterRead& r : reads) {
        EXPECT_EQ(r.result, ERR_READ);
        EXPECT_EQ(r.value, kUntouched);
    }
}

TEST_F(BatchRead, SendsEveryFrameAndAFenceInOneWriteAndReadsAllAnswersAtOnce) {
    BringUp();
    ExpectWhole(Batch(Answer(0x12345678, 0xABCD, kFirstFence)), 0x12345678, 0xABCD);
    EXPECT_EQ(device.Trace(), "Purge 1; " + BatchWrite(kFirstFence) + "; Read 12");

    // After a clean exchange: no purge, and the other fence.
    device.calls.clear();
    ExpectWhole(Batch(Answer(0x01020304, 0x0506, kSecondFence)), 0x01020304, 0x0506);
    EXPECT_EQ(device.Trace(), BatchWrite(kSecondFence) + "; Read 12");

    // The fences rotate through all four, then start again.
    for (std::size_t n = 2; n <= kFenceBytes.size(); ++n) {
        device.calls.clear();
        ExpectWhole(Batch(Answer(7, 8, Fence(n))), 7, 8);
        EXPECT_EQ(device.Trace(), BatchWrite(Fence(n)) + "; Read 12");
    }
}

// A batch purges first exactly when the link's last exchange did not end clean: after a
// clean batch it does not, after anything else that went out it does.
struct PurgeCase {
    const char* what;
    std::function<void(BatchRead&)> before;  // runs after one clean batch
    bool purges;
    bool resets = false;  // the engine is reset first (the purge is then its first step)
};

class PurgeBefore : public BatchRead, public ::testing::WithParamInterface<PurgeCase> {};

TEST_P(PurgeBefore, TheNextBatch) {
    const PurgeCase& c = GetParam();
    BringUp();
    ExpectWhole(Batch(Answer(1, 2, kFirstFence)), 1, 2);
    c.before(*this);
    device.calls.clear();
    device.script.readAnswers.clear();
    device.waiting.clear();
    if (c.resets) device.script.readAnswers.push_back(kSyncAnswer);
    auto reads = StatusAndOpMode();
    link.ReadRegisters(reads);
    EXPECT_EQ(Purged(), c.purges) << device.Trace();
    EXPECT_EQ(device.Trace().starts_with("Purge 3; SetBitMode 0 0; SetBitMode 0 2;"), c.resets)
        << device.Trace();
}

INSTANTIATE_TEST_SUITE_P(
    Exchanges, PurgeBefore,
    ::testing::Values(
        PurgeCase{.what = "a clean batch", .before = [](BatchRead&) {}, .purges = false},
        PurgeCase{.what = "a second clean batch",
                  .before = [](BatchRead& f) { f.Batch(Answer(1, 2, kSecondFence)); },
                  .purges = false},
        PurgeCase{.what = "reads of impossible widths only, which send nothing",
                  .before =
                      [](BatchRead& f) {
                          RegisterRead bad{.registerNumber = 0x23, .byteCount = 5};
                          f.link.ReadRegisters(std::span<RegisterRead>(&bad, 1));
                      },
                  .purges = false},
        PurgeCase{.what = "a batch whose answer was cut",
                  .before =
                      [](BatchRead& f) {
                          f.Batch({0, 0, 1, 2, 3, 4});
                      },
                  .purges = true,
                  .resets = true},
        PurgeCase{.what = "a batch with its fence out of place",
                  .before = [](BatchRead& f) { f.Batch(Answer(1, 2, kFirstFence)); },
                  .purges = true,
                  .resets = true},
        PurgeCase{.what = "a batch whose frames went out short",
                  .before =
                      [](BatchRead& f) {
                          f.device.script.writeCounts.push_back(20);
                          f.Batch({0, 0, 1, 2, 3, 4});
                      },
                  .purges = true,
                  .resets = true},
        PurgeCase{.what = "a clean single read, an exchange of reads as a batch is",
                  .before =
                      [](BatchRead& f) {
                          f.device.script.readAnswers.push_back({0, 0, 0, 1, 0xFA, kSecondFence});
                          uint32_t value = 0;
                          EXPECT_EQ(f.link.Read(reg::OP_MODE, value), RESULT_OK);
                      },
                  .purges = false},
        PurgeCase{.what = "a single read without its fence",
                  .before =
                      [](BatchRead& f) {
                          f.device.script.readAnswers.push_back({0, 0, 0, 1});
                          uint32_t value = 0;
                          EXPECT_EQ(f.link.Read(reg::OP_MODE, value), ERR_READ);
                      },
                  .purges = true,
                  .resets = true},
        PurgeCase{.what = "a cut command",
                  .before =
                      [](BatchRead& f) {
                          f.device.script.writeCounts.push_back(11);
                          EXPECT_EQ(f.link.WriteCommand(CMD_STOP), ERR_WRITE);
                      },
                  .purges = true,
                  .resets = true},
        PurgeCase{
            .what = "a single write",
            .before = [](BatchRead& f) { EXPECT_EQ(f.link.Write(reg::OP_MODE, 1), RESULT_OK); },
            .purges = true},
        PurgeCase{
            .what = "a command",
            .before = [](BatchRead& f) { EXPECT_EQ(f.link.WriteCommand(CMD_STOP), RESULT_OK); },
            .purges = true},
        PurgeCase{.what = "a bring-up",
                  .before =
                      [](BatchRead& f) {
                          f.link.CloseBridge();
                          f.BringUp();
                      },
                  .purges = true}),
    testsupport::NameFromWhat{});

// Every cut of the answer: the reads whose n + 2 bytes came before the cut keep their values
// (the fence's 0xFA, when it came, must be in its place), the others fail. The rest of the
// answer then arrives late; the next batch resets the engine, purging it, and is whole.
TEST_F(BatchRead, ACutAnswerFailsExactlyTheReadsItCutAndTheNextReadingIsWhole) {
    const Bytes whole = Answer(0x12345678, 0xABCD, kFirstFence);
    for (std::size_t length = 0; length <= whole.size(); ++length) {
        SCOPED_TRACE("answer cut to " + std::to_string(length) + " bytes");
        device.calls.clear();
        BringUp();
        const auto cut = Batch(Bytes(whole.begin(), whole.begin() + length));
        const bool statusCame = length >= kFirstEnd;
        const bool opModeCame = length >= kSecondEnd;
        EXPECT_EQ(cut[0].result, statusCame ? RESULT_OK : ERR_READ);
        EXPECT_EQ(cut[0].value, statusCame ? 0x12345678u : kUntouched);
        EXPECT_EQ(cut[1].result, opModeCame ? RESULT_OK : ERR_READ);
        EXPECT_EQ(cut[1].value, opModeCame ? 0xABCDu : kUntouched);

        device.waiting.insert(device.waiting.end(), whole.begin() + length, whole.end());
        device.calls.clear();
        const bool wasCut = length < whole.size();
        ExpectWhole(Batch(Answer(0x11223344, 0x5566, kSecondFence), wasCut), 0x11223344, 0x5566);
        EXPECT_EQ(Purged(), wasCut);
        link.CloseBridge();
    }
}

// After a cut batch the tail of its answer may still be under way. Arriving ahead of the
// reset's synchronisation answer, it fails the reset and so the batch, which sends no frame;
// the next batch resets again and is whole.
TEST_F(BatchRead, AfterACutBatchALateTailFailsTheResetNotAReading) {
    const Bytes whole = Answer(0x12345678, 0xABCD, kFirstFence);
    for (std::size_t length = 0; length < whole.size(); ++length) {
        SCOPED_TRACE("tail after " + std::to_string(length) + " bytes");
        device.calls.clear();
        BringUp();
        Batch(Bytes(whole.begin(), whole.begin() + length));
        Bytes late(whole.begin() + length, whole.end());
        late.insert(late.end(), kSyncAnswer.begin(), kSyncAnswer.end());
        device.script.readAnswers = {late};
        device.calls.clear();
        auto reads = StatusAndOpMode();
        link.ReadRegisters(reads);
        ExpectAllFailed(reads);
        EXPECT_EQ(device.Trace().find("Write 80 00"), std::string::npos) << "no frame went";
        device.calls.clear();
        ExpectWhole(Batch(Answer(1, 2, kSecondFence), true), 1, 2);
        EXPECT_TRUE(device.Trace().starts_with("Purge 3")) << device.Trace();
        link.CloseBridge();
    }
}

// A fence byte's 0xFA out of place fails the batch even when the data bytes before it came.
TEST_F(BatchRead, AWrongFirstFenceByteFailsTheBatchItEnds) {
    BringUp();
    Bytes answer = Answer(1, 2, kFirstFence);
    answer.pop_back();
    answer.back() = 0x00;
    ExpectAllFailed(Batch(answer));
}

// A stray byte anywhere before or inside a batch's answers (position 12 lies after this
// batch's fence, so before the next batch's answers) fails that batch and no later one: the
// batch after the failed one resets the engine first.
TEST_F(BatchRead, AStrayByteFailsTheBatchItPrecedesOrLiesInAndNoLaterOne) {
    for (const uint8_t stray : {uint8_t{0x5A}, mpsse::BAD_COMMAND, kFenceBytes[2]}) {
        for (std::size_t position = 0; position <= kAnswerSize; ++position) {
            SCOPED_TRACE("stray 0x" + test::Hex(&stray, 1) + " at " + std::to_string(position));
            device.calls.clear();
            BringUp();
            ExpectWhole(Batch(Answer(1, 2, Fence(0))), 1, 2);  // the batches run clean
            Bytes answer = Answer(0x12345678, 0xABCD, Fence(1));
            answer.insert(answer.begin() + static_cast<std::ptrdiff_t>(position), stray);
            const auto first = Batch(answer);
            const bool inFirst = position < kAnswerSize;
            const auto second = Batch(Answer(0x11223344, 0x5566, Fence(2)), inFirst);
            const auto third = Batch(Answer(0x0A0B0C0D, 0x0E0F, Fence(3)), !inFirst);
            if (inFirst) {
                ExpectAllFailed(first);
                ExpectWhole(second, 0x11223344, 0x5566);
            } else {
                ExpectWhole(first, 0x12345678, 0xABCD);
                ExpectAllFailed(second);
            }
            ExpectWhole(third, 0x0A0B0C0D, 0x0E0F);
            link.CloseBridge();
        }
    }
}

// A batch that got nothing leaves its answer owed. The next batch resets the engine; the
// late answer, had it come before the reset's check, would have failed it (above); after
// the reset the batch is whole.
TEST_F(BatchRead, ALateAnswerOfThePreviousBatchDoesNotPassAsThisOnes) {
    BringUp();
    ExpectAllFailed(Batch({}));
    device.waiting = {0x00, 0x00, 0x12, 0x34, 0x56, 0x78};  // its answer, arriving now
    device.calls.clear();
    ExpectWhole(Batch(Answer(0x11223344, 0x5566, kSecondFence), true), 0x11223344, 0x5566);
    EXPECT_EQ(device.Trace(),
              "Purge 3; SetBitMode 0 0; SetBitMode 0 2; Write 80 FF 0B 82 0F 0F "
              "86 03 00 85 AA 87; Read 2; Purge 1; " +
                  BatchWrite(kSecondFence) + "; Read 12");
}

TEST_F(BatchRead, OnlyFramesThatWentOutWholeAreWaitedFor) {
    BringUp();
    device.script.writeCounts.push_back(20);  // STATUS's 15 bytes and part of OP_MODE's frame
    const auto reads = Batch({0, 0, 0x12, 0x34, 0x56, 0x78});
    EXPECT_EQ(device.Trace(), "Purge 1; " + BatchWrite(kFirstFence) + "; Read 6");
    EXPECT_EQ(reads[0].result, RESULT_OK);
    EXPECT_EQ(reads[1].result, ERR_READ);
    EXPECT_EQ(reads[1].value, kUntouched);

    // The fence went out but not send-immediate: the answer comes all the same (after the
    // reset the cut write calls for; its write goes out whole).
    device.calls.clear();
    device.script.writeCounts = {12, 29};
    ExpectWhole(Batch(Answer(1, 2, kSecondFence), true), 1, 2);
    EXPECT_TRUE(device.Trace().ends_with("Purge 1; " + BatchWrite(kSecondFence) + "; Read 12"))
        << device.Trace();
}

TEST_F(BatchRead, AReadOfAnImpossibleWidthFailsAloneAndSendsNothing) {
    BringUp();
    device.script.readAnswers.push_back({0, 0, 0xAB, 0xCD, 0xFA, kFirstFence});
    std::array<RegisterRead, 2> reads{RegisterRead{.registerNumber = 0x23, .byteCount = 5},
                                      ReadOf(reg::OP_MODE)};
    link.ReadRegisters(reads);
    EXPECT_EQ(device.Trace(), std::string("Purge 1; Write ") + kOpModeFrame + " AB 87; Read 6");
    EXPECT_EQ(reads[0].result, ERR_READ);
    EXPECT_EQ(reads[1].result, RESULT_OK);
    EXPECT_EQ(reads[1].value, 0xABCDu);
}

TEST_F(BatchRead, WithoutABridgeEveryReadFailsAndNothingIsSent) {
    auto reads = StatusAndOpMode();
    link.ReadRegisters(reads);
    EXPECT_TRUE(device.calls.empty());
    ExpectAllFailed(reads);
}

TEST_F(BatchRead, ALongBatchTakesOneFencedExchangePerSixteenReads) {
    BringUp();
    Bytes first;
    for (std::size_t i = 0; i < kMaxBatchReads; ++i) {
        first.insert(first.end(), {0, 0, 0x00, static_cast<uint8_t>(i)});
    }
    first.insert(first.end(), {0xFA, kFirstFence});
    device.script.readAnswers = {first, {0, 0, 0x00, kMaxBatchReads, 0xFA, kSecondFence}};
    std::vector<RegisterRead> reads(kMaxBatchReads + 1, ReadOf(reg::OP_MODE));
    link.ReadRegisters(reads);
    std::string frames;
    for (std::size_t i = 0; i < kMaxBatchReads; ++i) frames += std::string(kOpModeFrame) + " ";
    EXPECT_EQ(device.Trace(), "Purge 1; Write " + frames + "AB 87; Read " +
                                  std::to_string(4 * kMaxBatchReads + 2) + "; Write " +
                                  kOpModeFrame + " AC 87; Read 6");
    for (std::size_t i = 0; i < reads.size(); ++i) {
        EXPECT_EQ(reads[i].result, RESULT_OK) << i;
        EXPECT_EQ(reads[i].value, i) << i;
    }
}

// ---- On the simulated board ----------------------------------------------------------------

// Between the link and the board: the board's answers go through a receive buffer of the
// tap's own, so a test can cut one exchange's answer (its rest arrives late, after the read
// gave up) or slip a stray byte into it. Everything else passes straight through.
class ReceiveTap final : public usb::DeviceLibrary {
  public:
    explicit ReceiveTap(sim::SimulatedBoard& board) : board_(board) {}

    usb::Status Open(std::string_view description, uint32_t flags,
                     std::unique_ptr<usb::Channel>& channel) override {
        std::unique_ptr<usb::Channel> inner;
        const usb::Status status = board_.Open(description, flags, inner);
        if (status == usb::Status::Ok)
            channel = std::make_unique<TapChannel>(*this, std::move(inner));
        return status;
    }

    std::optional<std::size_t> cutNextAt;  // the next read hands over at most this many bytes
    std::optional<std::size_t> strayNextAt;
    uint8_t stray = 0x5A;

  private:
    class TapChannel final : public usb::Channel {
      public:
        TapChannel(ReceiveTap& tap, std::unique_ptr<usb::Channel> inner)
            : tap_(tap), inner_(std::move(inner)) {}
        usb::Status Reset() override { return inner_->Reset(); }
        usb::Status Purge(uint32_t mask) override {
            if ((mask & usb::kPurgeRx) != 0) buffer_.clear();
            return inner_->Purge(mask);
        }
        usb::Status SetBitMode(uint8_t lineMask, uint8_t mode) override {
            return inner_->SetBitMode(lineMask, mode);
        }
        usb::Status SetTimeouts(uint32_t readMs, uint32_t writeMs) override {
            return inner_->SetTimeouts(readMs, writeMs);
        }
        usb::Status Write(std::span<const uint8_t> data, uint32_t& written) override {
            return inner_->Write(data, written);
        }
        usb::Status Read(std::span<uint8_t> buffer, uint32_t& received) override {
            // Take exactly what the engine has ready, so the board waits out no time-out.
            Bytes ready(tap_.board_.engine().pending());
            uint32_t got = 0;
            const usb::Status status = inner_->Read(ready, got);
            std::size_t position = buffer_.size();
            for (std::size_t i = 0; i < got; ++i, ++position) {
                if (tap_.strayNextAt == position) buffer_.push_back(tap_.stray);
                buffer_.push_back(ready[i]);
            }
            if (tap_.strayNextAt == position) buffer_.push_back(tap_.stray);
            tap_.strayNextAt.reset();
            std::size_t n = std::min(buffer.size(), buffer_.size());
            if (tap_.cutNextAt) n = std::min(n, *tap_.cutNextAt);
            tap_.cutNextAt.reset();
            std::copy_n(buffer_.begin(), n, buffer.begin());
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
            received = static_cast<uint32_t>(n);
            return status;
        }
        usb::Status Close() override { return inner_->Close(); }

      private:
        ReceiveTap& tap_;
        std::unique_ptr<usb::Channel> inner_;
        std::deque<uint8_t> buffer_;
    };

    sim::SimulatedBoard& board_;
};

class BatchReadOnBoard : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string text;
        ASSERT_TRUE(link.OpenBridge(text)) << text;
        ASSERT_EQ(link.Write(reg::RATE_MULT, 1199), RESULT_OK);
        ASSERT_EQ(link.Write(reg::COUNTER, 0x80000001u), RESULT_OK);
        ASSERT_EQ(link.Write(reg::OP_MODE, 0x0123), RESULT_OK);
        board.chip().SetPortInputs(0x5);
    }
    // The link sends only commands the simulated engine models; the fences are none.
    void TearDown() override { EXPECT_EQ(board.engine().unmodelledCommands().size(), 0u); }

    std::array<RegisterRead, 2> CounterAndOpMode() {
        std::array<RegisterRead, 2> reads{ReadOf(reg::COUNTER), ReadOf(reg::OP_MODE)};
        for (RegisterRead& r : reads) r.value = kUntouched;
        link.ReadRegisters(reads);
        return reads;
    }

    usb::ManualClock clock;
    sim::SimulatedBoard board{clock};
    ReceiveTap tap{board};
    BridgeLink link{tap, clock};
};

// The engine answers a fence byte, as any byte that is no command, with 0xFA and the byte,
// in order after the answers of the frames before it.
TEST_F(BatchReadOnBoard, TheEngineAnswersEveryFenceAfterTheFrames) {
    link.CloseBridge();
    std::unique_ptr<usb::Channel> channel;
    ASSERT_EQ(board.Open(kBridgeDescription, usb::kOpenByDescription, channel), usb::Status::Ok);
    channel->SetBitMode(0, usb::kBitModeMpsse);
    uint32_t written = 0;
    channel->Write(kSetupSequence, written);
    for (const uint8_t fence : kFenceBytes) {
        SCOPED_TRACE(test::Hex(&fence, 1));
        std::array<uint8_t, kMaxFrameBytes + 2> out{};
        const std::size_t size =
            BuildReadFrame(reg::OP_MODE.number, reg::OP_MODE.width,
                           std::span<uint8_t, kMaxFrameBytes>(out.data(), kMaxFrameBytes));
        out[size] = fence;
        out[size + 1] = mpsse::SEND_IMMEDIATE;
        channel->Write(std::span<const uint8_t>(out.data(), size + 2), written);
        Bytes answer(6);
        uint32_t received = 0;
        channel->Read(answer, received);
        EXPECT_EQ(received, 6u);
        EXPECT_EQ(Bytes(answer.begin() + 2, answer.end()), (Bytes{0x01, 0x23, 0xFA, fence}));
        EXPECT_EQ(board.engine().pending(), 0u);
    }
    channel->Close();
}

TEST_F(BatchReadOnBoard, TheMonitorReadingMatchesSingleReadsWithEveryFence) {
    // The first reading purges, the next two do not and end on one fence each.
    const MonitorReading readings[] = {ReadMonitor(link), ReadMonitor(link), ReadMonitor(link),
                                       ReadMonitor(link), ReadMonitor(link)};
    uint32_t status = 0;
    uint32_t counter = 0;
    ASSERT_EQ(link.Read(reg::STATUS, status), RESULT_OK);
    ASSERT_EQ(link.Read(reg::COUNTER, counter), RESULT_OK);
    for (const MonitorReading& reading : readings) {
        EXPECT_EQ(reading.statusResult, RESULT_OK);
        EXPECT_EQ(reading.status, status);
        EXPECT_EQ(reading.counterResult, RESULT_OK);
        EXPECT_EQ(reading.counter, static_cast<int32_t>(counter));
        EXPECT_EQ(reading.speedResult, RESULT_OK);
        EXPECT_EQ(reading.speed, 0.0);
        EXPECT_EQ(reading.bitsResult, RESULT_OK);
        EXPECT_EQ(reading.bits.p0, 1);
        EXPECT_EQ(reading.bits.p1, 0);
        EXPECT_EQ(reading.bits.p2, 1);
    }
}

// COUNTER (6 answer bytes), OP_MODE (4) and the fence (2), cut at every length by the tap
// after a clean exchange: that one let this one skip its purge, so without the whole fence
// answer nothing proves the bytes are this exchange's, and no read is taken. The rest comes
// late, and the next reading, after its reset, is whole.
TEST_F(BatchReadOnBoard, ACutAnswerAfterACleanOneTakesNothingAndTheNextReadingIsWhole) {
    for (std::size_t length = 0; length <= kAnswerSize; ++length) {
        SCOPED_TRACE("answer cut to " + std::to_string(length) + " bytes");
        ASSERT_EQ(CounterAndOpMode()[1].result, RESULT_OK);  // a clean exchange before
        tap.cutNextAt = length;
        const auto cut = CounterAndOpMode();
        const bool whole = length == kAnswerSize;
        for (const RegisterRead& read : cut) EXPECT_EQ(read.result, whole ? RESULT_OK : ERR_READ);
        EXPECT_EQ(cut[0].value, whole ? 0x80000001u : kUntouched);
        EXPECT_EQ(cut[1].value, whole ? 0x0123u : kUntouched);
        const auto next = CounterAndOpMode();
        EXPECT_EQ(next[0].result, RESULT_OK);
        EXPECT_EQ(next[0].value, 0x80000001u);
        EXPECT_EQ(next[1].result, RESULT_OK);
        EXPECT_EQ(next[1].value, 0x0123u);
    }
}

TEST_F(BatchReadOnBoard, AStrayByteFailsTheBatchItPrecedesOrLiesInAndNoLaterOne) {
    for (std::size_t position = 0; position <= kAnswerSize; ++position) {
        SCOPED_TRACE("stray byte at " + std::to_string(position));
        ASSERT_EQ(CounterAndOpMode()[1].result, RESULT_OK);
        tap.strayNextAt = position;
        const auto first = CounterAndOpMode();
        const auto second = CounterAndOpMode();
        const auto third = CounterAndOpMode();
        const bool inFirst = position < kAnswerSize;
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(first[i].result, inFirst ? ERR_READ : RESULT_OK);
            EXPECT_EQ(second[i].result, inFirst ? RESULT_OK : ERR_READ);
            EXPECT_EQ(third[i].result, RESULT_OK);
        }
        EXPECT_EQ(third[0].value, 0x80000001u);
        EXPECT_EQ(third[1].value, 0x0123u);
    }
}

// A stray byte at every position of a single read's answer and its fence's (6 is after the
// fence, so before the next exchange's answer): no read takes a wrong value, and the reads
// after the one it hits are whole again.
TEST_F(BatchReadOnBoard, AStrayByteAtAnyPositionOfASingleReadTakesNoWrongValue) {
    for (std::size_t position = 0; position <= 6; ++position) {
        for (const uint8_t stray : {uint8_t{0x00}, mpsse::BAD_COMMAND, kFenceBytes[1]}) {
            SCOPED_TRACE("stray 0x" + test::Hex(&stray, 1) + " at " + std::to_string(position));
            ASSERT_EQ(CounterAndOpMode()[1].result, RESULT_OK);
            tap.stray = stray;
            tap.strayNextAt = position;
            for (int i = 0; i < 3; ++i) {
                uint32_t value = kUntouched;
                const int32_t result = link.Read(reg::OP_MODE, value);
                EXPECT_EQ(value, result == RESULT_OK ? 0x0123u : kUntouched) << "read " << i;
            }
            uint32_t value = 0;
            EXPECT_EQ(link.Read(reg::OP_MODE, value), RESULT_OK);
            EXPECT_EQ(value, 0x0123u);
        }
    }
}

// The board's own faults: an answer cut to `kept` bytes in the first frame ends the answer
// stream (the fence's answer is lost with it), and a dropped answer leaves nothing.
TEST_F(BatchReadOnBoard, TheBoardsCutsAndDropsFailTheReadsTheyCut) {
    for (uint32_t kept = 0; kept <= 6; ++kept) {
        SCOPED_TRACE("COUNTER's answer cut to " + std::to_string(kept) + " bytes");
        board.InjectFault({sim::Fault::ShortAnswers, kept, 0});
        const auto cut = CounterAndOpMode();
        EXPECT_EQ(cut[0].result, kept == 6 ? RESULT_OK : ERR_READ);
        EXPECT_EQ(cut[1].result, kept == 6 ? RESULT_OK : ERR_READ) << "lost behind the cut";
        board.InjectFault({});
        const auto next = CounterAndOpMode();
        EXPECT_EQ(next[0].value, 0x80000001u);
        EXPECT_EQ(next[1].value, 0x0123u);
    }
    board.InjectFault({sim::Fault::DroppedAnswers, 0, 0});
    const auto dropped = CounterAndOpMode();
    EXPECT_EQ(dropped[0].result, ERR_READ);
    EXPECT_EQ(dropped[1].result, ERR_READ);
    board.InjectFault({});
    EXPECT_EQ(CounterAndOpMode()[1].result, RESULT_OK);
}

// At the full-speed bridge's pace every transfer ends at the next 1 ms frame: a reading after
// a clean one is a write and a read, two frames; after anything else the purge adds a third.
TEST(BatchReadPace, AReadingAfterACleanOneTakesTwoFramesOtherwiseThree) {
    usb::ManualClock clock;
    sim::SimulatedBoard board{clock, sim::kFullSpeedPace};
    BridgeLink link{board, clock};
    std::string text;
    ASSERT_TRUE(link.OpenBridge(text)) << text;
    const auto frames = [&](const std::function<void()>& before) {
        before();
        clock.Advance(400us);  // somewhere inside a frame
        const auto start = clock.Now();
        EXPECT_EQ(ReadMonitor(link).bitsResult, RESULT_OK);
        return (clock.Now() - ((start / 1ms) * 1ms)) / 1ms;
    };
    EXPECT_EQ(frames([] {}), 3) << "the first reading after the bring-up";
    EXPECT_EQ(frames([] {}), 2) << "after a clean reading";
    EXPECT_EQ(frames([] {}), 2) << "and again";
    EXPECT_EQ(frames([&] { link.WriteCommand(CMD_STOP); }), 3) << "after a command";
    // After one that did not end clean: the reset's three control requests and its
    // synchronisation write and read come first, five frames more.
    EXPECT_EQ(frames([&] {
                  board.InjectFault({sim::Fault::DroppedAnswers, 0, 0});
                  EXPECT_EQ(ReadMonitor(link).bitsResult, ERR_READ);
                  board.InjectFault({});
              }),
              8)
        << "after a reading that got nothing";
    EXPECT_EQ(frames([] {}), 2) << "clean again";
}

}  // namespace
}  // namespace vmx
