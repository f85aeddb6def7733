// Batched register reads: the frames of several reads in one write ended by send-immediate,
// one read for all answers, and each read's own result when the answer is cut anywhere.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "bridge/bridge_link.h"
#include "chip/monitor_reading.h"
#include "chip/register_map.h"
#include "sim/simulated_board.h"
#include "tests/bridge/scripted_device.h"

namespace vmx {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr const char* kStatusFrame = "80 00 FB 35 05 00 03 26 00 00 00 00 80 18 FB";
constexpr const char* kOpModeFrame = "80 00 FB 35 03 00 03 23 00 00 80 18 FB";
constexpr uint32_t kUntouched = 0xDEADBEEF;

class BatchRead : public ::testing::Test {
  protected:
    void BringUp() {
        device.script.readAnswers.push_back({0xFA, 0xAA});
        std::string text;
        ASSERT_TRUE(link.OpenBridge(text));
        device.calls.clear();
    }
    // STATUS (4 bytes) then OP_MODE (2 bytes), both starting from a value a read must replace.
    std::array<RegisterRead, 2> StatusAndOpMode() {
        std::array<RegisterRead, 2> reads{ReadOf(reg::STATUS), ReadOf(reg::OP_MODE)};
        for (RegisterRead& r : reads) r.value = kUntouched;
        return reads;
    }

    test::ScriptedDevice device;
    usb::ManualClock clock;
    BridgeLink link{device, clock};
};

TEST_F(BatchRead, SendsEveryFrameInOneWriteAndReadsAllAnswersAtOnce) {
    BringUp();
    device.script.readAnswers.push_back({0, 0, 0x12, 0x34, 0x56, 0x78, 0xFF, 0xFF, 0xAB, 0xCD});
    auto reads = StatusAndOpMode();
    link.ReadRegisters(reads);
    EXPECT_EQ(device.Trace(),
              std::string("Purge 1; Write ") + kStatusFrame + " " + kOpModeFrame + " 87; Read 10");
    EXPECT_EQ(reads[0].result, RESULT_OK);
    EXPECT_EQ(reads[0].value, 0x12345678u);
    EXPECT_EQ(reads[1].result, RESULT_OK);
    EXPECT_EQ(reads[1].value, 0xABCDu);
}

TEST_F(BatchRead, AnAnswerCutAnywhereFailsExactlyTheReadsItDidNotComplete) {
    const Bytes whole{0, 0, 0x12, 0x34, 0x56, 0x78, 0, 0, 0xAB, 0xCD};
    for (std::size_t length = 0; length <= whole.size(); ++length) {
        SCOPED_TRACE("answer of " + std::to_string(length) + " bytes");
        device.calls.clear();
        BringUp();
        device.script.readAnswers.push_back(Bytes(whole.begin(), whole.begin() + length));
        auto reads = StatusAndOpMode();
        link.ReadRegisters(reads);
        const bool statusCame = length >= 6;
        const bool opModeCame = length == whole.size();
        EXPECT_EQ(reads[0].result, statusCame ? RESULT_OK : ERR_READ);
        EXPECT_EQ(reads[0].value, statusCame ? 0x12345678u : kUntouched);
        EXPECT_EQ(reads[1].result, opModeCame ? RESULT_OK : ERR_READ);
        EXPECT_EQ(reads[1].value, opModeCame ? 0xABCDu : kUntouched);
        link.CloseBridge();
    }
}

TEST_F(BatchRead, OnlyFramesThatWentOutWholeAreWaitedFor) {
    BringUp();
    device.script.writeCounts.push_back(20);  // STATUS's 15 bytes and part of OP_MODE's frame
    device.script.readAnswers.push_back({0, 0, 0x12, 0x34, 0x56, 0x78});
    auto reads = StatusAndOpMode();
    link.ReadRegisters(reads);
    EXPECT_NE(device.Trace().find("Read 6"), std::string::npos) << device.Trace();
    EXPECT_EQ(reads[0].result, RESULT_OK);
    EXPECT_EQ(reads[1].result, ERR_READ);
    EXPECT_EQ(reads[1].value, kUntouched);
}

TEST_F(BatchRead, AReadOfAnImpossibleWidthFailsAloneAndSendsNothing) {
    BringUp();
    device.script.readAnswers.push_back({0, 0, 0xAB, 0xCD});
    std::array<RegisterRead, 2> reads{RegisterRead{.registerNumber = 0x23, .byteCount = 5},
                                      ReadOf(reg::OP_MODE)};
    link.ReadRegisters(reads);
    EXPECT_EQ(device.Trace(), std::string("Purge 1; Write ") + kOpModeFrame + " 87; Read 4");
    EXPECT_EQ(reads[0].result, ERR_READ);
    EXPECT_EQ(reads[1].result, RESULT_OK);
    EXPECT_EQ(reads[1].value, 0xABCDu);
}

TEST_F(BatchRead, WithoutABridgeEveryReadFailsAndNothingIsSent) {
    auto reads = StatusAndOpMode();
    link.ReadRegisters(reads);
    EXPECT_TRUE(device.calls.empty());
    EXPECT_EQ(reads[0].result, ERR_READ);
    EXPECT_EQ(reads[1].result, ERR_READ);
    EXPECT_EQ(reads[1].value, kUntouched);
}

TEST_F(BatchRead, ALongBatchTakesOneExchangePerSixteenReads) {
    BringUp();
    std::vector<RegisterRead> reads(kMaxBatchReads + 1, ReadOf(reg::OP_MODE));
    link.ReadRegisters(reads);
    const std::string trace = device.Trace();
    EXPECT_NE(trace.find("Read " + std::to_string(4 * kMaxBatchReads)), std::string::npos);
    EXPECT_NE(trace.find(std::string("Purge 1; Write ") + kOpModeFrame + " 87; Read 4"),
              std::string::npos);
}

// On the simulated board: the engine answers a batch as it answers the reads one by one.
TEST(BatchReadOnBoard, TheMonitorReadingMatchesSingleReads) {
    usb::ManualClock clock;
    sim::SimulatedBoard board{clock};
    BridgeLink link{board, clock};
    std::string text;
    ASSERT_TRUE(link.OpenBridge(text));
    ASSERT_EQ(link.Write(reg::RATE_MULT, 1199), RESULT_OK);
    ASSERT_EQ(link.Write(reg::COUNTER, 0x80000001u), RESULT_OK);
    board.chip().SetPortInputs(0x5);

    const MonitorReading reading = ReadMonitor(link);
    uint32_t status = 0;
    uint32_t counter = 0;
    ASSERT_EQ(link.Read(reg::STATUS, status), RESULT_OK);
    ASSERT_EQ(link.Read(reg::COUNTER, counter), RESULT_OK);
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

}  // namespace
}  // namespace vmx
