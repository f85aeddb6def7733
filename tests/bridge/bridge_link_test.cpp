// The bridge link against a scripted device: exact bytes on the wire, answer assembly, the
// bring-up sequence and its failures, closing.

#include "bridge/bridge_link.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "tests/bridge/scripted_device.h"

namespace vmx {
namespace {

using test::ScriptedDevice;
using Bytes = std::vector<uint8_t>;

const std::string kBringUpPrefix =
    "Open Dual RS232 A 2; Reset; Purge 1; Reset; SetBitMode 0 2; SetTimeouts 3000 3000; "
    "Write AA; ";
const std::string kSetupAndReady = "Write 80 FF 0B 82 0F 0F 86 03 00 85; SetTimeouts 300 300";

class BridgeLinkTest : public ::testing::Test {
  protected:
    // Brings the link up on a good synchronisation answer and forgets the bring-up traffic.
    void BringUp() {
        device.script.readAnswers.push_back({0xFA, 0xAA});
        std::string text;
        ASSERT_TRUE(link.OpenBridge(text));
        device.calls.clear();
    }

    ScriptedDevice device;
    usb::ManualClock clock;
    BridgeLink link{device, clock};
};

// ---- Frames ---------------------------------------------------------------------------------

struct ReadFrameCase {
    const char* what;
    uint8_t number;
    uint16_t width;
    Bytes answer;
    int32_t result;
    uint32_t value;  // expected; the caller's variable starts at 0xDEADBEEF
    const char* frame;
};

class ReadFrames : public BridgeLinkTest, public ::testing::WithParamInterface<ReadFrameCase> {};

TEST_P(ReadFrames, SendsTheFrameAndAssemblesTheAnswer) {
    const ReadFrameCase& c = GetParam();
    SCOPED_TRACE(c.what);
    BringUp();
    device.script.readAnswers.push_back(c.answer);
    uint32_t value = 0xDEADBEEF;
    EXPECT_EQ(link.ReadRegister(c.number, c.width, value), c.result);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(device.Trace(),
              std::string("Purge 1; Write ") + c.frame + "; Read " + std::to_string(c.width + 2));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ReadFrames,
    ::testing::Values(ReadFrameCase{"4-byte COUNTER",
                                    46,
                                    4,
                                    {0x99, 0x99, 0x12, 0x34, 0x56, 0x78},
                                    0,
                                    0x12345678,
                                    "80 00 FB 35 05 00 03 2E 00 00 00 00 80 18 FB"},
                      ReadFrameCase{"2-byte OP_MODE",
                                    35,
                                    2,
                                    {0x00, 0x00, 0x01, 0x02},
                                    0,
                                    0x0102,
                                    "80 00 FB 35 03 00 03 23 00 00 80 18 FB"},
                      ReadFrameCase{"first two bytes ignored",
                                    35,
                                    2,
                                    {0xFF, 0xFF, 0x00, 0x05},
                                    0,
                                    5,
                                    "80 00 FB 35 03 00 03 23 00 00 80 18 FB"},
                      ReadFrameCase{"3-byte register",
                                    22,
                                    3,
                                    {0, 0, 0xAB, 0xCD, 0xEF},
                                    0,
                                    0xABCDEF,
                                    "80 00 FB 35 04 00 03 16 00 00 00 80 18 FB"},
                      ReadFrameCase{"1-byte register zero-extended",
                                    37,
                                    1,
                                    {0, 0, 0xFF},
                                    0,
                                    0xFF,
                                    "80 00 FB 35 02 00 03 25 00 80 18 FB"},
                      ReadFrameCase{"no answer: ERR_READ, variable untouched",
                                    46,
                                    4,
                                    {},
                                    ERR_READ,
                                    0xDEADBEEF,
                                    "80 00 FB 35 05 00 03 2E 00 00 00 00 80 18 FB"}));

struct WriteFrameCase {
    const char* what;
    uint8_t number;
    uint16_t width;
    uint32_t value;
    const char* frame;
};

class WriteFrames : public BridgeLinkTest, public ::testing::WithParamInterface<WriteFrameCase> {};

TEST_P(WriteFrames, SendsTheLowBytesMostSignificantFirstAndReadsNothing) {
    const WriteFrameCase& c = GetParam();
    SCOPED_TRACE(c.what);
    BringUp();
    EXPECT_EQ(link.WriteRegister(c.number, c.width, c.value), RESULT_OK);
    EXPECT_EQ(device.Trace(), std::string("Purge 1; Write ") + c.frame);
}

INSTANTIATE_TEST_SUITE_P(
    Values, WriteFrames,
    ::testing::Values(WriteFrameCase{"3-byte RAMPDOWN_POINT", 22, 3, 0x00ABCDEF,
                                     "80 00 FB 11 04 00 02 16 AB CD EF 80 18 FB"},
                      WriteFrameCase{"2-byte register drops the high bytes", 35, 2, 0x12345678,
                                     "80 00 FB 11 03 00 02 23 56 78 80 18 FB"},
                      WriteFrameCase{"4-byte PRESET_AMOUNT", 31, 4, 0x80000000,
                                     "80 00 FB 11 05 00 02 1F 80 00 00 00 80 18 FB"},
                      WriteFrameCase{"1-byte COMMAND", 37, 1, 0x1FF,
                                     "80 00 FB 11 02 00 02 25 FF 80 18 FB"}));

TEST_F(BridgeLinkTest, WriteCommandIsAOneByteWriteOfCommand) {
    BringUp();
    EXPECT_EQ(link.WriteCommand(0x31), RESULT_OK);
    EXPECT_EQ(device.Trace(), "Purge 1; Write 80 00 FB 11 02 00 02 25 31 80 18 FB");
}

// Every cut of an answer or a frame, for each register width: only the whole answer (n + 2
// bytes) makes a read, only the whole frame (n + 11 bytes) a write. The frames stay the same.
struct CutCase {
    std::string name;
    uint8_t number;
    uint16_t width;
    std::size_t count;  // answer bytes that came, or frame bytes written
    bool whole;
};

std::vector<CutCase> CutCases(std::size_t overhead) {
    const struct {
        uint8_t number;
        uint16_t width;
    } registers[] = {{37, 1}, {35, 2}, {22, 3}, {46, 4}};
    std::vector<CutCase> cases;
    for (const auto& r : registers) {
        const std::size_t whole = r.width + overhead;
        for (std::size_t count = 0; count <= whole; ++count) {
            cases.push_back({"Width" + std::to_string(r.width) + "_" + std::to_string(count) +
                                 "Of" + std::to_string(whole),
                             r.number, r.width, count, count == whole});
        }
    }
    return cases;
}

std::string CaseName(const ::testing::TestParamInfo<CutCase>& info) {
    return info.param.name;
}

class CutAnswers : public BridgeLinkTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(CutAnswers, FailTheReadAndLeaveTheVariable) {
    const CutCase& c = GetParam();
    BringUp();
    const Bytes full{0xA1, 0xA2, 0x11, 0x22, 0x33, 0x44};
    device.script.readAnswers.push_back(Bytes(full.begin(), full.begin() + c.count));
    uint32_t value = 0xDEADBEEF;
    const uint32_t assembled = 0x11223344u >> (8 * (4 - c.width));

