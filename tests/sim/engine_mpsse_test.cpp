// The simulated MPSSE engine against a recording SPI target: what each command does to the
// lines and the answer queue, commands split across writes, the bit mode gate, SPI
// transactions framed by chip select with the bytes the host asked for, and the commands the
// engine does not model reported rather than answered.

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <ostream>
#include <string>
#include <vector>

#include "sim/mpsse_engine.h"
#include "sim/mpsse_opcodes.h"
#include "tests/support/case_name.h"
#include "usb/device.h"

namespace vmx::sim {
namespace {

using Bytes = std::vector<uint8_t>;

// Records the transaction as text ("S 03 2E D") and answers scripted MISO bytes, then 0xA5.
class RecordingTarget final : public SpiTarget {
  public:
    // Nothing in this file clears the log, so a test that compares it sees each select, byte and
    // deselect since the target was built, in order.
    void Select() override { log += "S "; }
    uint8_t Transfer(uint8_t mosi) override {
        // Four chars hold exactly two hex digits, a space and the terminating null: 0x03 becomes
        // "03 ".
        char text[4];
        std::snprintf(text, sizeof text, "%02X ", mosi);
        log += text;
        ++transfers;
        // The byte is logged and counted before this check, so a transfer without scripted MISO
        // still shows in the log. 0xA5 differs from the 0xFF that DI reads with no chip selected,
        // so the two cases can be told apart.
        if (miso.empty()) return 0xA5;
        const uint8_t b = miso.front();
        miso.pop_front();
        return b;
    }
    void Deselect() override { log += "D "; }

    std::string log;
    std::deque<uint8_t> miso;
    // Counts bytes alone, without selects and deselects, so a transfer of 65536 bytes can be
    // checked without spelling out its log.
    int transfers = 0;
};

// Fixture for the tests that start in MPSSE mode with no line driven. A test that needs the engine
// before its first mode change has to build its own, as EngineMode does.
class EngineTest : public ::testing::Test {
  protected:
    void SetUp() override { engine.SetBitMode(0, usb::kBitModeMpsse); }

    // Takes the whole answer queue. The buffer has 8 bytes more than pending() reports, so a Read
    // that returned more than the reported count would show as extra bytes in the comparison. The
    // resize then cuts the buffer to what Read returned, down to an empty vector.
    Bytes Drain() {
        Bytes out(engine.pending() + 8);
        out.resize(engine.Read(out));
        return out;
    }

