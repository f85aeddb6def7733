// The simulated board as a USB device library: which opens succeed, what a channel forwards
// to the engine and the chip, how a short read spends its time-out on the injected clock,
// what a closed channel does, and each named fault as the channel shows it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "chip/register_map.h"
#include "sim/simulated_board.h"
#include "usb/clock.h"
#include "usb/device.h"

namespace vmx::sim {
namespace {

using Bytes = std::vector<uint8_t>;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using usb::Status;

// Four commands in one write. The 0x86 command carries its divisor low byte first, so 0x03, 0x00
// sets 3; the 0x0B in the first command is what the engine later reports as its low direction.
// Neither value may change without BringUpLeavesTheEngineConfigured. The sequence draws no answer
// bytes, so nothing has to be read after it.
const Bytes kSetup{0x80, 0xFF, 0x0B, 0x82, 0x0F, 0x0F, 0x86, 0x03, 0x00, 0x85};

// Frames as the bridge link writes them.
Bytes ReadFrame(Register r) {
    // The length field holds the number of clocked bytes less one, low byte first. A register 4
    // bytes wide clocks 6 bytes (0x03, its number, 4 of padding), so the field is 5 and the whole
    // frame is 3 + 3 + 2 + 4 + 3 = 15 bytes.
    Bytes f{0x80, 0x00, 0xFB, 0x35, static_cast<uint8_t>(r.width + 1), 0x00, 0x03, r.number};
    // The answer comes back one byte for each byte clocked out, so the register's value needs this
    // padding to travel on. The caller must read width + 2 bytes, and the first two are zero.
    f.resize(f.size() + r.width, 0x00);
    // These three bytes end the transaction that the first three opened; the board counts its
    // accesses by such transactions.
    f.insert(f.end(), {0x80, 0x18, 0xFB});
    return f;
}

Bytes WriteFrame(Register r, uint32_t value) {
    Bytes f{0x80, 0x00, 0xFB, 0x11, static_cast<uint8_t>(r.width + 1), 0x00, 0x02, r.number};
    // Most significant byte first. With width 2 and value 0x0A0B, i = 1 pushes 0x0A and i = 0
    // pushes 0x0B.
    for (int i = r.width - 1; i >= 0; --i) f.push_back(static_cast<uint8_t>(value >> (8 * i)));
    f.insert(f.end(), {0x80, 0x18, 0xFB});
    return f;
}

// Fixture with a board on a clock that moves only when a test or a waiting read moves it, so
// elapsed times can be compared exactly. Tests drive the board through the channel and look at the
// result on the engine and chip behind it. After each test the teardown checks that the bytes sent
// held no command the engine does not model.
class BoardTest : public ::testing::Test {
  protected:
    // The link's bytes, as written here, are all commands the engine models.
    void TearDown() override { EXPECT_EQ(board.engine().unmodelledCommands().size(), 0u); }

    // Stays a void function because the ASSERT macros return from the function they stand in.
    void OpenChannel() {
        ASSERT_EQ(board.Open("Dual RS232 A", usb::kOpenByDescription, channel), Status::Ok);
        ASSERT_TRUE(channel);
    }

    // The link's bring-up, up to and including the set-up sequence.
    void BringUp() {
        OpenChannel();
        channel->Reset();
        channel->Purge(usb::kPurgeRx);
        channel->Reset();
        // Must follow the last Reset, since a reset takes the engine out of MPSSE mode and the
        // bytes below would then not be taken as commands.
        channel->SetBitMode(0, usb::kBitModeMpsse);
        channel->SetTimeouts(3000, 3000);
        Write(Bytes{0xAA});
        // 0xAA is no command, so the engine answers 0xFA and the byte itself. Reading both leaves
        // the queue empty, and a test's first read then starts at the first byte of its own
        // answer.
        ASSERT_EQ(Read(2), (Bytes{0xFA, 0xAA}));
        Write(kSetup);
        // From here a read that comes up short costs 300 ms on the clock; the tests that measure
        // time count on this figure.
        channel->SetTimeouts(300, 300);
    }

    // Returns the count the channel reported. The 99 is a marker: a channel that failed without
    // storing a count would show up as 99 where the tests expect 0.
    uint32_t Write(const Bytes& data, Status expected = Status::Ok) {
        uint32_t written = 99;
        EXPECT_EQ(channel->Write(data, written), expected);
        return written;
    }

    // Returns just the bytes received, so a short read shows as a shorter vector. Running out of
    // time is no error here: the status is still Ok, and a test has to look at the length or the
    // clock.
    Bytes Read(std::size_t wanted, Status expected = Status::Ok) {
        Bytes buffer(wanted);
        uint32_t received = 99;
        EXPECT_EQ(channel->Read(buffer, received), expected);
        // Capped at the request, so that a count that is too large is reported by the check below
        // and does not pad the result with zeros.
        buffer.resize(std::min<std::size_t>(received, wanted));
        EXPECT_LE(received, wanted);
        return buffer;
    }

