// The bridge link against a scripted device: exact bytes on the wire, answer assembly, the
// bring-up sequence and its failures, closing.

#include "bridge/bridge_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "chip/register_map.h"
#include "tests/bridge/scripted_device.h"
#include "tests/support/case_name.h"

namespace vmx {
namespace {

using test::ScriptedDevice;
using testsupport::NameFromWhat;
using Bytes = std::vector<uint8_t>;

// Trace of a bring-up on a closed link, up to the synchronisation byte AA. It ends in "; " so that
// a case can append what follows from there; on an open link a Close comes before all of it.
const std::string kBringUpPrefix =
    "Open Dual RS232 A 2; Reset; Purge 1; Reset; SetBitMode 0 2; SetTimeouts 3000 3000; "
    "Write AA; ";
// The tail of a bring-up that succeeds: the ten set-up bytes, then both time-outs cut from the
// 3000 of the synchronisation to the 300 of normal running. A failed bring-up has Close in place
// of the SetTimeouts.
const std::string kSetupAndReady = "Write 80 FF 0B 82 0F 0F 86 03 00 85; SetTimeouts 300 300";

// Fixture with one link on one scripted device. GoogleTest builds it anew for each test, so each
// starts with a closed link, an empty call record and the first fence still unused.
class BridgeLinkTest : public ::testing::Test {
  protected:
    // Brings the link up on a good synchronisation answer and forgets the bring-up traffic.
    void BringUp() {
        // The answer has to be in the script before OpenBridge, which reads it during the call.
        // The helper returns void because ASSERT_TRUE leaves the function it stands in by a plain
        // return.
        device.script.readAnswers.push_back({0xFA, 0xAA});
        std::string text;
        ASSERT_TRUE(link.OpenBridge(text));
        // From here Trace() shows just what the test itself causes, so expected traces need no
        // bring-up prefix.
        device.calls.clear();
    }