    // Must stay declared before the engine: members are initialised in declaration order and the
    // engine is constructed from this target.
    RecordingTarget target;
    MpsseEngine engine{target};
};

// ---- Line state, answers and the opcode table ------------------------------------------

// The lines, divisor and loopback a case does not name stay as after reset: all zero, off.
struct CommandCase {
    const char* what;
    Bytes stream;
    // A case that leaves this out asserts that the stream queues no answer at all; the default is
    // a checked value, not a skipped one.
    Bytes answer = {};
    uint8_t lowValue = 0;
    uint8_t lowDirection = 0;
    uint8_t highValue = 0;
    uint8_t highDirection = 0;
    uint16_t divisor = 0;
    bool loopback = false;
};
// GoogleTest finds this overload through the namespace of CommandCase and prints the name of the
// case instead of the raw bytes of the struct.
void PrintTo(const CommandCase& c, std::ostream* os) {
    *os << c.what;
}

class Commands : public EngineTest, public ::testing::WithParamInterface<CommandCase> {};

// Checks the complete state after each stream, not just the part that the case is about, so a
// command that also disturbed another line, the divisor or loopback would fail here.
TEST_P(Commands, SetTheLinesAndAnswer) {
    const CommandCase& c = GetParam();
    SCOPED_TRACE(c.what);
    engine.Write(c.stream);
    EXPECT_EQ(Drain(), c.answer);
    EXPECT_EQ(engine.lowValue(), c.lowValue);
    EXPECT_EQ(engine.lowDirection(), c.lowDirection);
    EXPECT_EQ(engine.highValue(), c.highValue);
    EXPECT_EQ(engine.highDirection(), c.highDirection);
    EXPECT_EQ(engine.clockDivisor(), c.divisor);
    EXPECT_EQ(engine.loopback(), c.loopback);
}

// In the set-up sequence 80 FF 0B gives the low value and direction, 82 0F 0F the high pair, 86 03
// 00 the divisor 3, and 85 leaves loopback off. A byte that is no command is answered with FA and
// the byte itself, so 98 9B 9F queues six bytes.
INSTANTIATE_TEST_SUITE_P(
    Engine, Commands,
    ::testing::Values(
        CommandCase{.what = "set-up sequence",
                    .stream = {0x80, 0xFF, 0x0B, 0x82, 0x0F, 0x0F, 0x86, 0x03, 0x00, 0x85},
                    .lowValue = 0xFF,
                    .lowDirection = 0x0B,
                    .highValue = 0x0F,
                    .highDirection = 0x0F,
                    .divisor = 3},
        CommandCase{.what = "loopback on", .stream = {0x84}, .loopback = true},
        CommandCase{.what = "loopback on then off", .stream = {0x84, 0x85}},
        CommandCase{
            .what = "divisor low byte first", .stream = {0x86, 0x34, 0x12}, .divisor = 0x1234},
        // The stray 0xAA shows that it swallowed no following byte.
        CommandCase{
            .what = "send immediate does nothing", .stream = {0x87, 0xAA}, .answer = {0xFA, 0xAA}},
        CommandCase{.what = "sync byte", .stream = {0xAA}, .answer = {0xFA, 0xAA}},
        CommandCase{.what = "bytes between the 2232H's commands are none",
                    .stream = {0x98, 0x9B, 0x9F},
                    .answer = {0xFA, 0x98, 0xFA, 0x9B, 0xFA, 0x9F}},
        CommandCase{.what = "bytes outside every family",
                    .stream = {0x00, 0x0F, 0x40, 0x7F, 0xFF},
                    .answer = {0xFA, 0x00, 0xFA, 0x0F, 0xFA, 0x40, 0xFA, 0x7F, 0xFA, 0xFF}},
        // With no chip selected the byte clocked in reads as MISO floats: 0xFF.
        CommandCase{.what = "answers keep their order",
                    .stream = {0xAA, 0x35, 0x00, 0x00, 0x5A, 0xAB},
                    .answer = {0xFA, 0xAA, 0xFF, 0xFA, 0xAB}}),
    testsupport::NameFromWhat{});

TEST(OpcodeTable, EveryByteIsClassifiedOnce) {
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    for (int code = 0; code < 256; ++code) {
        const auto byte = static_cast<uint8_t>(code);
        // The expected sets are written out as ranges here, independent of the opcode table, so
        // that a mistake in the table cannot confirm itself.
        const bool clocking = code >= 0x10 && code <= 0x3F;
        const bool fixed = (code >= 0x80 && code <= 0x89) || code == 0x4A || code == 0x4B ||
                           code == 0x6A || code == 0x6B || code == 0x6E || code == 0x6F;
        // The 2232H's own: clock divide, three-phase, clocking without data, clocking until
        // a GPIO level, drive-zero.
        const bool highSpeed = (code >= 0x8A && code <= 0x8F) || (code >= 0x94 && code <= 0x97) ||
                               (code >= 0x9C && code <= 0x9E);
        EXPECT_EQ(IsEngineCommand(byte), clocking || fixed || highSpeed) << "byte " << code;
        // The implication runs one way: a byte with a table entry must be an engine command, but a
        // command may lack an entry. 0x81 is such a command, reported as unmodelled further down.
        if (const auto op = FindOpcode(byte)) {
            EXPECT_TRUE(IsEngineCommand(byte)) << "byte " << code;
            EXPECT_EQ(op->code, byte);
        }
    }
    // What the bridge link sends, send immediate and loopback are modelled; nothing else.
    Bytes modelled;
    // Collected in table order and compared as a sequence, so adding, removing or reordering an
    // entry fails the test until the list below is changed with it.
    for (const Opcode& op : kOpcodes) modelled.push_back(op.code);
    EXPECT_EQ(modelled, (Bytes{0x80, 0x82, 0x84, 0x85, 0x86, 0x87, 0x11, 0x35}));
}

// ---- Commands of the real engine that this one does not model -------------------------------

struct UnmodelledCase {
    const char* what;
    Bytes command;
};
void PrintTo(const UnmodelledCase& c, std::ostream* os) {
    *os << c.what;
}

class Unmodelled : public EngineTest, public ::testing::WithParamInterface<UnmodelledCase> {};

// Each is reported, answers nothing and takes the rest of its write with it: the 0xAB after
// it would otherwise be answered FA AB.
TEST_P(Unmodelled, AreReportedNotAnswered) {
    const UnmodelledCase& c = GetParam();
    SCOPED_TRACE(c.what);
    // The trailing 0xAA queues FA AA beforehand. Finding exactly that pair later shows both that
    // the unmodelled command added nothing and that it left earlier answers in place.
    engine.Write(Bytes{0x80, 0x00, 0xFB, 0xAA});  // chip selected: nothing may reach it
    Bytes stream = c.command;
    stream.push_back(0xAB);
    engine.Write(stream);
    // One entry for the whole command: for 10 00 00 5A the list is just 10, so the operands are
    // not reported as commands of their own.
    EXPECT_EQ(engine.unmodelledCommands(), (Bytes{c.command[0]}));
    EXPECT_EQ(Drain(), (Bytes{0xFA, 0xAA}));
    // A select without a deselect: the chip stays selected through the failed command, and no byte
    // of it reached the target.
    EXPECT_EQ(target.log, "S ");
    EXPECT_EQ(engine.clockedBits(), 0u);
    // The next write decodes afresh.
    engine.Write(Bytes{0xAC});
    // Only the new byte is answered, so neither the operands nor the 0xAB were kept as the
    // beginning of a later command.
    EXPECT_EQ(Drain(), (Bytes{0xFA, 0xAC}));
}

// Commands that take operands carry them here. If the engine dropped just the opcode, the 00 after
// 0x20 would be decoded as a bad command and answered FA 00.
INSTANTIATE_TEST_SUITE_P(
    Engine, Unmodelled,
    ::testing::Values(
        UnmodelledCase{.what = "read low byte", .command = {0x81}},
        UnmodelledCase{.what = "read high byte", .command = {0x83}},
        UnmodelledCase{.what = "wait on IO high", .command = {0x88}},
        UnmodelledCase{.what = "wait on IO low", .command = {0x89}},
        UnmodelledCase{.what = "bytes out on the rising edge", .command = {0x10, 0x00, 0x00, 0x5A}},
        UnmodelledCase{.what = "bytes in only", .command = {0x20, 0x00, 0x00}},
        UnmodelledCase{.what = "bits out", .command = {0x13, 0x03, 0xA0}},
        UnmodelledCase{.what = "bytes out and in LSB first", .command = {0x39, 0x00, 0x00, 0x01}},
        UnmodelledCase{.what = "TMS out", .command = {0x4B, 0x02, 0x07}},
        UnmodelledCase{.what = "2232H divide by five off", .command = {0x8A}},
        UnmodelledCase{.what = "2232H three-phase clocking off", .command = {0x8D}},
        UnmodelledCase{.what = "2232H clock bytes without data", .command = {0x8F, 0x00, 0x00}},
        UnmodelledCase{.what = "2232H clock until GPIOL1 high", .command = {0x94}},
        UnmodelledCase{.what = "2232H clock bytes until GPIOL1 low", .command = {0x9D, 0, 0}},
        UnmodelledCase{.what = "2232H drive zero only", .command = {0x9E, 0x00, 0x00}}),
    testsupport::NameFromWhat{});

TEST_F(EngineTest, AnUnmodelledCommandMidStreamKeepsWhatCameBefore) {
    // 86 03 00 sets the divisor and 80 00 FB selects the chip. Then 81 ends the decoding of this
    // write, so 86 05 00 is discarded and the divisor stays 3 instead of becoming 5.
    engine.Write(Bytes{0x86, 0x03, 0x00, 0x80, 0x00, 0xFB, 0x81, 0x86, 0x05, 0x00});
    EXPECT_EQ(engine.unmodelledCommands(), (Bytes{0x81}));
    EXPECT_EQ(engine.clockDivisor(), 3);  // the divisor after it never ran
    EXPECT_TRUE(engine.chipSelected());
    EXPECT_EQ(engine.pending(), 0u);
}

// ---- Command boundaries and the bit mode gate -------------------------------------------

TEST_F(EngineTest, CommandsSplitAnywhereActAsIfWrittenWhole) {
    // Mixes commands of different lengths so that the splits fall after an opcode, inside a length
    // and inside data. The last two clocking commands come after the deselect, so their bytes must
    // not reach the target.
    const Bytes stream{0x80, 0xFF, 0x0B, 0x86, 0x03, 0x00, 0xAA, 0x80, 0x00,
                       0xFB, 0x35, 0x02, 0x00, 0x03, 0x23, 0x00, 0x80, 0x18,
                       0xFB, 0x11, 0x00, 0x00, 0xF0, 0x35, 0x00, 0x00, 0x0F};
    RecordingTarget wholeTarget;
    MpsseEngine whole{wholeTarget};
    whole.SetBitMode(0, usb::kBitModeMpsse);
    whole.Write(stream);
    Bytes expected(whole.pending());
    whole.Read(expected);
    // Two bytes for the bad command AA, three for 35 02 00 and one for the final 35 00 00; 0x11
    // answers nothing. The assert keeps an empty reference from making the comparisons below pass.
    ASSERT_EQ(expected.size(), 6u);

    // Runs from 1 to 26 for the 27 bytes, so both parts hold at least one byte.
    for (std::size_t split = 1; split < stream.size(); ++split) {
        SCOPED_TRACE("split at " + std::to_string(split));
        // A new target and engine for each split, so that no log, line state or half command
        // carries over from the previous one.
        RecordingTarget t;
        MpsseEngine e{t};
        e.SetBitMode(0, usb::kBitModeMpsse);
        e.Write(std::span(stream).first(split));
        e.Write(std::span(stream).subspan(split));
        Bytes got(e.pending());
        e.Read(got);
        EXPECT_EQ(got, expected);
        EXPECT_EQ(t.log, wholeTarget.log);
        EXPECT_EQ(e.clockDivisor(), 3);
    }
}

TEST_F(EngineTest, ByteByByteWritesDecodeTheSameStream) {
    const Bytes frame{0x80, 0x00, 0xFB, 0x35, 0x02, 0x00, 0x03, 0x25, 0x00, 0x80, 0x18, 0xFB};
    // With one byte to a write, the engine has to hold opcode, length and data across calls: 80 00
    // FB can select the chip only at its third byte.
    for (uint8_t b : frame) engine.Write(std::span(&b, 1));
    EXPECT_EQ(target.log, "S 03 25 00 D ");
    EXPECT_EQ(Drain().size(), 3u);
}

// A plain TEST, since the fixture would already have switched the engine to MPSSE mode.
TEST(EngineMode, NothingActsOutsideMpsseMode) {
    RecordingTarget target;
    MpsseEngine engine{target};
    const Bytes stream{0xAA, 0x80, 0x00, 0xFB, 0x11, 0x00, 0x00, 0x55, 0x86, 0x03, 0x00};
    for (uint8_t mode : {usb::kBitModeReset, uint8_t{0x01}, uint8_t{0x40}}) {
        engine.SetBitMode(0, mode);
        engine.Write(stream);
        EXPECT_FALSE(engine.mpsseMode());
        EXPECT_EQ(engine.pending(), 0u);
        EXPECT_EQ(engine.lowDirection(), 0);
        EXPECT_EQ(engine.clockDivisor(), 0);
        EXPECT_EQ(target.log, "");
    }
    engine.SetBitMode(0, usb::kBitModeMpsse);
    engine.Write(Bytes{0xAA});
    // Two bytes are the answer to this 0xAA alone. Had the streams written in the other modes been
    // stored, their own 0xAA would add to the count.
    EXPECT_EQ(engine.pending(), 2u);
}

TEST_F(EngineTest, ResetDropsThePartialCommandAndReleasesTheLines) {
    engine.Write(Bytes{0x80, 0x00, 0xFB, 0x86, 0x03});  // chip selected, divisor half sent
    engine.ResetDevice();
    EXPECT_FALSE(engine.mpsseMode());
    // The D comes from the reset itself: it releases the driven chip select, and the target sees
    // the end of its transaction.
    EXPECT_EQ(target.log, "S D ");
    engine.SetBitMode(0, usb::kBitModeMpsse);
    engine.Write(Bytes{0x00, 0xAA});
    // Had 86 03 survived, 00 would have completed it and only AA would be answered.
    EXPECT_EQ(Drain(), (Bytes{0xFA, 0x00, 0xFA, 0xAA}));
    EXPECT_EQ(engine.clockDivisor(), 0);
    EXPECT_EQ(engine.lowDirection(), 0);
}

// A write frame cut inside its clocking command, chip selected: the transmit purge keeps the
// half command, so the next bytes would be clocked as its data; leaving MPSSE mode drops it
// without clocking a byte and deselects the chip.
TEST_F(EngineTest, OnlyLeavingMpsseModeDropsAHalfReceivedCommand) {
    // 11 02 00 asks for three data bytes and just the first, 02, is there, so two are still owed.
    const Bytes cut{0x80, 0x00, 0xFB, 0x11, 0x02, 0x00, 0x02};
    const Bytes next{0x80, 0x18, 0xFB, 0xAA};
    {
        RecordingTarget kept;
        MpsseEngine purged{kept};
        purged.SetBitMode(0, usb::kBitModeMpsse);
        purged.Write(cut);
        purged.PurgeTx();
        purged.Write(next);
        // 80 and 18 fill the two owed places, so the deselect command is lost as such and no D
        // follows.
        EXPECT_EQ(kept.log, "S 02 80 18 ") << "the next bytes became the command's data";
    }
    engine.Write(cut);
    engine.SetBitMode(0, usb::kBitModeReset);
    EXPECT_EQ(target.log, "S D ");
    EXPECT_FALSE(engine.chipSelected());
    // The one data byte that had arrived was not clocked either: a clocking command acts once its
    // data is complete.
    EXPECT_EQ(engine.clockedBits(), 0u);
    engine.SetBitMode(0, usb::kBitModeMpsse);
    engine.Write(next);
    EXPECT_EQ(Drain(), (Bytes{0xFA, 0xAA}));
    // The second write sets 0x18, which has the chip select bit 0x08 high, so it neither selects
    // the chip again nor adds a second deselect.
    EXPECT_EQ(target.log, "S D ");
    EXPECT_EQ(engine.clockedBits(), 0u);
}

// ---- SPI framing by chip select -----------------------------------------------------------

struct FrameCase {
    const char* what;
    Bytes frame;
    Bytes miso = {};
    const char* transaction;
    Bytes answer = {};
};
void PrintTo(const FrameCase& c, std::ostream* os) {
    *os << c.what;
}

class Frames : public EngineTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(Frames, BecomeOneTransaction) {
    const FrameCase& c = GetParam();
    SCOPED_TRACE(c.what);
    // 80 FF 0B drives chip select high, so the log is still empty when the frame starts and the
    // expected text can begin with the frame's own S.
    engine.Write(Bytes{0x80, 0xFF, 0x0B, 0x82, 0x0F, 0x0F, 0x86, 0x03, 0x00, 0x85});
    target.miso.assign(c.miso.begin(), c.miso.end());
    engine.Write(c.frame);
    EXPECT_EQ(target.log, c.transaction);
    EXPECT_EQ(Drain(), c.answer);
    EXPECT_FALSE(engine.chipSelected());
    // These values come from the closing 80 18 FB that the frames share; a new case has to end
    // with the same command.
    EXPECT_EQ(engine.lowValue(), 0x18);
    EXPECT_EQ(engine.lowDirection(), 0xFB);
}

// The length field is the byte count minus one: 05 00 clocks six bytes, 03 2E and four zeros,
// where 2E is register 46. The answer also holds the two bytes received while 03 2E went out, so
// the register value 12 34 56 78 starts at the third. The 0x11 frames read nothing and expect an
// empty answer.
INSTANTIATE_TEST_SUITE_P(
    Engine, Frames,
    ::testing::Values(FrameCase{.what = "read of 4-byte register 46",
                                .frame = {0x80, 0x00, 0xFB, 0x35, 0x05, 0x00, 0x03, 0x2E, 0x00,
                                          0x00, 0x00, 0x00, 0x80, 0x18, 0xFB},
                                .miso = {0x11, 0x22, 0x12, 0x34, 0x56, 0x78},
                                .transaction = "S 03 2E 00 00 00 00 D ",
                                .answer = {0x11, 0x22, 0x12, 0x34, 0x56, 0x78}},
                      FrameCase{.what = "read of 2-byte register 35",
                                .frame = {0x80, 0x00, 0xFB, 0x35, 0x03, 0x00, 0x03, 0x23, 0x00,
                                          0x00, 0x80, 0x18, 0xFB},
                                .miso = {0xFF, 0xFF, 0x01, 0x02},
                                .transaction = "S 03 23 00 00 D ",
                                .answer = {0xFF, 0xFF, 0x01, 0x02}},
                      FrameCase{.what = "write of 3-byte register 22",
                                .frame = {0x80, 0x00, 0xFB, 0x11, 0x04, 0x00, 0x02, 0x16, 0xAB,
                                          0xCD, 0xEF, 0x80, 0x18, 0xFB},
                                .transaction = "S 02 16 AB CD EF D "},
                      FrameCase{.what = "command 0x31",
                                .frame = {0x80, 0x00, 0xFB, 0x11, 0x02, 0x00, 0x02, 0x25, 0x31,
                                          0x80, 0x18, 0xFB},
                                .transaction = "S 02 25 31 D "}),
    testsupport::NameFromWhat{});

struct ClockingCase {
    const char* what;
    Bytes command;  // written while the chip is selected, DO driven low
    Bytes miso = {};
    const char* transfers;
    Bytes answer = {};
    // Eight for each byte clocked, counted once even when data goes out and in at the same time:
    // two bytes through 0x35 make 16.
    uint64_t bits;
};
void PrintTo(const ClockingCase& c, std::ostream* os) {
    *os << c.what;
}

class Clocking : public EngineTest, public ::testing::WithParamInterface<ClockingCase> {};

TEST_P(Clocking, ClocksExactlyTheLengthInTheOrderAsked) {
    const ClockingCase& c = GetParam();
    SCOPED_TRACE(c.what);
    target.miso.assign(c.miso.begin(), c.miso.end());
    engine.Write(Bytes{0x80, 0x00, 0xFB});
    engine.Write(c.command);
    // Also proves that the command took exactly its data. If it still waited for a byte, this 80
    // would be swallowed as data and the expected D would be missing.
    engine.Write(Bytes{0x80, 0x08, 0xFB});
    EXPECT_EQ(target.log, std::string("S ") + c.transfers + "D ");
    EXPECT_EQ(Drain(), c.answer);
    EXPECT_EQ(engine.clockedBits(), c.bits);
}

INSTANTIATE_TEST_SUITE_P(
    Engine, Clocking,
    ::testing::Values(ClockingCase{.what = "length 0 clocks one byte",
                                   .command = {0x11, 0x00, 0x00, 0x5A},
                                   .transfers = "5A ",
                                   .bits = 8},
                      ClockingCase{.what = "bytes out and in answer what the target sends",
                                   .command = {0x35, 0x01, 0x00, 0x01, 0x02},
                                   .miso = {0x00, 0x77},
                                   .transfers = "01 02 ",
                                   .answer = {0x00, 0x77},
                                   .bits = 16}),
    testsupport::NameFromWhat{});

TEST_F(EngineTest, LongByteCountsClockEveryByte) {
    Bytes command{0x35, 0xFF, 0x00};  // 256 bytes out and in
    // Three bytes of opcode and length, then the data; resize keeps the first three and fills the
    // rest with 0x42.
    command.resize(3 + 256, 0x42);
    engine.Write(Bytes{0x80, 0x00, 0xFB});
    engine.Write(command);
    EXPECT_EQ(target.transfers, 256);
    EXPECT_EQ(engine.pending(), 256u);
    // FF FF is 65535, so the count is 65536. That does not fit in 16 bits: a count held in a
    // uint16_t would wrap to 0.
    Bytes longest{0x35, 0xFF, 0xFF};  // 65536 bytes, the longest a command can ask for
    longest.resize(3 + 65536, 0x00);
    engine.Write(longest);
    EXPECT_EQ(target.transfers, 256 + 65536);
    // Nothing is read between the two commands, so the queue has to hold both answers, 65792
    // bytes, without dropping one.
    EXPECT_EQ(engine.pending(), 256u + 65536u);
}

struct IdleLineCase {
    const char* what;
    Bytes lines;  // set-low-byte command before the clocking
    bool loopback = false;
    Bytes answer;
    // The empty default asserts that the target was neither selected nor sent a byte.
    const char* log = "";
};
void PrintTo(const IdleLineCase& c, std::ostream* os) {
    *os << c.what;
}

class IdleLines : public EngineTest, public ::testing::WithParamInterface<IdleLineCase> {};

TEST_P(IdleLines, DecideWhatDiReads) {
    const IdleLineCase& c = GetParam();
    SCOPED_TRACE(c.what);
    if (c.loopback) engine.Write(Bytes{0x84});
    engine.Write(c.lines);
    // Two different bytes, neither equal to 0xFF nor to the target's 0xA5, so the answer shows
    // whether DI was floating, looped back or driven by the target.
    engine.Write(Bytes{0x35, 0x01, 0x00, 0x5A, 0xC3});
    EXPECT_EQ(Drain(), c.answer);
    EXPECT_EQ(target.log, c.log);
}

// Chip select is bit 0x08 of the low byte and counts when its direction bit is set and its value
// is low. Direction FB includes that bit and F3 does not, so 80 00 F3 leaves the chip unselected
// although the value is 0.
INSTANTIATE_TEST_SUITE_P(
    Engine, IdleLines,
    ::testing::Values(
        IdleLineCase{.what = "CS driven high", .lines = {0x80, 0x08, 0xFB}, .answer = {0xFF, 0xFF}},
        IdleLineCase{
            .what = "CS low but not driven", .lines = {0x80, 0x00, 0xF3}, .answer = {0xFF, 0xFF}},
        IdleLineCase{.what = "loopback while deselected",
                     .lines = {0x80, 0x08, 0xFB},
                     .loopback = true,
                     .answer = {0x5A, 0xC3}},
        IdleLineCase{.what = "loopback while selected: the target still hears DO",
                     .lines = {0x80, 0x00, 0xFB},
                     .loopback = true,
                     .answer = {0x5A, 0xC3},
                     .log = "S 5A C3 "}),
    testsupport::NameFromWhat{});

// ---- Draining and purging the answer queue ---------------------------------------------------

TEST_F(EngineTest, ReadDrainsAtMostWhatIsAsked) {
    // Three bad commands queue six bytes. The buffer of four takes the oldest four, the second
    // read gets the remaining two, and a read of the empty queue returns 0.
    engine.Write(Bytes{0xAA, 0xAB, 0xAC});
    Bytes out(4);
    EXPECT_EQ(engine.Read(out), 4u);
    EXPECT_EQ(out, (Bytes{0xFA, 0xAA, 0xFA, 0xAB}));
    EXPECT_EQ(engine.Read(out), 2u);
    EXPECT_EQ(engine.Read(out), 0u);
}

TEST_F(EngineTest, PurgeDropsQueuedAnswers) {
    engine.Write(Bytes{0xAA});
    EXPECT_EQ(engine.pending(), 2u);
    engine.PurgeRx();
    EXPECT_EQ(engine.pending(), 0u);
    engine.Write(Bytes{0xAB});
    // The purge removes queued answers but leaves the engine in MPSSE mode and decoding, so the
    // next bad command is answered as usual, with nothing of FA AA before it.
    EXPECT_EQ(Drain(), (Bytes{0xFA, 0xAB}));
}

}  // namespace
}  // namespace vmx::sim