    // Declared before the board, which is built on it, and the channel comes last. Members are
    // destroyed in reverse, so the channel goes first and the clock outlasts both.
    usb::ManualClock clock;
    SimulatedBoard board{clock};
    std::unique_ptr<usb::Channel> channel;
};

// One attempt to open: the description and flags passed to Open, the fault in force at the time,
// and the status that must come back.
struct OpenCase {
    const char* what;
    std::string description;
    uint32_t flags;
    Fault fault;
    Status status;
};
// GoogleTest finds this overload by argument-dependent lookup and names the failing case with it;
// otherwise it would dump the struct's bytes.
void PrintTo(const OpenCase& c, std::ostream* os) {
    *os << c.what;
}

class Opens : public BoardTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(Opens, SucceedOnlyForChannelAByDescription) {
    const OpenCase& c = GetParam();
    // A plan is the fault, a count and a seed. The count and seed matter only to some faults, so
    // here they stay 0.
    board.InjectFault({c.fault, 0, 0});
    EXPECT_EQ(board.Open(c.description, c.flags, channel), c.status);
    // A refused open must leave the pointer null, and the line below checks that it is not counted
    // as an open either.
    EXPECT_EQ(channel != nullptr, c.status == Status::Ok);
    EXPECT_EQ(board.openCount(), c.status == Status::Ok ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Board, Opens,
    ::testing::Values(
        OpenCase{"channel A", "Dual RS232 A", usb::kOpenByDescription, Fault::None, Status::Ok},
        OpenCase{"channel B", "Dual RS232 B", usb::kOpenByDescription, Fault::None,
                 Status::DeviceNotFound},
        OpenCase{"product name without channel", "Dual RS232", usb::kOpenByDescription, Fault::None,
                 Status::DeviceNotFound},
        OpenCase{"opened by serial number", "Dual RS232 A", 1, Fault::None, Status::DeviceNotFound},
        OpenCase{"no device on the bus", "Dual RS232 A", usb::kOpenByDescription, Fault::NoDevice,
                 Status::DeviceNotFound}));

TEST_F(BoardTest, OneChannelAtATime) {
    OpenChannel();
    std::unique_ptr<usb::Channel> second;
    // A channel in use gives a different status from a missing one: DeviceNotOpened, not
    // DeviceNotFound. Closing the first channel is enough to free the board, though its object
    // still exists.
    EXPECT_EQ(board.Open("Dual RS232 A", usb::kOpenByDescription, second), Status::DeviceNotOpened);
    EXPECT_FALSE(second);
    EXPECT_EQ(channel->Close(), Status::Ok);
    EXPECT_EQ(board.Open("Dual RS232 A", usb::kOpenByDescription, second), Status::Ok);
    // Two of the three attempts succeeded; the refused one in the middle does not count.
    EXPECT_EQ(board.openCount(), 2);
    EXPECT_EQ(board.closeCount(), 1);
}

TEST_F(BoardTest, AClosedChannelRefusesEverythingAndMovesNothing) {
    BringUp();
    Write(Bytes{0xAB});  // an answer waits, but nobody may collect it
    ASSERT_EQ(channel->Close(), Status::Ok);
    const auto before = clock.Now();
    EXPECT_EQ(channel->Reset(), Status::InvalidHandle);
    EXPECT_EQ(channel->Purge(usb::kPurgeRx), Status::InvalidHandle);
    EXPECT_EQ(channel->SetBitMode(0, usb::kBitModeMpsse), Status::InvalidHandle);
    EXPECT_EQ(channel->SetTimeouts(1, 1), Status::InvalidHandle);
    EXPECT_EQ(Write(WriteFrame(reg::COMMAND, CMD_STOP), Status::InvalidHandle), 0u);
    // A closed channel returns at once, although its read time-out was 300 ms and two answer bytes
    // were waiting. An unplugged board differs: there the read still uses up its time-out.
    EXPECT_EQ(Read(2, Status::InvalidHandle), Bytes{});
    EXPECT_EQ(channel->Close(), Status::InvalidHandle);
    // The second Close failed and must not be counted again.
    EXPECT_EQ(board.closeCount(), 1);
    EXPECT_EQ(clock.Now(), before);
    EXPECT_TRUE(board.chip().commandLog().empty());
}

// The reverse of the fixture's order: the channel is declared outside the block, so the board is
// destroyed while the channel is still open. Calls on the channel must then fail cleanly, and
// Write must still set its count to 0.
TEST(BoardLifetime, AChannelOutlivingItsBoardIsClosed) {
    usb::ManualClock clock;
    std::unique_ptr<usb::Channel> channel;
    {
        SimulatedBoard board{clock};
        ASSERT_EQ(board.Open("Dual RS232 A", usb::kOpenByDescription, channel), Status::Ok);
    }
    uint32_t written = 99;
    EXPECT_EQ(channel->Write(Bytes{0xAA}, written), Status::InvalidHandle);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(channel->Close(), Status::InvalidHandle);
}

TEST_F(BoardTest, BringUpLeavesTheEngineConfigured) {
    BringUp();
    EXPECT_TRUE(board.engine().mpsseMode());
    EXPECT_EQ(board.engine().lowDirection(), 0x0B);
    EXPECT_EQ(board.engine().clockDivisor(), 3);
    // The values of the second SetTimeouts call, which replaced the 3000 ms used while waiting for
    // the sync answer.
    EXPECT_EQ(board.readTimeoutMs(), 300u);
    EXPECT_EQ(board.writeTimeoutMs(), 300u);
    EXPECT_EQ(clock.Now(), milliseconds(0));  // the sync answer came at once
}

TEST_F(BoardTest, FramesReachTheChipAndAnswerEveryClockedByte) {
    BringUp();
    EXPECT_EQ(Write(WriteFrame(reg::PRESET_AMOUNT, 0x12345678)), 15u);
    EXPECT_EQ(board.chip().ReadRegisterValue(reg::PRESET_AMOUNT.number), 0x12345678u);
    EXPECT_EQ(Write(ReadFrame(reg::PRESET_AMOUNT)), 15u);
    EXPECT_EQ(Read(6), (Bytes{0x00, 0x00, 0x12, 0x34, 0x56, 0x78}));
    // Set directly on the chip, past the bridge, so it is not one of the transactions counted
    // below.
    board.chip().WriteRegisterValue(reg::OP_MODE.number, 0x0102);
    Write(ReadFrame(reg::OP_MODE));
    EXPECT_EQ(Read(4), (Bytes{0x00, 0x00, 0x01, 0x02}));
    // COMMAND is one byte wide, so its frame is 3 + 3 + 2 + 1 + 3 = 12 bytes.
    EXPECT_EQ(Write(WriteFrame(reg::COMMAND, CMD_SD_STOP)), 12u);
    EXPECT_EQ(board.chip().commandLog(), Bytes{CMD_SD_STOP});
    // Two write frames and two read frames.
    EXPECT_EQ(board.chip().transactionCount(), 4u);
    EXPECT_EQ(clock.Now(), milliseconds(0));
}

TEST_F(BoardTest, AShortReadLastsTheReadTimeOut) {
    BringUp();
    Write(Bytes{0xAA, 0xAB});  // four answer bytes
    // The queue holds FA AA FA AB. This read takes three, so the next one finds only AB, waits its
    // full 300 ms for two more bytes and then hands over the one it has.
    EXPECT_EQ(Read(3), (Bytes{0xFA, 0xAA, 0xFA}));
    EXPECT_EQ(clock.Now(), milliseconds(0));  // enough was there: no wait
    EXPECT_EQ(Read(3), Bytes{0xAB});
    EXPECT_EQ(clock.Now(), milliseconds(300));
    EXPECT_EQ(Read(3), Bytes{});
    EXPECT_EQ(clock.Now(), milliseconds(600));
    // The read time-out is the first argument. The next empty read takes the clock from 600 to 600
    // + 1234 = 1834 ms.
    channel->SetTimeouts(1234, 300);
    EXPECT_EQ(Read(1), Bytes{});
    EXPECT_EQ(clock.Now(), milliseconds(1834));
    EXPECT_EQ(Read(0), Bytes{});  // asking for nothing is always satisfied
    EXPECT_EQ(clock.Now(), milliseconds(1834));
}

// The cost is charged per Write call, not per byte: one byte and then two bytes take 2 x 250 = 500
// microseconds. Opening the channel adds nothing.
TEST(BoardAccessCost, EveryWriteMovesTheClockOn) {
    usb::ManualClock clock;
    SimulatedBoard board{clock, microseconds(250)};
    std::unique_ptr<usb::Channel> channel;
    ASSERT_EQ(board.Open("Dual RS232 A", usb::kOpenByDescription, channel), Status::Ok);
    uint32_t written = 0;
    channel->Write(Bytes{0x87}, written);
    channel->Write(Bytes{0x87, 0x87}, written);
    EXPECT_EQ(clock.Now(), microseconds(500));
}

TEST_F(BoardTest, PurgeBitModeAndResetDropWhatTheyDrop) {
    BringUp();
    Write(Bytes{0xAA});
    EXPECT_EQ(channel->Purge(usb::kPurgeRx), Status::Ok);
    EXPECT_EQ(board.engine().pending(), 0u);

    // The transmit purge keeps a half-received command (the case a host must survive);
    // leaving MPSSE mode drops it.
    Write(Bytes{0x86, 0x07});  // half a divisor command
    EXPECT_EQ(channel->Purge(usb::kPurgeTx), Status::Ok);
    // Together with the two bytes kept across the purge this makes 0x86, 0x07, 0x00, so the
    // divisor becomes 7.
    Write(Bytes{0x00});  // completes it
    EXPECT_EQ(board.engine().pending(), 0u);
    EXPECT_EQ(board.engine().clockDivisor(), 7);
    // Again half a divisor command, this time for 5. Had the mode change kept it, the 0x00 below
    // would set the divisor to 5; instead that byte stands alone, is answered as no command, and
    // the divisor stays 7.
    Write(Bytes{0x86, 0x05});
    EXPECT_EQ(channel->SetBitMode(0, usb::kBitModeReset), Status::Ok);
    EXPECT_EQ(channel->SetBitMode(0, usb::kBitModeMpsse), Status::Ok);
    Write(Bytes{0x00});  // no longer completes it: no command
    EXPECT_EQ(Read(2), (Bytes{0xFA, 0x00}));
    EXPECT_EQ(board.engine().clockDivisor(), 7);

    // An empty mask is refused, and so is one with bit 2 set, whether alone (4) or along with the
    // two lower bits (7).
    for (uint32_t mask : {0u, 4u, 7u}) {
        EXPECT_EQ(channel->Purge(mask), Status::InvalidParameter) << "mask " << mask;
    }

    // Leaves two answer bytes waiting and half a command received. Reset must drop both and also
    // leave MPSSE mode, which is why the mode is set again before the 0x00 shows that the half
    // command is gone.
    Write(Bytes{0xAA, 0x86, 0x07});
    EXPECT_EQ(channel->Reset(), Status::Ok);
    EXPECT_EQ(board.engine().pending(), 0u);
    EXPECT_FALSE(board.engine().mpsseMode());
    channel->SetBitMode(0, usb::kBitModeMpsse);
    Write(Bytes{0x00});
    EXPECT_EQ(Read(2), (Bytes{0xFA, 0x00}));
}

// ---- Faults ---------------------------------------------------------------------------------

struct SyncCase {
    const char* what;
    Fault fault;
    // What two reads of 2 bytes give after a single sync byte. Each read that gets fewer than 2
    // adds the full 3000 ms to the elapsed time below.
    Bytes firstRead;
    Bytes secondRead;
    milliseconds elapsed;
};
void PrintTo(const SyncCase& c, std::ostream* os) {
    *os << c.what;
}

class SyncFaults : public BoardTest, public ::testing::WithParamInterface<SyncCase> {};

TEST_P(SyncFaults, ShapeTheAnswerToTheSyncByte) {
    const SyncCase& c = GetParam();
    // Injected before the channel is opened. BringUp cannot be used here, because it asserts the
    // normal sync answer that these faults change.
    board.InjectFault({c.fault, 0, 0});
    OpenChannel();
    channel->SetBitMode(0, usb::kBitModeMpsse);
    channel->SetTimeouts(3000, 3000);
    Write(Bytes{0xAA});
    EXPECT_EQ(Read(2), c.firstRead);
    EXPECT_EQ(Read(2), c.secondRead);
    EXPECT_EQ(clock.Now(), c.elapsed);
    // Later bytes that are no command are answered normally.
    Write(Bytes{0xAB});
    // Only the first answer is shaped; this one is whole under each of the faults.
    EXPECT_EQ(Read(2), (Bytes{0xFA, 0xAB}));
}

// Without a fault the first read is served at once and the second finds nothing: 3000 ms. A late
// answer costs the same the other way round, empty first and then complete. A partial answer
// leaves both reads short, which makes 6000 ms.
INSTANTIATE_TEST_SUITE_P(
    Board, SyncFaults,
    ::testing::Values(SyncCase{"no fault", Fault::None, {0xFA, 0xAA}, {}, milliseconds(3000)},
                      SyncCase{"silent", Fault::SilentSync, {}, {}, milliseconds(6000)},
                      SyncCase{"late", Fault::LateSync, {}, {0xFA, 0xAA}, milliseconds(3000)},
                      SyncCase{"partial", Fault::PartialSync, {0xFA}, {}, milliseconds(6000)},
                      SyncCase{"wrong", Fault::WrongSync, {0x12, 0x34}, {}, milliseconds(3000)}));

// After the bring-up, with PRESET_AMOUNT holding 0x12345678 and DECEL_RATE 0x0102: one read
// frame, one write frame of DECEL_RATE = 0x0A0B, then what the chip holds.
struct AccessCase {
    const char* what;
    FaultPlan plan;
    // The answer is to the read of PRESET_AMOUNT; the two fields below belong to the write of
    // DECEL_RATE. A write that takes effect reports 13 bytes and leaves 0x0A0B, while one that
    // writes nothing reports 0 and leaves the old 0x0102.
    Bytes answer;
    uint32_t written;
    uint32_t decelAfter;
};
void PrintTo(const AccessCase& c, std::ostream* os) {
    *os << c.what;
}

class AccessFaults : public BoardTest, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(AccessFaults, ChangeRegisterAccessesOnly) {
    const AccessCase& c = GetParam();
    BringUp();
    board.chip().WriteRegisterValue(reg::PRESET_AMOUNT.number, 0x12345678);
    board.chip().WriteRegisterValue(reg::DECEL_RATE.number, 0x0102);
    // Comes after the bring-up and the presets, so the two frames below are the first accesses the
    // plan acts on.
    board.InjectFault(c.plan);
    // The count is ignored on purpose: it is 15 in most cases but 0 when writes write nothing, and
    // the status is Ok either way.
    Write(ReadFrame(reg::PRESET_AMOUNT));
    EXPECT_EQ(Read(6), c.answer);
    EXPECT_EQ(Write(WriteFrame(reg::DECEL_RATE, 0x0A0B)), c.written);
    EXPECT_EQ(board.chip().ReadRegisterValue(reg::DECEL_RATE.number), c.decelAfter);
    // Bytes that open no frame are not register accesses and pass untouched.
    Write(Bytes{0xAB});
    EXPECT_EQ(Read(2), (Bytes{0xFA, 0xAB}));
}

// The count of ShortAnswers is the number of answer bytes let through: 3 of 6 gives 0, 0, 0x12,
// while 9 is more than the answer has and cuts nothing. DroppedAnswers with seed 0 drops every
// answer; another seed makes it choose. A frozen chip still reads and writes its registers
// normally.
INSTANTIATE_TEST_SUITE_P(
    Board, AccessFaults,
    ::testing::Values(
        AccessCase{"no fault", {}, {0, 0, 0x12, 0x34, 0x56, 0x78}, 13, 0x0A0B},
        AccessCase{"answers cut to 3", {Fault::ShortAnswers, 3, 0}, {0, 0, 0x12}, 13, 0x0A0B},
        AccessCase{"answers cut to 0", {Fault::ShortAnswers, 0, 0}, {}, 13, 0x0A0B},
        AccessCase{"a cut longer than the answer",
                   {Fault::ShortAnswers, 9, 0},
                   {0, 0, 0x12, 0x34, 0x56, 0x78},
                   13,
                   0x0A0B},
        AccessCase{"every answer dropped", {Fault::DroppedAnswers, 0, 0}, {}, 13, 0x0A0B},
        AccessCase{"writes write nothing", {Fault::WritesNothing, 0, 0}, {}, 0, 0x0102},
        AccessCase{"chip frozen",
                   {Fault::ChipNeverStops, 0, 0},
                   {0, 0, 0x12, 0x34, 0x56, 0x78},
                   13,
                   0x0A0B}));

// Which of `reads` register reads lose their answer, on a fresh board seeded with `seed`.
std::vector<bool> DropPattern(uint32_t seed, int reads) {
    // A new clock and board on each call, so the pattern depends on nothing but the seed and the
    // number of reads.
    usb::ManualClock clock;
    SimulatedBoard board{clock};
    board.InjectFault({Fault::DroppedAnswers, 0, seed});
    std::unique_ptr<usb::Channel> channel;
    board.Open("Dual RS232 A", usb::kOpenByDescription, channel);
    channel->SetBitMode(0, usb::kBitModeMpsse);
    uint32_t count = 0;
    channel->Write(Bytes{0xAA}, count);
    // Clears the two bytes that answered 0xAA; left in the queue, they would make the first
    // register read look answered.
    channel->Purge(usb::kPurgeRx);
    std::vector<bool> dropped;
    for (int i = 0; i < reads; ++i) {
        channel->Write(ReadFrame(reg::STATUS), count);
        // A write frame between reads must not shift the choices of the reads.
        channel->Write(WriteFrame(reg::DECEL_RATE, 0), count);
        Bytes answer(6);
        channel->Read(answer, count);
        // An answer is lost as a whole, so a dropped one shows as a read of no bytes.
        dropped.push_back(count == 0);
    }
    return dropped;
}

TEST(BoardDroppedAnswers, ASeedDropsAboutHalfAndRepeats) {
    const std::vector<bool> first = DropPattern(7, 64);
    EXPECT_EQ(first, DropPattern(7, 64));
    const auto drops = std::count(first.begin(), first.end(), true);
    // Wide limits around the expected 32 of 64, from a quarter to three quarters. The pattern for
    // a seed is fixed, so this result does not vary between runs.
    EXPECT_GT(drops, 16);
    EXPECT_LT(drops, 48);
    EXPECT_NE(first, DropPattern(8, 64));
}

TEST_F(BoardTest, UnpluggedAfterCountAccessesEverythingFails) {
    // Two accesses are allowed, and the third finds the board gone. The plan is set before BringUp
    // to show that the bring-up uses up none of them.
    board.InjectFault({Fault::UnplugAfter, 2, 0});
    BringUp();  // the bring-up is no register access
    Write(WriteFrame(reg::DECEL_RATE, 0x0A0B));
    Write(ReadFrame(reg::DECEL_RATE));
    EXPECT_EQ(Read(4), (Bytes{0, 0, 0x0A, 0x0B}));

    EXPECT_EQ(Write(ReadFrame(reg::DECEL_RATE), Status::DeviceGone), 0u);
    const auto before = clock.Now();
    EXPECT_EQ(Read(4, Status::DeviceGone), Bytes{});
    // The failing read still lasts its whole time-out, so a host loses 300 ms before it learns
    // that the device is gone.
    EXPECT_EQ(clock.Now() - before, milliseconds(300));
    EXPECT_EQ(Write(Bytes{0xAB}, Status::DeviceGone), 0u);
    EXPECT_EQ(channel->Purge(usb::kPurgeRx), Status::DeviceGone);
    EXPECT_EQ(channel->Reset(), Status::DeviceGone);
    EXPECT_EQ(channel->SetBitMode(0, 0), Status::DeviceGone);
    EXPECT_EQ(channel->SetTimeouts(1, 1), Status::DeviceGone);
    // The read frame that met the unplugged board never reached the chip.
    EXPECT_EQ(board.chip().transactionCount(), 2u);

    // Closing still lets go of the handle; the board stays gone.
    EXPECT_EQ(channel->Close(), Status::DeviceGone);
    EXPECT_EQ(board.closeCount(), 1);
    // Once the handle is closed, that comes first: the status is InvalidHandle, no longer
    // DeviceGone.
    EXPECT_EQ(channel->Reset(), Status::InvalidHandle);
    std::unique_ptr<usb::Channel> again;
    EXPECT_EQ(board.Open("Dual RS232 A", usb::kOpenByDescription, again), Status::DeviceNotFound);
}

// With a count of 0 the very first frame fails, while the bring-up before it still succeeds.
TEST_F(BoardTest, UnplugAfterZeroKeepsTheBringUp) {
    board.InjectFault({Fault::UnplugAfter, 0, 0});
    BringUp();
    EXPECT_EQ(Write(WriteFrame(reg::COMMAND, CMD_STOP), Status::DeviceGone), 0u);
}

// The sync faults shape the first answer drawn without selecting the chip, whatever its byte.
TEST_F(BoardTest, TheSyncAnswerIsTheFirstAnswerOutsideATransaction) {
    // WrongSync suits this test because its 0x12, 0x34 cannot be mistaken for a real answer, which
    // shows exactly which answer the fault took.
    board.InjectFault({Fault::WrongSync, 0, 0});
    OpenChannel();
    channel->SetBitMode(0, usb::kBitModeMpsse);
    channel->SetTimeouts(300, 300);
    board.chip().WriteRegisterValue(reg::DECEL_RATE.number, 0x0102);
    Write(ReadFrame(reg::DECEL_RATE));  // answered inside a transaction
    EXPECT_EQ(Read(4), (Bytes{0, 0, 0x01, 0x02}));
    // The read frame above left the fault unused, so it falls on this byte although it is not
    // 0xAA. That uses it up, and the real sync byte below gets its normal answer.
    Write(Bytes{0xAB});
    EXPECT_EQ(Read(2), (Bytes{0x12, 0x34}));
    Write(Bytes{0xAA});
    EXPECT_EQ(Read(2), (Bytes{0xFA, 0xAA}));
}

// Three read frames written at once and ended by send-immediate, as a batch goes out:
// DECEL_RATE (4 answer bytes), PRESET_AMOUNT (6), OP_MODE (4). The faults act per
// transaction; a cut ends the answers, so a read never sees a later answer in an earlier place.
struct BatchCase {
    const char* what;
    FaultPlan plan;
    Status writeStatus;
    // The whole batch is 13 + 15 + 13 bytes of frames plus 1 for send-immediate, 42 in all. It is
    // one Write, so it reports all 42 or 0.
    uint32_t written;
    Status readStatus;
    Bytes answer;
    uint64_t transactions;  // that reached the chip
};
void PrintTo(const BatchCase& c, std::ostream* os) {
    *os << c.what;
}

class BatchFaults : public BoardTest, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(BatchFaults, ActOnEachTransaction) {
    const BatchCase& c = GetParam();
    BringUp();
    board.chip().WriteRegisterValue(reg::DECEL_RATE.number, 0x0102);
    board.chip().WriteRegisterValue(reg::PRESET_AMOUNT.number, 0x12345678);
    board.chip().WriteRegisterValue(reg::OP_MODE.number, 0x0015);
    board.InjectFault(c.plan);
    // The count is compared as a difference, so only transactions of the batch itself are
    // measured.
    const uint64_t before = board.chip().transactionCount();
    Bytes batch = ReadFrame(reg::DECEL_RATE);
    for (const Bytes& frame : {ReadFrame(reg::PRESET_AMOUNT), ReadFrame(reg::OP_MODE)}) {
        batch.insert(batch.end(), frame.begin(), frame.end());
    }
    batch.push_back(0x87);