    ScriptedDevice device;
    usb::ManualClock clock;
    // Built from the two members above, so it has to stay declared after them: members are
    // constructed in order of declaration and destroyed in reverse.
    BridgeLink link{device, clock};
};

// ---- Frames ---------------------------------------------------------------------------------

struct ReadFrameCase {
    const char* what;
    uint8_t number;
    uint16_t width;
    // The answer without the fence's two bytes, which the test adds: two leading bytes that do not
    // count, then the value, most significant byte first. Empty stands for a device that says
    // nothing.
    Bytes answer;
    int32_t result;
    uint32_t value;  // expected; the caller's variable starts at 0xDEADBEEF
    // The register's frame in hex, without the fence byte and the 87 that the test appends to the
    // expected trace.
    const char* frame;
};

class ReadFrames : public BridgeLinkTest, public ::testing::WithParamInterface<ReadFrameCase> {};

// Checks one read from frame to value. The expected read length is the width plus 4: two leading
// bytes, the value's bytes and the two bytes that answer the fence, so a 4-byte register asks for
// 8.
TEST_P(ReadFrames, SendsTheFrameAndAssemblesTheAnswer) {
    const ReadFrameCase& c = GetParam();
    SCOPED_TRACE(c.what);
    BringUp();
    // A single read is an exchange of one read: the frame, the fence and send-immediate.
    Bytes answer = c.answer;
    // The engine answers the fence with 0xFA and the fence byte itself, just as it answers AA with
    // FA AA in the bring-up. This is the first read after a bring-up, hence the first fence. An
    // empty answer stays empty, or the silent case would turn into a misplaced fence.
    if (!answer.empty()) answer.insert(answer.end(), {0xFA, kFenceBytes[0]});
    device.script.readAnswers.push_back(answer);
    // A start value that no successful case yields, so an untouched variable can be told from one
    // that was written.
    uint32_t value = 0xDEADBEEF;
    EXPECT_EQ(link.ReadRegister(c.number, c.width, value), c.result);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(device.Trace(), std::string("Purge 1; Write ") + c.frame + " AB 87; Read " +
                                  std::to_string(c.width + 4));
}

// The byte after 35 is the width plus one, and as many zero bytes follow the register number as
// the register is wide: 05 and four zeros for width 4, 02 and one zero for width 1. The values
// show the byte order (12 34 56 78 gives 0x12345678) and that FF in a 1-byte register gives 0xFF,
// with no sign extension.
INSTANTIATE_TEST_SUITE_P(
    Answers, ReadFrames,
    ::testing::Values(ReadFrameCase{.what = "4-byte COUNTER",
                                    .number = reg::COUNTER.number,
                                    .width = 4,
                                    .answer = {0x99, 0x99, 0x12, 0x34, 0x56, 0x78},
                                    .result = 0,
                                    .value = 0x12345678,
                                    .frame = "80 00 FB 35 05 00 03 2E 00 00 00 00 80 18 FB"},
                      ReadFrameCase{.what = "2-byte OP_MODE",
                                    .number = reg::OP_MODE.number,
                                    .width = 2,
                                    .answer = {0x00, 0x00, 0x01, 0x02},
                                    .result = 0,
                                    .value = 0x0102,
                                    .frame = "80 00 FB 35 03 00 03 23 00 00 80 18 FB"},
                      ReadFrameCase{.what = "first two bytes ignored",
                                    .number = reg::OP_MODE.number,
                                    .width = 2,
                                    .answer = {0xFF, 0xFF, 0x00, 0x05},
                                    .result = 0,
                                    .value = 5,
                                    .frame = "80 00 FB 35 03 00 03 23 00 00 80 18 FB"},
                      ReadFrameCase{.what = "3-byte register",
                                    .number = reg::RAMPDOWN_POINT.number,
                                    .width = 3,
                                    .answer = {0, 0, 0xAB, 0xCD, 0xEF},
                                    .result = 0,
                                    .value = 0xABCDEF,
                                    .frame = "80 00 FB 35 04 00 03 16 00 00 00 80 18 FB"},
                      ReadFrameCase{.what = "1-byte register zero-extended",
                                    .number = reg::COMMAND.number,
                                    .width = 1,
                                    .answer = {0, 0, 0xFF},
                                    .result = 0,
                                    .value = 0xFF,
                                    .frame = "80 00 FB 35 02 00 03 25 00 80 18 FB"},
                      ReadFrameCase{.what = "no answer: ERR_READ, variable untouched",
                                    .number = reg::COUNTER.number,
                                    .width = 4,
                                    .answer = {},
                                    .result = ERR_READ,
                                    .value = 0xDEADBEEF,
                                    .frame = "80 00 FB 35 05 00 03 2E 00 00 00 00 80 18 FB"}),
    NameFromWhat{});

struct WriteFrameCase {
    const char* what;
    uint8_t number;
    uint16_t width;
    // All 32 bits as the caller passes them; bits above the register's width are expected to be
    // dropped, not refused.
    uint32_t value;
    const char* frame;
};

class WriteFrames : public BridgeLinkTest, public ::testing::WithParamInterface<WriteFrameCase> {};

// A write takes no fence and waits for no answer: the expected trace ends with the frame, with no
// AB 87 and no Read. Success therefore means that the device took all the bytes, not that the
// register was seen to change.
TEST_P(WriteFrames, SendsTheLowBytesMostSignificantFirstAndReadsNothing) {
    const WriteFrameCase& c = GetParam();
    SCOPED_TRACE(c.what);
    BringUp();
    EXPECT_EQ(link.WriteRegister(c.number, c.width, c.value), RESULT_OK);
    EXPECT_EQ(device.Trace(), std::string("Purge 1; Write ") + c.frame);
}

// Value bytes go out high byte first after the cut to the width: 0x12345678 at width 2 gives 56
// 78, and 0x1FF at width 1 gives FF. Each frame is the width plus 11 bytes long, for example 14
// bytes for RAMPDOWN_POINT.
INSTANTIATE_TEST_SUITE_P(
    Values, WriteFrames,
    ::testing::Values(WriteFrameCase{.what = "3-byte RAMPDOWN_POINT",
                                     .number = reg::RAMPDOWN_POINT.number,
                                     .width = 3,
                                     .value = 0x00ABCDEF,
                                     .frame = "80 00 FB 11 04 00 02 16 AB CD EF 80 18 FB"},
                      WriteFrameCase{.what = "2-byte register drops the high bytes",
                                     .number = reg::OP_MODE.number,
                                     .width = 2,
                                     .value = 0x12345678,
                                     .frame = "80 00 FB 11 03 00 02 23 56 78 80 18 FB"},
                      WriteFrameCase{.what = "4-byte PRESET_AMOUNT",
                                     .number = reg::PRESET_AMOUNT.number,
                                     .width = 4,
                                     .value = 0x80000000,
                                     .frame = "80 00 FB 11 05 00 02 1F 80 00 00 00 80 18 FB"},
                      WriteFrameCase{.what = "1-byte COMMAND",
                                     .number = reg::COMMAND.number,
                                     .width = 1,
                                     .value = 0x1FF,
                                     .frame = "80 00 FB 11 02 00 02 25 FF 80 18 FB"}),
    NameFromWhat{});

// WriteCommand has to put the same bytes on the wire as WriteRegister on COMMAND with width 1, so
// both follow the same rules for purge, length check and reset.
TEST_F(BridgeLinkTest, WriteCommandIsAOneByteWriteOfCommand) {
    BringUp();
    EXPECT_EQ(link.WriteCommand(0x31), RESULT_OK);
    EXPECT_EQ(device.Trace(), "Purge 1; Write 80 00 FB 11 02 00 02 25 31 80 18 FB");
}

// Every cut of an answer or a frame, for each register width: only the whole answer (n + 2
// bytes) makes a read, only the whole frame (n + 11 bytes) a write. The frames stay the same.
struct CutCase {
    // Becomes the GoogleTest name of the case, so it has to be unique within the suite and made of
    // letters, digits and underscores, as in "Width2_3Of6".
    std::string name;
    uint8_t number;
    uint16_t width;
    std::size_t count;  // answer bytes that came, or frame bytes written
    // Read by the write tests. The answer tests work out their own limit, because a read succeeds
    // with its own bytes in hand even when the fence's are missing.
    bool whole;
};

// Builds one case for each length from 0 to the whole, for each width, where the whole is the
// width plus the overhead. With overhead 4 the wholes are 5 to 8 bytes, which makes 6 + 7 + 8 + 9
// = 30 cases; with 11 they are 12 to 15, which makes 58.
std::vector<CutCase> CutCases(std::size_t overhead) {
    // One register of each width, 1 to 4 bytes.
    const Register registers[] = {reg::COMMAND, reg::OP_MODE, reg::RAMPDOWN_POINT, reg::COUNTER};
    std::vector<CutCase> cases;
    for (const Register& r : registers) {
        const std::size_t whole = r.width + overhead;
        // Both ends are included: 0 is a transfer that moved nothing, and the last count is the
        // one case that is not a cut.
        for (std::size_t count = 0; count <= whole; ++count) {
            cases.push_back({.name = "Width" + std::to_string(r.width) + "_" +
                                     std::to_string(count) + "Of" + std::to_string(whole),
                             .number = r.number,
                             .width = r.width,
                             .count = count,
                             .whole = count == whole});
        }
    }
    return cases;
}

// Gives GoogleTest the name made in CutCases; these cases have no text of their own for
// NameFromWhat to work on.
std::string CaseName(const ::testing::TestParamInfo<CutCase>& info) {
    return info.param.name;
}

class CutAnswers : public BridgeLinkTest, public ::testing::WithParamInterface<CutCase> {};

// The answer and the fence's (n + 4 bytes) cut at every length: the read's own n + 2 bytes
// make it, as in a batch whose answer was cut after its reads, and only the whole answer
// leaves the link clean.
TEST_P(CutAnswers, FailTheReadAndLeaveTheVariable) {
    const CutCase& c = GetParam();
    BringUp();
    // The answer for the widest register, cut to fit narrower ones: width 2 keeps A1 A2 11 22 and,
    // with the fence, becomes A1 A2 11 22 FA AB. The leading A1 A2 are not zero, so they would
    // show if they leaked into the value.
    Bytes full{0xA1, 0xA2, 0x11, 0x22, 0x33, 0x44};
    full.resize(c.width + 2u);
    full.insert(full.end(), {0xFA, kFenceBytes[0]});
    // Delivers just the first count bytes. For width 2, counts 0 to 3 lose part of the register's
    // own bytes, while 4 and 5 lose part of the fence's.
    device.script.readAnswers.push_back(Bytes(full.begin(), full.begin() + c.count));
    uint32_t value = 0xDEADBEEF;
    // Keeps as many high bytes of 0x11223344 as the register is wide: width 3 shifts by 8 and
    // gives 0x112233. Width 4 shifts by 0 and width 1 by 24, both within the range of a 32-bit
    // shift.
    const uint32_t assembled = 0x11223344u >> (8 * (4 - c.width));
    // The limit is the width plus 2, not the full length: at width 2 the read is good from 4 bytes
    // on, although 6 were asked for.
    const bool came = c.count >= c.width + 2u;

    EXPECT_EQ(link.ReadRegister(c.number, c.width, value), came ? RESULT_OK : ERR_READ);
    EXPECT_EQ(value, came ? assembled : 0xDEADBEEFu);
    std::array<uint8_t, kMaxFrameBytes> frame{};
    const std::size_t size = BuildReadFrame(c.number, c.width, frame);
    // The same trace for each cut: however short the answer, the link asks for it once and does
    // not repeat the frame or the read within the call.
    EXPECT_EQ(device.Trace(), "Purge 1; Write " + test::Hex(frame.data(), size) + " AB 87; Read " +
                                  std::to_string(c.width + 4));
}

// The overhead of 4 is the two leading bytes and the two bytes that answer the fence.
INSTANTIATE_TEST_SUITE_P(EveryLength, CutAnswers, ::testing::ValuesIn(CutCases(4)), CaseName);

class CutWrites : public BridgeLinkTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(CutWrites, FailTheWrite) {
    const CutCase& c = GetParam();
    BringUp();
    // Set after the bring-up, whose own writes would otherwise use up the count.
    device.script.writeCounts = {static_cast<uint32_t>(c.count)};
    EXPECT_EQ(link.WriteRegister(c.number, c.width, 0x01020304), c.whole ? RESULT_OK : ERR_WRITE);
    std::array<uint8_t, kMaxFrameBytes> frame{};
    // The builder gives the expected bytes here, as the point is the count; the byte layout itself
    // is pinned by the literal frames of the WriteFrames cases. The trace holds the whole frame
    // even when the device reports fewer bytes taken.
    const std::size_t size = BuildWriteFrame(c.number, c.width, 0x01020304, frame);
    EXPECT_EQ(device.Trace(), "Purge 1; Write " + test::Hex(frame.data(), size));
}

// The overhead of 11 is what a write frame carries besides the value's bytes.
INSTANTIATE_TEST_SUITE_P(EveryLength, CutWrites, ::testing::ValuesIn(CutCases(11)), CaseName);

TEST_F(BridgeLinkTest, WriteCommandFailsUnlessTheWholeFrameWentOut) {
    BringUp();
    for (const uint32_t count : {0u, 11u}) {
        device.script.writeCounts = {count};
        EXPECT_EQ(link.WriteCommand(0x40), ERR_WRITE);
        device.script.readAnswers.push_back({0xFA, 0xAA});  // for the next one's reset
    }
    // The scripted counts are used up by now, and writes without one go out whole, so the reset
    // and the command both succeed.
    EXPECT_EQ(link.WriteCommand(0x40), RESULT_OK);
}

TEST_F(BridgeLinkTest, AReadFrameCutShortFailsTheRead) {
    BringUp();
    device.script.writeCounts = {0};
    // A complete, correct answer with the first fence, holding the value 9. The failure can
    // therefore come from the cut write alone, and the variable must stay 0 although good bytes
    // were waiting.
    device.script.readAnswers.push_back({0, 0, 0x00, 0x09, 0xFA, 0xAB});
    uint32_t value = 0;
    EXPECT_EQ(link.ReadRegister(reg::OP_MODE.number, 2, value), ERR_READ);
    EXPECT_EQ(value, 0u);
}

// The width is checked before any device call, so not even a purge goes out. The code returned
// tells the direction, ERR_READ or ERR_WRITE, and the caller's variable keeps its 77.
TEST_F(BridgeLinkTest, AByteCountOutsideOneToFourSendsNothing) {
    BringUp();
    uint32_t value = 77;
    EXPECT_EQ(link.ReadRegister(reg::COUNTER.number, 0, value), ERR_READ);
    EXPECT_EQ(link.ReadRegister(reg::COUNTER.number, 5, value), ERR_READ);
    EXPECT_EQ(link.WriteRegister(reg::COUNTER.number, 0, 1), ERR_WRITE);
    EXPECT_EQ(link.WriteRegister(reg::COUNTER.number, 5, 1), ERR_WRITE);
    EXPECT_EQ(value, 77u);
    EXPECT_TRUE(device.calls.empty()) << device.Trace();
}

// ---- Bring-up -------------------------------------------------------------------------------

struct BringUpCase {
    const char* what;
    // An empty entry stands for a read that timed out with no byte.
    std::vector<Bytes> answers;  // one per read of the synchronisation answer
    bool ready;
    // The failure text carries the first byte received, or 0x00 when none came.
    const char* text;
    const char* trace;  // after the common prefix up to and including "Write AA; "
};

// Within this class the name BringUp means the class itself and hides the fixture's helper of that
// name, so these tests call OpenBridge directly.
class BringUp : public BridgeLinkTest, public ::testing::WithParamInterface<BringUpCase> {};

// Runs OpenBridge from a closed link against a scripted synchronisation answer. A second read is
// made only if the first brought nothing at all; one byte, right or wrong, settles the matter.
TEST_P(BringUp, ChecksTheSynchronisationAnswer) {
    const BringUpCase& c = GetParam();
    SCOPED_TRACE(c.what);
    for (const Bytes& answer : c.answers) device.script.readAnswers.push_back(answer);
    // A start text that no case expects, which shows that OpenBridge sets the text on success and
    // on failure alike.
    std::string text = "unchanged";
    EXPECT_EQ(link.OpenBridge(text), c.ready);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(link.bridgeReady(), c.ready ? 1 : 0);
    EXPECT_EQ(link.isOpen(), c.ready);
    EXPECT_EQ(device.Trace(), kBringUpPrefix + c.trace);
    EXPECT_EQ(clock.Now(), std::chrono::milliseconds(150));  // the settle pause
}

// The failed cases end in Close: the link gives the channel back itself, and the caller has
// nothing to clean up. FA and AA have to come in that order and in one read, so {0xAA, 0xFA} is
// refused.
INSTANTIATE_TEST_SUITE_P(
    Answers, BringUp,
    ::testing::Values(
        BringUpCase{.what = "answer in the first read",
                    .answers = {{0xFA, 0xAA}},
                    .ready = true,
                    .text = "DLP-USB2 ready.",
                    .trace = "Read 2; Write 80 FF 0B 82 0F 0F 86 03 00 85; SetTimeouts 300 300"},
        BringUpCase{
            .what = "first read empty, second good",
            .answers = {{}, {0xFA, 0xAA}},
            .ready = true,
            .text = "DLP-USB2 ready.",
            .trace = "Read 2; Read 2; Write 80 FF 0B 82 0F 0F 86 03 00 85; SetTimeouts 300 300"},
        BringUpCase{.what = "both reads empty",
                    .answers = {{}, {}},
                    .ready = false,
                    .text = "No response from DLP-USB2 (0x00)",
                    .trace = "Read 2; Read 2; Close"},
        BringUpCase{.what = "only 0xFA: no second read",
                    .answers = {{0xFA}},
                    .ready = false,
                    .text = "No response from DLP-USB2 (0xFA)",
                    .trace = "Read 2; Close"},
        BringUpCase{.what = "wrong answer",
                    .answers = {{0x12, 0x34}},
                    .ready = false,
                    .text = "No response from DLP-USB2 (0x12)",
                    .trace = "Read 2; Close"},
        BringUpCase{.what = "right bytes, wrong order",
                    .answers = {{0xAA, 0xFA}},
                    .ready = false,
                    .text = "No response from DLP-USB2 (0xAA)",
                    .trace = "Read 2; Close"},
        BringUpCase{.what = "second byte missing after an empty read",
                    .answers = {{}, {0xFA}},
                    .ready = false,
                    .text = "No response from DLP-USB2 (0xFA)",
                    .trace = "Read 2; Read 2; Close"}),
    NameFromWhat{});

// The engine has answered, but its set-up write of ten bytes comes up short, by as little as one
// byte. The link then closes the channel and leaves out the switch to the short time-outs.
TEST_F(BridgeLinkTest, ASetUpThatDidNotGoOutWholeIsAFailedBringUp) {
    for (const uint32_t count : {0u, 1u, 9u}) {
        SCOPED_TRACE(std::to_string(count) + " of 10 set-up bytes written");
        // Each round can reuse the same link because the failed bring-up before it closed the
        // channel; were it still open, the trace would begin with Close.
        device.calls.clear();
        device.script.readAnswers = {{0xFA, 0xAA}};
        // One count for each write, in order: 1 is the synchronisation byte, which goes out whole,
        // and the second cuts the set-up.
        device.script.writeCounts = {1, count};
        std::string text;
        EXPECT_FALSE(link.OpenBridge(text));
        // Not the "No response" text, since the synchronisation answer did arrive.
        EXPECT_EQ(text, kTextNotResponding);
        EXPECT_EQ(link.bridgeReady(), 0);
        EXPECT_FALSE(link.isOpen());
        EXPECT_EQ(device.Trace(),
                  kBringUpPrefix + "Read 2; Write 80 FF 0B 82 0F 0F 86 03 00 85; Close");
    }
}

// ---- The exchange discipline ----------------------------------------------------------------

const std::string kResync =
    "Purge 3; SetBitMode 0 0; SetBitMode 0 2; Write 80 FF 0B 82 0F 0F 86 03 00 85 AA 87; Read 2; ";

// Each kind of exchange, with its answer scripted, and its traffic on a link in step.
struct ExchangeKind {
    const char* what;
    // Appends the answer the exchange needs, if any, runs it and returns its code. The answer goes
    // to the back of the script, behind whatever a test has put there for the reset that runs
    // first.
    std::function<int32_t(BridgeLink&, ScriptedDevice&)> run;
    // The code expected when the exchange cannot run: ERR_READ for the two kinds of read,
    // ERR_WRITE for the two kinds of write.
    int32_t failure;
    // The reads are written for the second fence, AC, so one exchange that takes a fence must have
    // gone before them since the bring-up.
    const char* trace;
};

// The four ways to use the link, so that each rule about resets is tested on all of them. A batch
// of one register makes the same traffic as a single read.
const ExchangeKind kExchangeKinds[] = {
    {"single read",
     [](BridgeLink& link, ScriptedDevice& device) {
         device.script.readAnswers.push_back({0, 0, 0x01, 0x02, 0xFA, 0xAC});
         uint32_t value = 0;
         const int32_t result = link.Read(reg::OP_MODE, value);
         // A failed read must leave the 0 in place; a good one gives 01 02 as 0x0102.
         EXPECT_EQ(value, result == RESULT_OK ? 0x0102u : 0u);
         return result;
     },
     ERR_READ, "Purge 1; Write 80 00 FB 35 03 00 03 23 00 00 80 18 FB AC 87; Read 6"},
    {"batch",
     [](BridgeLink& link, ScriptedDevice& device) {
         device.script.readAnswers.push_back({0, 0, 0x01, 0x02, 0xFA, 0xAC});
         RegisterRead read = ReadOf(reg::OP_MODE);
         // The batch call's outcome is taken from the entry itself, where the value and the result
         // code are stored for each register.
         link.ReadRegisters(std::span<RegisterRead>(&read, 1));
         EXPECT_EQ(read.value, read.result == RESULT_OK ? 0x0102u : 0u);
         return read.result;
     },
     ERR_READ, "Purge 1; Write 80 00 FB 35 03 00 03 23 00 00 80 18 FB AC 87; Read 6"},
    {"register write",
     [](BridgeLink& link, ScriptedDevice&) { return link.Write(reg::OP_MODE, 5); }, ERR_WRITE,
     "Purge 1; Write 80 00 FB 11 03 00 02 23 00 05 80 18 FB"},
    {"command", [](BridgeLink& link, ScriptedDevice&) { return link.WriteCommand(CMD_STOP); },
     ERR_WRITE, "Purge 1; Write 80 00 FB 11 02 00 02 25 31 80 18 FB"},
};

// A clean exchange of reads, which takes the first fence.
void CleanRead(BridgeLink& link, ScriptedDevice& device) {
    // The fence is fixed as AB, so this works just once after each bring-up, before any other
    // read. The loops below close and reopen the link each round because the fences start again
    // from AB with a new bring-up.
    device.script.readAnswers.push_back({0, 0, 0, 7, 0xFA, 0xAB});
    uint32_t value = 0;
    EXPECT_EQ(link.Read(reg::OP_MODE, value), RESULT_OK);
}

// What leaves an exchange unclean, each followed by every kind of exchange: that one resets
// the engine by control requests first, then runs as on a link in step, and the one after it
// adds nothing. Every fault takes the first fence, so the exchange after it has the second.
TEST_F(BridgeLinkTest, AfterAnUncleanExchangeTheNextOfAnyKindResynchronisesFirst) {
    const struct {
        const char* what;
        // Runs on a link fresh from a bring-up and has to use up exactly one fence. The write
        // faults take none themselves, so they make a clean read first.
        std::function<void(BridgeLink&, ScriptedDevice&)> unclean;
    } faults[] = {
        {"a cut write",
         [](BridgeLink& l, ScriptedDevice& d) {
             CleanRead(l, d);
             // Four of the frame's 13 bytes go out, which leaves the engine in the middle of a
             // command.
             d.script.writeCounts = {4};
             EXPECT_EQ(l.Write(reg::OP_MODE, 1), ERR_WRITE);
         }},
        {"a failed write",
         [](BridgeLink& l, ScriptedDevice& d) {
             CleanRead(l, d);
             // Calls are numbered from 0, so channelCalls is the number of the next call, here the
             // purge, and one more is the write of the frame.
             d.script.failCalls = {d.channelCalls + 1};
             EXPECT_EQ(l.WriteCommand(CMD_STOP), ERR_WRITE);
         }},
        {"a time-out",
         [](BridgeLink& l, ScriptedDevice&) {
             // No answer is scripted, so the read ends empty.
             uint32_t value = 0;
             EXPECT_EQ(l.Read(reg::OP_MODE, value), ERR_READ);
         }},
        {"a short answer",
         [](BridgeLink& l, ScriptedDevice& d) {
             // The register's four bytes are there and the read succeeds, but of the fence only FA
             // came. The value is good, yet the link cannot tell where the stream stands, so the
             // next exchange must reset.
             d.script.readAnswers.push_back({0, 0, 1, 2, 0xFA});
             uint32_t value = 0;
             EXPECT_EQ(l.Read(reg::OP_MODE, value), RESULT_OK) << "its own bytes came";
         }},
        {"a misplaced fence",
         [](BridgeLink& l, ScriptedDevice& d) {
             // The fence comes one byte early, at the fourth byte instead of the fifth. The length
             // is right, so a check of the byte count alone would accept this answer.
             d.script.readAnswers.push_back({0, 0, 1, 0xFA, 0xAB, 0});
             uint32_t value = 0;
             EXPECT_EQ(l.Read(reg::OP_MODE, value), ERR_READ);
         }},
        {"another exchange's fence",
         [](BridgeLink& l, ScriptedDevice& d) {
             // The right place and length, but AE where this exchange sent AB: the answer belongs
             // to some other exchange, and its value must not be used.
             d.script.readAnswers.push_back({0, 0, 1, 2, 0xFA, 0xAE});
             uint32_t value = 0;
             EXPECT_EQ(l.Read(reg::OP_MODE, value), ERR_READ);
         }},
    };
    for (const auto& fault : faults) {
        for (const ExchangeKind& kind : kExchangeKinds) {
            SCOPED_TRACE(std::string(kind.what) + " after " + fault.what);
            device.calls.clear();
            // Starts each round from a closed link, so the bring-up runs from the beginning and
            // the fences with it.
            link.CloseBridge();
            BringUp();
            fault.unclean(link, device);
            device.script.failCalls.clear();
            // Replaces whatever the fault left in the script with the answer to the reset's own
            // synchronisation. The kind's answer is added behind it when it runs, so the two are
            // read in that order.
            device.script.readAnswers = {{0xFA, 0xAA}};
            device.waiting.clear();
            device.calls.clear();
            // The caller sees no sign of the reset: the exchange itself succeeds.
            EXPECT_EQ(kind.run(link, device), RESULT_OK);
            EXPECT_EQ(device.Trace(), kResync + kind.trace);
            device.calls.clear();
            // One more write, whose trace holds no reset, shows that a successful reset clears the
            // mark left by the fault.
            EXPECT_EQ(link.WriteCommand(CMD_STOP), RESULT_OK);
            EXPECT_EQ(device.Trace(), "Purge 1; Write 80 00 FB 11 02 00 02 25 31 80 18 FB")
                << "in step again";
        }
    }
}

// A reset that fails at any step fails the exchange with its kind's code and sends no frame;
// the next exchange resets again.
TEST_F(BridgeLinkTest, AFailedResetFailsTheExchangeAndTheNextResetsAgain) {
    const struct {
        const char* what;
        std::function<void(ScriptedDevice&)> fault;  // after the unclean exchange
        // The calls of the reset up to and including the one that fails. In order they are purge,
        // bit mode 0, bit mode 2, the write and the read, so the offsets from channelCalls run
        // from 0 for the purge to 4 for the read.
        const char* trace;
    } cases[] = {
        {"the purge fails", [](ScriptedDevice& d) { d.script.failCalls = {d.channelCalls}; },
         "Purge 3"},
        {"the bit-mode reset fails",
         [](ScriptedDevice& d) { d.script.failCalls = {d.channelCalls + 1}; },
         "Purge 3; SetBitMode 0 0"},
        {"MPSSE mode fails", [](ScriptedDevice& d) { d.script.failCalls = {d.channelCalls + 2}; },
         "Purge 3; SetBitMode 0 0; SetBitMode 0 2"},
        {"the set-up goes out short", [](ScriptedDevice& d) { d.script.writeCounts = {11}; },
         "Purge 3; SetBitMode 0 0; SetBitMode 0 2; Write 80 FF 0B 82 0F 0F 86 03 00 85 AA 87"},
        {"no answer in two reads",
         [](ScriptedDevice& d) {
             // Like the bring-up, the reset allows a second read after an empty one, so it takes
             // two empty answers to make it give up.
             d.script.readAnswers = {{}, {}};
         },
         "Purge 3; SetBitMode 0 0; "
         "SetBitMode 0 2; Write 80 FF 0B 82 0F 0F 86 03 00 85 AA 87; Read 2; Read 2"},
        {"a stale byte before the answer",
         [](ScriptedDevice& d) {
             // The two bytes read are 00 FA. The right answer follows, but the link does not
             // search for it: anything other than FA AA at the start fails the reset.
             d.script.readAnswers = {{0x00, 0xFA, 0xAA}};
         },
         "Purge 3; SetBitMode 0 0; SetBitMode 0 2; Write 80 FF 0B 82 0F 0F 86 03 00 85 AA 87; "
         "Read 2"},
        {"half the answer", [](ScriptedDevice& d) { d.script.readAnswers = {{0xFA}}; },
         "Purge 3; SetBitMode 0 0; SetBitMode 0 2; Write 80 FF 0B 82 0F 0F 86 03 00 85 AA 87; "
         "Read 2"},
        {"the read fails", [](ScriptedDevice& d) { d.script.failCalls = {d.channelCalls + 4}; },
         "Purge 3; SetBitMode 0 0; SetBitMode 0 2; Write 80 FF 0B 82 0F 0F 86 03 00 85 AA 87; "
         "Read 2"},
    };
    for (const auto& c : cases) {
        for (const ExchangeKind& kind : kExchangeKinds) {
            SCOPED_TRACE(std::string(kind.what) + " when " + c.what);
            device.calls.clear();
            link.CloseBridge();
            BringUp();
            CleanRead(link, device);
            // A command of which nothing goes out is the unclean exchange that makes the next one
            // start with a reset.
            device.script.writeCounts = {0};
            EXPECT_EQ(link.WriteCommand(CMD_STOP), ERR_WRITE);
            device.calls.clear();
            device.script.readAnswers.clear();
            // Applied last, because several faults count from the number of calls made so far; set
            // any earlier, they would hit the unclean write instead of the reset.
            c.fault(device);
            // The kind's own code, so a caller sees a failed reset as a failed read or write and
            // has no third outcome to handle.
            EXPECT_EQ(kind.run(link, device), kind.failure);
            // The trace stops at the failing step, with no frame after it and no Close: the
            // channel stays open for another try.
            EXPECT_EQ(device.Trace(), c.trace);

            device.script.failCalls.clear();
            device.script.writeCounts.clear();
            device.script.readAnswers = {{0xFA, 0xAA}};
            device.waiting.clear();
            device.calls.clear();
            // With the fault gone, the next exchange makes the whole reset again from its first
            // purge and then sends its frame; no new bring-up is needed.
            EXPECT_EQ(link.WriteCommand(CMD_STOP), RESULT_OK);
            EXPECT_EQ(device.Trace(),
                      kResync + "Purge 1; Write 80 00 FB 11 02 00 02 25 31 80 18 FB");
        }
    }
}

// When the open itself fails there is no channel, so the trace holds the open call alone. Reads
// and writes then return their codes without touching the device, and the read keeps its variable.
TEST_F(BridgeLinkTest, WithoutTheDeviceNothingIsOpenedAndEveryAccessFails) {
    device.script.openStatus = usb::Status::DeviceNotFound;
    std::string text;
    EXPECT_FALSE(link.OpenBridge(text));
    EXPECT_EQ(text, "USB1 not responding");
    EXPECT_EQ(link.bridgeReady(), 0);
    EXPECT_FALSE(link.isOpen());
    EXPECT_EQ(device.Trace(), "Open Dual RS232 A 2");

    uint32_t value = 5;
    EXPECT_EQ(link.ReadRegister(reg::STATUS.number, 4, value), ERR_READ);
    EXPECT_EQ(value, 5u);
    EXPECT_EQ(link.WriteRegister(reg::OP_MODE.number, 2, 1), ERR_WRITE);
    EXPECT_EQ(link.WriteCommand(0x31), ERR_WRITE);
    link.CloseBridge();
    EXPECT_EQ(device.Trace(), "Open Dual RS232 A 2");  // no call on a null handle
}

// A wrong synchronisation answer makes OpenBridge close the channel itself, so later accesses fail
// without a device call and a further CloseBridge has nothing left to close.
TEST_F(BridgeLinkTest, AfterAFailedSyncTheHandleIsGoneAndAccessesFail) {
    device.script.readAnswers.push_back({0x12, 0x34});
    std::string text;
    ASSERT_FALSE(link.OpenBridge(text));
    device.calls.clear();
    uint32_t value = 0;
    EXPECT_EQ(link.ReadRegister(reg::STATUS.number, 4, value), ERR_READ);
    EXPECT_EQ(link.WriteCommand(0x31), ERR_WRITE);
    link.CloseBridge();
    EXPECT_TRUE(device.calls.empty()) << device.Trace();
}

// Closing twice is allowed: the second call finds no channel and makes no device call, so the
// trace holds one Close.
TEST_F(BridgeLinkTest, CloseClosesTheChannelOnceAndClearsTheReadyFlag) {
    BringUp();
    link.CloseBridge();
    link.CloseBridge();
    EXPECT_EQ(device.Trace(), "Close");
    EXPECT_FALSE(link.isOpen());
    EXPECT_EQ(link.bridgeReady(), 0);
    uint32_t value = 0;
    EXPECT_EQ(link.ReadRegister(reg::STATUS.number, 4, value), ERR_READ);
    EXPECT_EQ(device.Trace(), "Close");
}

// A second bring-up on an open link: the open channel is closed before the new open, whatever
// the new bring-up then brings, and the ready flag always says whether a channel is open.
struct SecondBringUpCase {
    const char* what;
    usb::Status openStatus;
    // The synchronisation answer for the second bring-up; it stays unread when the channel does
    // not open.
    Bytes answer;
    bool ready;
    const char* trace;  // after the first bring-up
};

class SecondBringUp : public BridgeLinkTest,
                      public ::testing::WithParamInterface<SecondBringUpCase> {};

// The first bring-up succeeds, then the outcome is changed for the second. The link must not go
// back to the old channel when the new bring-up fails: it ends closed and not ready.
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

// Close heads all three traces. After it the calls are those of a first bring-up, so nothing of
// the old channel's state is relied on.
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
                                   "Close"}),
    NameFromWhat{});

}  // namespace
}  // namespace vmx