    EXPECT_EQ(link.ReadRegister(c.number, c.width, value), c.whole ? RESULT_OK : ERR_READ);
    EXPECT_EQ(value, c.whole ? assembled : 0xDEADBEEFu);
    std::array<uint8_t, kMaxFrameBytes> frame{};
    const std::size_t size = BuildReadFrame(c.number, c.width, frame);
    EXPECT_EQ(device.Trace(), "Purge 1; Write " + test::Hex(frame.data(), size) + "; Read " +
                                  std::to_string(c.width + 2));
}

INSTANTIATE_TEST_SUITE_P(EveryLength, CutAnswers, ::testing::ValuesIn(CutCases(2)), CaseName);

class CutWrites : public BridgeLinkTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(CutWrites, FailTheWrite) {
    const CutCase& c = GetParam();
    BringUp();
    device.script.writeCounts = {static_cast<uint32_t>(c.count)};
    EXPECT_EQ(link.WriteRegister(c.number, c.width, 0x01020304), c.whole ? RESULT_OK : ERR_WRITE);
    std::array<uint8_t, kMaxFrameBytes> frame{};
    const std::size_t size = BuildWriteFrame(c.number, c.width, 0x01020304, frame);
    EXPECT_EQ(device.Trace(), "Purge 1; Write " + test::Hex(frame.data(), size));
}

INSTANTIATE_TEST_SUITE_P(EveryLength, CutWrites, ::testing::ValuesIn(CutCases(11)), CaseName);

TEST_F(BridgeLinkTest, WriteCommandFailsUnlessTheWholeFrameWentOut) {
    BringUp();
    device.script.writeCounts = {0, 11, 12};
    EXPECT_EQ(link.WriteCommand(0x40), ERR_WRITE);
    EXPECT_EQ(link.WriteCommand(0x40), ERR_WRITE);
    EXPECT_EQ(link.WriteCommand(0x40), RESULT_OK);
}

TEST_F(BridgeLinkTest, TheWriteCountOfAReadFrameIsNotLookedAt) {
    BringUp();
    device.script.writeCounts = {0};
    device.script.readAnswers.push_back({0, 0, 0x00, 0x09});
    uint32_t value = 0;
    EXPECT_EQ(link.ReadRegister(35, 2, value), RESULT_OK);
    EXPECT_EQ(value, 9u);
}

TEST_F(BridgeLinkTest, AByteCountOutsideOneToFourSendsNothing) {
    BringUp();
    uint32_t value = 77;
    EXPECT_EQ(link.ReadRegister(46, 0, value), ERR_READ);
    EXPECT_EQ(link.ReadRegister(46, 5, value), ERR_READ);
    EXPECT_EQ(link.WriteRegister(46, 0, 1), ERR_WRITE);
    EXPECT_EQ(link.WriteRegister(46, 5, 1), ERR_WRITE);
    EXPECT_EQ(value, 77u);
    EXPECT_TRUE(device.calls.empty()) << device.Trace();
}

// ---- Bring-up -------------------------------------------------------------------------------

struct BringUpCase {
    const char* what;
    std::vector<Bytes> answers;  // one per read of the synchronisation answer
    bool ready;
    const char* text;
    const char* trace;  // after the common prefix up to and including "Write AA; "
};

class BringUp : public BridgeLinkTest, public ::testing::WithParamInterface<BringUpCase> {};

TEST_P(BringUp, ChecksTheSynchronisationAnswer) {
    const BringUpCase& c = GetParam();
    SCOPED_TRACE(c.what);
    for (const Bytes& answer : c.answers) device.script.readAnswers.push_back(answer);
    std::string text = "unchanged";
    EXPECT_EQ(link.OpenBridge(text), c.ready);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(link.bridgeReady(), c.ready ? 1 : 0);
    EXPECT_EQ(link.isOpen(), c.ready);
    EXPECT_EQ(device.Trace(), kBringUpPrefix + c.trace);
    EXPECT_EQ(clock.Now(), std::chrono::milliseconds(150));  // the settle pause
}

INSTANTIATE_TEST_SUITE_P(
    Answers, BringUp,
    ::testing::Values(
        BringUpCase{"answer in the first read",
                    {{0xFA, 0xAA}},
                    true,
                    "DLP-USB2 ready.",
                    "Read 2; Write 80 FF 0B 82 0F 0F 86 03 00 85; SetTimeouts 300 300"},
        BringUpCase{"first read empty, second good",
                    {{}, {0xFA, 0xAA}},
                    true,
                    "DLP-USB2 ready.",
                    "Read 2; Read 2; Write 80 FF 0B 82 0F 0F 86 03 00 85; SetTimeouts 300 300"},
        BringUpCase{"both reads empty",
                    {{}, {}},
                    false,
                    "No response from DLP-USB2 (0x00)",
                    "Read 2; Read 2; Close"},
        BringUpCase{"only 0xFA: no second read",
                    {{0xFA}},
                    false,
                    "No response from DLP-USB2 (0xFA)",
                    "Read 2; Close"},
        BringUpCase{"wrong answer",
                    {{0x12, 0x34}},
                    false,
                    "No response from DLP-USB2 (0x12)",
                    "Read 2; Close"},
        BringUpCase{"right bytes, wrong order",
                    {{0xAA, 0xFA}},
                    false,
                    "No response from DLP-USB2 (0xAA)",
                    "Read 2; Close"},
        BringUpCase{"second byte missing after an empty read",
                    {{}, {0xFA}},
                    false,
                    "No response from DLP-USB2 (0xFA)",
                    "Read 2; Read 2; Close"}));

TEST_F(BridgeLinkTest, WithoutTheDeviceNothingIsOpenedAndEveryAccessFails) {
    device.script.openStatus = usb::Status::DeviceNotFound;
    std::string text;
    EXPECT_FALSE(link.OpenBridge(text));
    EXPECT_EQ(text, "USB1 not responding");
    EXPECT_EQ(link.bridgeReady(), 0);
    EXPECT_FALSE(link.isOpen());
    EXPECT_EQ(device.Trace(), "Open Dual RS232 A 2");

    uint32_t value = 5;
    EXPECT_EQ(link.ReadRegister(38, 4, value), ERR_READ);
    EXPECT_EQ(value, 5u);
    EXPECT_EQ(link.WriteRegister(35, 2, 1), ERR_WRITE);
    EXPECT_EQ(link.WriteCommand(0x31), ERR_WRITE);
    link.CloseBridge();
    EXPECT_EQ(device.Trace(), "Open Dual RS232 A 2");  // no call on a null handle
}

TEST_F(BridgeLinkTest, AfterAFailedSyncTheHandleIsGoneAndAccessesFail) {
    device.script.readAnswers.push_back({0x12, 0x34});
    std::string text;
    ASSERT_FALSE(link.OpenBridge(text));
    device.calls.clear();
    uint32_t value = 0;
    EXPECT_EQ(link.ReadRegister(38, 4, value), ERR_READ);
    EXPECT_EQ(link.WriteCommand(0x31), ERR_WRITE);
    link.CloseBridge();
    EXPECT_TRUE(device.calls.empty()) << device.Trace();
}

TEST_F(BridgeLinkTest, CloseClosesTheChannelOnceAndClearsTheReadyFlag) {
    BringUp();
    link.CloseBridge();
    link.CloseBridge();
    EXPECT_EQ(device.Trace(), "Close");
    EXPECT_FALSE(link.isOpen());
    EXPECT_EQ(link.bridgeReady(), 0);
    uint32_t value = 0;
    EXPECT_EQ(link.ReadRegister(38, 4, value), ERR_READ);
    EXPECT_EQ(device.Trace(), "Close");
}

// A second bring-up on an open link: the open channel is closed before the new open, whatever
// the new bring-up then brings, and the ready flag always says whether a channel is open.
struct SecondBringUpCase {
    const char* what;
    usb::Status openStatus;
    Bytes answer;
    bool ready;
    const char* trace;  // after the first bring-up
};

class SecondBringUp : public BridgeLinkTest,
                      public ::testing::WithParamInterface<SecondBringUpCase> {};

TEST_P(SecondBringUp, ClosesTheOpenChannelFirst) {
    const SecondBringUpCase& c = GetParam();
    SCOPED_TRACE(c.what);
    BringUp();
    device.script.openStatus = c.openStatus;
    device.script.readAnswers.push_back(c.answer);
    std::string text;
    EXPECT_EQ(link.OpenBridge(text), c.ready);
    EXPECT_EQ(link.bridgeReady(), c.ready ? 1 : 0);
    EXPECT_EQ(link.isOpen(), c.ready);
    EXPECT_EQ(device.Trace(), c.trace);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, SecondBringUp,
    ::testing::Values(
        SecondBringUpCase{.what = "ready again",
                          .openStatus = usb::Status::Ok,
                          .answer = {0xFA, 0xAA},
                          .ready = true,
                          .trace = "Close; Open Dual RS232 A 2; Reset; Purge 1; Reset; "
                                   "SetBitMode 0 2; SetTimeouts 3000 3000; Write AA; Read 2; "
                                   "Write 80 FF 0B 82 0F 0F 86 03 00 85; SetTimeouts 300 300"},
        SecondBringUpCase{.what = "the channel no longer opens",
                          .openStatus = usb::Status::DeviceNotOpened,
                          .answer = {},
                          .ready = false,
                          .trace = "Close; Open Dual RS232 A 2"},
        SecondBringUpCase{.what = "no synchronisation",
                          .openStatus = usb::Status::Ok,
                          .answer = {0x12, 0x34},
                          .ready = false,
                          .trace = "Close; Open Dual RS232 A 2; Reset; Purge 1; Reset; "
                                   "SetBitMode 0 2; SetTimeouts 3000 3000; Write AA; Read 2; "
                                   "Close"}));

}  // namespace
}  // namespace vmx