    EXPECT_EQ(Write(batch, c.writeStatus), c.written);
    // 4 + 6 + 4 = 14 bytes, the complete answer; a case with fewer ends in a short read.
    EXPECT_EQ(Read(14, c.readStatus), c.answer);
    EXPECT_EQ(board.chip().transactionCount() - before, c.transactions);
}

const Bytes kWholeBatch{0, 0, 0x01, 0x02, 0, 0, 0x12, 0x34, 0x56, 0x78, 0, 0, 0x00, 0x15};

// The first count bytes of the full answer; count must not exceed its 14 bytes. A prefix is enough
// to describe a cut, because nothing follows the place where the answers end.
Bytes Leading(std::size_t count) {
    return Bytes(kWholeBatch.begin(), kWholeBatch.begin() + static_cast<std::ptrdiff_t>(count));
}

// A cut to 4 passes DECEL_RATE's 4 bytes, stops PRESET_AMOUNT after 4 of 6 and loses the rest: 8
// bytes, though all three transactions reach the chip. A cut to 6 equals the longest answer and
// changes nothing. Unplugged after one transaction, the chip has seen that one, but the write
// fails with 0 and its answer is lost. Unplugged after three, the batch is complete, since a
// fourth access would be the first to fail.
INSTANTIATE_TEST_SUITE_P(
    Board, BatchFaults,
    ::testing::Values(
        BatchCase{.what = "no fault",
                  .plan = {},
                  .writeStatus = Status::Ok,
                  .written = 42,
                  .readStatus = Status::Ok,
                  .answer = kWholeBatch,
                  .transactions = 3},
        BatchCase{.what = "cut to 4: the first answer whole, the second cut, the third lost",
                  .plan = {Fault::ShortAnswers, 4, 0},
                  .writeStatus = Status::Ok,
                  .written = 42,
                  .readStatus = Status::Ok,
                  .answer = Leading(8),
                  .transactions = 3},
        BatchCase{.what = "cut to 3: the first answer cut",
                  .plan = {Fault::ShortAnswers, 3, 0},
                  .writeStatus = Status::Ok,
                  .written = 42,
                  .readStatus = Status::Ok,
                  .answer = Leading(3),
                  .transactions = 3},
        BatchCase{.what = "cut to 6: every answer whole",
                  .plan = {Fault::ShortAnswers, 6, 0},
                  .writeStatus = Status::Ok,
                  .written = 42,
                  .readStatus = Status::Ok,
                  .answer = kWholeBatch,
                  .transactions = 3},
        BatchCase{.what = "every answer dropped",
                  .plan = {Fault::DroppedAnswers, 0, 0},
                  .writeStatus = Status::Ok,
                  .written = 42,
                  .readStatus = Status::Ok,
                  .answer = {},
                  .transactions = 3},
        BatchCase{.what = "the write writes nothing",
                  .plan = {Fault::WritesNothing, 0, 0},
                  .writeStatus = Status::Ok,
                  .written = 0,
                  .readStatus = Status::Ok,
                  .answer = {},
                  .transactions = 0},
        BatchCase{.what = "unplugged after the first transaction",
                  .plan = {Fault::UnplugAfter, 1, 0},
                  .writeStatus = Status::DeviceGone,
                  .written = 0,
                  .readStatus = Status::DeviceGone,
                  .answer = {},
                  .transactions = 1},
        BatchCase{.what = "unplugged after three transactions",
                  .plan = {Fault::UnplugAfter, 3, 0},
                  .writeStatus = Status::Ok,
                  .written = 42,
                  .readStatus = Status::Ok,
                  .answer = kWholeBatch,
                  .transactions = 3}));

TEST_F(BoardTest, AFrameSplitOverWritesIsStillOneTransaction) {
    BringUp();
    board.chip().WriteRegisterValue(reg::PRESET_AMOUNT.number, 0x12345678);
    board.InjectFault({Fault::ShortAnswers, 3, 0});
    const Bytes frame = ReadFrame(reg::PRESET_AMOUNT);
    // Nine bytes end inside the clocked data, with 3 of its 6 bytes sent.
    Write(Bytes(frame.begin(), frame.begin() + 9));
    EXPECT_EQ(Read(6), Bytes{}) << "nothing is clocked before the clocking command is whole";
    Write(Bytes(frame.begin() + 9, frame.end()));
    // The cut to 3 applies to the transaction as a whole; the split does not start a second one
    // with an allowance of its own.
    EXPECT_EQ(Read(6), (Bytes{0, 0, 0x12}));
    EXPECT_EQ(board.chip().transactionCount(), 1u);
}

TEST_F(BoardTest, UnpluggedAtACallThatCallAndEveryLaterOneFail) {
    // Calls are counted from 0 and Open is not one of them, so Reset, Purge and SetBitMode are
    // calls 0 to 2 and the next one fails.
    board.InjectFault({Fault::UnplugAtCall, 3, 0});
    OpenChannel();
    EXPECT_EQ(channel->Reset(), Status::Ok);
    EXPECT_EQ(channel->Purge(usb::kPurgeRx), Status::Ok);
    EXPECT_EQ(channel->SetBitMode(0, usb::kBitModeMpsse), Status::Ok);
    EXPECT_EQ(board.channelCalls(), 3u);
    EXPECT_EQ(channel->SetTimeouts(3000, 3000), Status::DeviceGone);  // call 3: the board goes
    EXPECT_EQ(Write(Bytes{0xAA}, Status::DeviceGone), 0u);
    EXPECT_EQ(Read(2, Status::DeviceGone), Bytes{});
    EXPECT_EQ(board.readTimeoutMs(), 0u) << "the time-outs were never set";
    EXPECT_EQ(channel->Reset(), Status::DeviceGone);
    EXPECT_EQ(channel->Close(), Status::DeviceGone);
    EXPECT_EQ(board.closeCount(), 1);
    std::unique_ptr<usb::Channel> again;
    EXPECT_EQ(board.Open("Dual RS232 A", usb::kOpenByDescription, again), Status::DeviceNotFound);

    // Injecting a plan starts the count again.
    board.InjectFault({Fault::UnplugAtCall, 1, 0});
    EXPECT_EQ(board.channelCalls(), 0u);
    ASSERT_EQ(board.Open("Dual RS232 A", usb::kOpenByDescription, again), Status::Ok);
    EXPECT_EQ(again->Reset(), Status::Ok);
    EXPECT_EQ(again->Close(), Status::DeviceGone);
}

// A preset move of 100 pulses at FL, started through the chip's own interface.
void StartShortMove(SimChip& chip) {
    chip.WriteRegisterValue(reg::RATE_MULT.number, 0);
    chip.WriteRegisterValue(reg::FL_SPEED.number, 10);
    chip.WriteRegisterValue(reg::FH_SPEED.number, 10);
    chip.WriteRegisterValue(reg::PRESET_AMOUNT.number, 100);
    chip.WriteRegisterValue(reg::OP_MODE.number, OPMODE_PRESET);
    // Written last, because it starts the move that the registers above describe.
    chip.WriteRegisterValue(reg::COMMAND.number, CMD_START_FL);
}

uint32_t Condition(SimChip& chip) {
    // Takes bits 24 to 27 of STATUS, so 0x03000000 gives 3. The tests treat 0 as stopped and
    // anything else as moving.
    return (chip.ReadRegisterValue(reg::STATUS.number) >> 24) & 0xF;
}

TEST_F(BoardTest, AFrozenChipNeverStopsUntilTheFaultIsLifted) {
    StartShortMove(board.chip());
    // Makes sure the move really started; otherwise the zero expected a second later would prove
    // nothing.
    ASSERT_NE(Condition(board.chip()), 0u);
    clock.Advance(std::chrono::seconds(1));
    ASSERT_EQ(Condition(board.chip()), 0u);  // without the fault the move is long over

    board.InjectFault({Fault::ChipNeverStops, 0, 0});
    StartShortMove(board.chip());
    clock.Advance(std::chrono::seconds(10));
    EXPECT_NE(Condition(board.chip()), 0u);

    // An empty plan lifts the fault, but the move still has to run to its end. One second is
    // enough, as the first part of the test showed.
    board.InjectFault({});
    clock.Advance(std::chrono::seconds(1));
    EXPECT_EQ(Condition(board.chip()), 0u);
}

TEST_F(BoardTest, ListsItsOneBridgeWhilePluggedIn) {
    std::vector<usb::BridgeInfo> found;
    ASSERT_EQ(board.List(found), Status::Ok);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].serial, "VMXSIM01");
    // The product string without a channel letter. Open wants the letter as well and refuses this
    // string as it stands.
    EXPECT_EQ(found[0].description, "Dual RS232");
    EXPECT_EQ(found[0].path, "sim-1");
    EXPECT_EQ(found[0].vendorId, 0x0403);
    EXPECT_EQ(found[0].productId, 0x6010);
    EXPECT_EQ(found[0].access, usb::BridgeAccess::Ok);