namespace vmx {
namespace {

using test::ScriptedDevice;
using Bytes = std::vector<uint8_t>;

// ---- The gone flag --------------------------------------------------------------------------

// A bring-up, a read, a write, a batch and a close, with the part pulled at each channel call
// in turn: the flag is down before that call and up from it on, through the close, whatever
// the operation; the results are the link's own codes. A bring-up on the part back clears it.
TEST(BridgeGone, IsRecordedFromTheCallThatReportsItUntilTheNextOpen) {
    // After each operation: whether the flag is up, and the channel calls made so far.
    struct After {
        bool gone;
        // Counts calls on the channel; the open is not one of them.
        int calls;
    };
    // Runs the five operations and returns one entry for each. Results are held only to the link's
    // own codes, since the part may leave at any moment and an operation may succeed or fail
    // depending on when.
    const auto run = [](ScriptedDevice& device, BridgeLink& link) {
        std::vector<After> after;
        const auto note = [&] { after.push_back({link.bridgeGone(), device.channelCalls}); };
        std::string text;
        // Answers for the bring-up and for the single read, which takes the first fence. The batch
        // has none and times out, which still makes its three calls.
        device.script.readAnswers = {{0xFA, 0xAA}, {0, 0, 0x12, 0x34, 0xFA, 0xAB}};
        link.OpenBridge(text);
        note();
        uint32_t value = 0;
        const int32_t read = link.Read(reg::OP_MODE, value);
        EXPECT_TRUE(read == RESULT_OK || read == ERR_READ);
        note();
        const int32_t write = link.Write(reg::OP_MODE, 1);
        EXPECT_TRUE(write == RESULT_OK || write == ERR_WRITE);
        note();
        RegisterRead batch = ReadOf(reg::OP_MODE);
        link.ReadRegisters(std::span<RegisterRead>(&batch, 1));
        note();
        link.CloseBridge();
        note();
        return after;
    };
    // A first run with no fault counts the calls, so that the loop below can place the fault at
    // each of them, and shows that a time-out alone does not raise the flag.
    int total = 0;
    {
        ScriptedDevice device;
        usb::ManualClock clock;
        BridgeLink link{device, clock};
        for (const After& a : run(device, link)) EXPECT_FALSE(a.gone);
        total = device.channelCalls;
    }
    // Calls of the bring-up, the read, the write, the batch and the close, 18 in all. A change in
    // any sequence shows up here first, before the loop gives results that are harder to read.
    ASSERT_EQ(total, 9 + 3 + 2 + 3 + 1);

    // Runs one past the last call: at 18 the fault lies beyond the close and the flag has to stay
    // down throughout.
    for (int at = 0; at <= total; ++at) {
        SCOPED_TRACE("gone from channel call " + std::to_string(at));
        ScriptedDevice device;
        device.script.goneAtCall = at;
        usb::ManualClock clock;
        BridgeLink link{device, clock};
        const std::vector<After> after = run(device, link);
        for (std::size_t i = 0; i < after.size(); ++i) {
            // Calls are numbered from 0, so call number at has been made once the count is above
            // it. At 17, the close itself, the first four entries have counts up to 17 and show no
            // flag; the last has 18 and shows it.
            EXPECT_EQ(after[i].gone, at < after[i].calls) << "after operation " << i;
        }
        EXPECT_FALSE(link.isOpen());

        device.script.goneAtCall = -1;  // plugged back
        device.script.readAnswers = {{0xFA, 0xAA}};
        std::string text;
        ASSERT_TRUE(link.OpenBridge(text));
        EXPECT_FALSE(link.bridgeGone());
    }
}

TEST(BridgeGone, EachBringUpTellsWhetherThePartLeftDuringIt) {
    ScriptedDevice device;
    usb::ManualClock clock;
    BridgeLink link{device, clock};
    // The channel opens, and call 0, the first on it, already reports the part gone. That is why
    // the text is "No response" with 0x00 and not the text of a failed open.
    device.script.goneAtCall = 0;
    std::string text;
    EXPECT_FALSE(link.OpenBridge(text));  // the first channel call already fails
    EXPECT_EQ(text, "No response from DLP-USB2 (0x00)");
    EXPECT_TRUE(link.bridgeGone());
    // Now the open fails. No channel call is made that could report the part gone, and the flag of
    // the bring-up before must not linger.
    device.script.openStatus = usb::Status::DeviceNotFound;
    EXPECT_FALSE(link.OpenBridge(text));
    EXPECT_EQ(text, "USB1 not responding");
    EXPECT_FALSE(link.bridgeGone()) << "the flag tells of the latest bring-up alone";
    device.script.openStatus = usb::Status::Ok;
    device.script.goneAtCall = -1;
    // A wrong synchronisation answer fails the bring-up too, but a part that answers wrongly is
    // still there.
    device.script.readAnswers = {{0x12, 0x34}};
    EXPECT_FALSE(link.OpenBridge(text));
    EXPECT_FALSE(link.bridgeGone()) << "a channel of the part opened, and nothing said gone";
}

// ---- The cancellable bring-up ---------------------------------------------------------------

const std::string kSlicedPrefix =
    "Open Dual RS232 A 2; Reset; Purge 1; Reset; SetBitMode 0 2; SetTimeouts " +
    std::to_string(kBringUpSlice.count()) + " 3000; ";

// A link given a cancel flag, on a scripted device whose short reads wait out their time-out
// on a clock that can set the flag.
struct CancelRig {
    // The device gets the clock so that a short read can let its time-out pass on it. The flag is
    // handed over before any bring-up, since OpenBridge is what looks at it.
    CancelRig() {
        device.clock = &clock;
        link.SetCancelFlag(&cancel);
    }
    // Declared first because the clock and the link both refer to it. It is atomic, so it can also
    // be set while a bring-up is running.
    std::atomic<bool> cancel{false};
    test::CancellingClock clock{cancel};
    ScriptedDevice device;
    BridgeLink link{device, clock};
    std::string text = "unchanged";
};

// With the flag given and never set, the bring-up makes the calls it makes without one; only
// the synchronisation read's time-out is one slice.
TEST(CancellableBringUp, UncancelledItMakesTheSameCalls) {
    CancelRig rig;
    rig.device.script.readAnswers.push_back({0xFA, 0xAA});
    EXPECT_TRUE(rig.link.OpenBridge(rig.text));
    EXPECT_EQ(rig.text, "DLP-USB2 ready.");
    EXPECT_EQ(rig.device.Trace(), kSlicedPrefix + "Write AA; Read 2; " + kSetupAndReady);
    // The answer is there at once, so the settle pause is all the time that passes.
    EXPECT_EQ(rig.clock.Now(), std::chrono::milliseconds(150));
}

// The synchronisation read in slices keeps the two reads of up to 3 s each.
TEST(CancellableBringUp, UncancelledTheSlicedReadsKeepTheirTimes) {
    const struct {
        const char* what;
        std::vector<Bytes> answers;  // one per slice read
        bool ready;
        const char* text;
        // Includes the settle pause of 150 ms. A slice that ends short costs its full time and one
        // that is filled costs none: an answer in the third slice takes 150 ms and two slices, and
        // a silent engine 150 + 6000 = 6150 ms.
        std::chrono::nanoseconds elapsed;
    } cases[] = {
        {"silent engine: two reads of 3 s",
         {},
         false,
         "No response from DLP-USB2 (0x00)",
         std::chrono::milliseconds(150 + 2 * 3000)},
        {"the answer in the third slice",
         {{}, {}, {0xFA, 0xAA}},
         true,
         "DLP-USB2 ready.",
         std::chrono::milliseconds(150) + 2 * kBringUpSlice},
        {"the answer byte by byte",
         {{0xFA}, {0xAA}},
         true,
         "DLP-USB2 ready.",
         std::chrono::milliseconds(150) + kBringUpSlice},
        {"only 0xFA: the first read waits its 3 s, no second read",
         {{0xFA}},
         false,
         "No response from DLP-USB2 (0xFA)",
         std::chrono::milliseconds(150 + 3000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new rig for each case, so the clock starts from zero and no answer is left over from
        // the case before.
        CancelRig rig;
        for (const Bytes& answer : c.answers) rig.device.script.readAnswers.push_back(answer);
        EXPECT_EQ(rig.link.OpenBridge(rig.text), c.ready);
        EXPECT_EQ(rig.text, c.text);
        // Compared exactly: the slices of one read have to add up to its 3 s, with nothing over
        // and nothing missing.
        EXPECT_EQ(rig.clock.Now(), c.elapsed);
    }
}

// The flag set at each wait of the bring-up: it ends within a slice, says the bridge is not
// usable without claiming an answer, closes the channel and writes nothing after the moment
// it was set (the synchronisation byte may already have gone).
TEST(CancellableBringUp, EndsWithinASliceWritingNothingFurther) {
    // Two values at the ends of the range serve as marks, as no case sets the flag at such a time.
    constexpr auto kByCall = std::chrono::nanoseconds::max();
    constexpr auto kBefore = std::chrono::nanoseconds::min();
    const struct {
        const char* what;
        // The settle pause covers 0 to 150 ms, so 149,999 microseconds is the last one before the
        // synchronisation byte would go. The first read runs from 150 to 3150 ms and holds the
        // 1150 case; 4000 falls 850 ms into the second.
        std::chrono::nanoseconds at;  // on the clock; kByCall: as `atCall` is made
        const char* atCall;
        // When false, a good answer is scripted, so the bring-up would have succeeded but for the
        // flag.
        bool silent;        // the engine never answers
        const char* after;  // the calls after the bring-up's first six; null: slice reads
    } cases[] = {
        {"before the bring-up", kBefore, nullptr, false, ""},
        {"as the channel opens", kByCall, "Open Dual RS232 A 2", false, "Close"},
        {"at the start of the settle pause", std::chrono::milliseconds(0), nullptr, false, "Close"},
        {"in the settle pause", std::chrono::milliseconds(75), nullptr, false, "Close"},
        {"at the end of the settle pause", std::chrono::microseconds(149'999), nullptr, false,
         "Close"},
        {"as the synchronisation byte goes", kByCall, "Write AA", false, "Write AA; Close"},
        {"with the good answer in hand", kByCall, "Read 2", false, "Write AA; Read 2; Close"},
        {"in the first read of a silent engine", std::chrono::milliseconds(1150), nullptr, true,
         nullptr},
        {"in the second read of a silent engine", std::chrono::milliseconds(4000), nullptr, true,
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CancelRig rig;
        if (!c.silent) rig.device.script.readAnswers.push_back({0xFA, 0xAA});
        // Set by hand before the call, as this case is about a flag that is already up when the
        // bring-up begins.
        if (c.at == kBefore) rig.cancel.store(true);
        if (c.at != kByCall) rig.clock.cancelAt = c.at;
        std::optional<std::chrono::nanoseconds> setAt;
        if (c.atCall != nullptr) {
            rig.device.onCall = [&](const std::string& call) {
                // Acts on the first matching call only, so the time kept is the moment the flag
                // really went up.
                if (call == c.atCall && !setAt) {
                    rig.cancel.store(true);
                    setAt = rig.clock.Now();
                }
            };
        }
        EXPECT_FALSE(rig.link.OpenBridge(rig.text));
        // The same text wherever the cancel falls, even with the good answer already read: it
        // neither reports the bridge ready nor speaks of a missing answer.
        EXPECT_EQ(rig.text, "USB1 not responding");
        EXPECT_EQ(rig.link.bridgeReady(), 0);
        EXPECT_FALSE(rig.link.isOpen());
        const std::string trace = rig.device.Trace();
        // A flag that is up beforehand stops the bring-up before it opens anything, so there is no
        // channel to close and no delay to measure.
        if (c.at == kBefore) {
            EXPECT_EQ(trace, "") << "nothing opened";
            continue;
        }
        // How many slice reads fit before the cancel depends on the slice length, so only the
        // start and the end of the trace are checked.
        if (c.after == nullptr) {
            EXPECT_TRUE(trace.starts_with(kSlicedPrefix + "Write AA; Read 2")) << trace;
            EXPECT_TRUE(trace.ends_with("Read 2; Close")) << trace;
        } else {
            EXPECT_EQ(trace, kSlicedPrefix + c.after);
        }
        // The set-up sequence is the one write that begins with 80, so its absence shows that the
        // engine was not configured after the cancel.
        EXPECT_EQ(trace.find("Write 80"), std::string::npos) << "no set-up sequence";
        // When the clock set the flag and not a call, the clock's own record of the moment is
        // used.
        if (!setAt) setAt = rig.clock.setAt;
        ASSERT_TRUE(setAt.has_value());
        // One slice is the longest wait allowed after the flag goes up; this bounds how long a
        // caller waits for a cancelled bring-up to return.
        EXPECT_LE(rig.clock.Now() - *setAt, kBringUpSlice) << "ends within a slice";
    }
}

}  // namespace
}  // namespace vmx