    board.Unplug();
    // No device is not an error: List returns Ok and empties the vector, which still held the
    // entry from before.
    ASSERT_EQ(board.List(found), Status::Ok);
    EXPECT_TRUE(found.empty());
    // Plugged in again first, so that the empty list below is due to the NoDevice fault and not to
    // the unplugging.
    board.Replug();
    board.InjectFault({Fault::NoDevice, 0, 0});
    ASSERT_EQ(board.List(found), Status::Ok);
    EXPECT_TRUE(found.empty());
}

TEST_F(BoardTest, OpenTakesTheBridgeOnlyWhenTheSelectionFitsIt) {
    struct Row {
        const char* what;
        usb::BridgeMatch match;
        Status status;
    };
    // Fields left unset match any bridge, and those that are set must all fit: the right path does
    // not help when the product string differs.
    const Row rows[] = {
        {"no selection", {}, Status::Ok},
        {"its serial", {.serial = "VMXSIM01"}, Status::Ok},
        {"its path, ids and product string",
         {.path = "sim-1", .vendorId = 0x0403, .productId = 0x6010, .description = "Dual RS232"},
         Status::Ok},
        {"another serial", {.serial = "VMXSIM02"}, Status::DeviceNotFound},
        {"another path", {.path = "1-1"}, Status::DeviceNotFound},
        {"its path with another product string",
         {.path = "sim-1", .description = "Dual RS232-HS"},
         Status::DeviceNotFound},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        board.Select(row.match);
        EXPECT_EQ(board.Open("Dual RS232 A", usb::kOpenByDescription, channel), row.status);
        EXPECT_EQ(channel != nullptr, row.status == Status::Ok);
        if (channel) {
            // The board allows one channel at a time, so a channel left open would make the next
            // row fail with DeviceNotOpened.
            EXPECT_EQ(channel->Close(), Status::Ok);
        }
        // Starts the next row from a null pointer, so its check speaks for its own open.
        channel.reset();
    }
}

// Unplugged by hand or by a fault, the open channel is gone for good; after the re-plug the
// bridge is a fresh part to open again, and the chip behind it has kept its state.
TEST_F(BoardTest, AReplugBringsAFreshBridgeBackAndLeavesTheOldChannelDead) {
    struct Row {
        const char* what;
        // Takes the channel as well as the board, because the two faults only unplug the board
        // when a call is made on the channel.
        std::function<void(SimulatedBoard&, usb::Channel&)> unplug;
    };
    const Row rows[] = {
        {"Unplug", [](SimulatedBoard& b, usb::Channel&) { b.Unplug(); }},
        {"UnplugAtCall",
         [](SimulatedBoard& b, usb::Channel& c) {
             // Injecting the plan restarts the call count, so the SetBitMode made earlier does not
             // matter and this Purge is call 0.
             b.InjectFault({Fault::UnplugAtCall, 0, 0});
             c.Purge(usb::kPurgeRx);
         }},
        {"UnplugAfter",
         [](SimulatedBoard& b, usb::Channel& c) {
             b.InjectFault({Fault::UnplugAfter, 0, 0});
             uint32_t written = 0;
             // The frame is the first access, which a count of 0 does not allow. Its result is
             // left unchecked; the test checks that the board is unplugged.
             c.Write(ReadFrame(reg::DECEL_RATE), written);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row has its own clock and board, so an unplugged state or a close count does not
        // carry over. The fixture's teardown looks only at the fixture's board, hence the separate
        // check for unmodelled commands at the end of the loop.
        usb::ManualClock rowClock;
        SimulatedBoard rowBoard(rowClock);
        std::unique_ptr<usb::Channel> old;
        ASSERT_EQ(rowBoard.Open("Dual RS232 A", usb::kOpenByDescription, old), Status::Ok);
        ASSERT_EQ(old->SetBitMode(0, usb::kBitModeMpsse), Status::Ok);
        rowBoard.chip().WriteRegisterValue(reg::DECEL_RATE.number, 0x0A0B);
        row.unplug(rowBoard, *old);
        EXPECT_FALSE(rowBoard.plugged());

        uint32_t count = 99;
        Bytes buffer(2);
        EXPECT_EQ(old->Write(Bytes{0xAA}, count), Status::DeviceGone);
        EXPECT_EQ(old->Read(buffer, count), Status::DeviceGone);
        EXPECT_EQ(old->Reset(), Status::DeviceGone);
        std::unique_ptr<usb::Channel> fresh;
        // DeviceNotFound, although the old channel is not yet closed: a missing board takes
        // precedence over one in use.
        EXPECT_EQ(rowBoard.Open("Dual RS232 A", usb::kOpenByDescription, fresh),
                  Status::DeviceNotFound);

        rowBoard.Replug();
        EXPECT_TRUE(rowBoard.plugged());
        EXPECT_EQ(old->Purge(usb::kPurgeRx), Status::DeviceGone);
        // The first Close reports the lost device but does release the handle and is counted; the
        // second finds it already closed.
        EXPECT_EQ(old->Close(), Status::DeviceGone);
        EXPECT_EQ(old->Close(), Status::InvalidHandle);
        EXPECT_EQ(rowBoard.closeCount(), 1);
        EXPECT_FALSE(rowBoard.engine().mpsseMode()) << "the bridge powers up in its default mode";

        ASSERT_EQ(rowBoard.Open("Dual RS232 A", usb::kOpenByDescription, fresh), Status::Ok);
        // The mode set before the unplugging is gone, so the new channel has to set it again, and
        // its time-outs too, before any frame.
        ASSERT_EQ(fresh->SetBitMode(0, usb::kBitModeMpsse), Status::Ok);
        ASSERT_EQ(fresh->SetTimeouts(300, 300), Status::Ok);
        EXPECT_EQ(fresh->Write(ReadFrame(reg::DECEL_RATE), count), Status::Ok);
        buffer.resize(4);
        EXPECT_EQ(fresh->Read(buffer, count), Status::Ok);
        EXPECT_EQ(buffer, (Bytes{0, 0, 0x0A, 0x0B})) << "the chip kept its registers";
        EXPECT_EQ(old->Reset(), Status::InvalidHandle);
        EXPECT_EQ(rowBoard.engine().unmodelledCommands().size(), 0u);
    }
}

}  // namespace
}  // namespace vmx::sim
