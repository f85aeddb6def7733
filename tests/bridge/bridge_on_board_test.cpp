// The bridge link on the simulated board: bring-up, round trips through the MPSSE engine
// into the chip's register file, and the board's fault cases as the link reports them.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "bridge/bridge_link.h"
#include "chip/register_map.h"
#include "sim/simulated_board.h"
#include "tests/bridge/scripted_device.h"
#include "tests/support/case_name.h"
#include "tests/support/cut_exchanges.h"

namespace vmx {
namespace {

using std::chrono::milliseconds;

// Drives the bridge link against a simulated board and checks both what the link returns and what
// the board's engine and chip hold afterwards. Fixture tests call Open() first and then go through
// the link; a fault injected before Open() tests bring-up, one injected after it tests accesses on
// a working channel. Waits show up as movement of the simulated clock, so time-outs of several
// seconds can be checked to the millisecond. The cancel test builds its own board and link,
// because it needs a clock that raises the flag by itself.
class BridgeOnBoard : public ::testing::Test {
  protected:
    bool Open() { return link.OpenBridge(text); }
    // The link sends only commands the simulated engine models.
    void TearDown() override { EXPECT_EQ(board.engine().unmodelledCommands().size(), 0u); }

    // The order matters: the board is built on the clock and the link on both, and members are
    // destroyed in reverse, so the link goes first.
    usb::ManualClock clock;
    sim::SimulatedBoard board{clock};
    BridgeLink link{board, clock};
    std::string text;
};

// Width 4 is a separate case because shifting a 32-bit value by 32 is undefined. Width 3 gives (1
// << 24) - 1 = 0xFFFFFF.
uint32_t WidthMask(uint8_t width) {
    return width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
}

// Registers whose value comes from the board, so a written pattern cannot be expected back.
bool ReadOnly(const Register& r) {
    return r.number == reg::STATUS.number || r.number == reg::PORT_STATUS.number ||
           r.number == reg::CURRENT_SPEED.number;
}

TEST_F(BridgeOnBoard, BringUpConfiguresTheEngine) {
    ASSERT_TRUE(Open());
    EXPECT_EQ(text, "DLP-USB2 ready.");
    EXPECT_EQ(link.bridgeReady(), 1);
    EXPECT_TRUE(board.engine().mpsseMode());
    EXPECT_EQ(board.engine().lowValue(), 0xFF);
    EXPECT_EQ(board.engine().lowDirection(), 0x0B);
    EXPECT_EQ(board.engine().highValue(), 0x0F);
    EXPECT_EQ(board.engine().highDirection(), 0x0F);
    EXPECT_EQ(board.engine().clockDivisor(), 3);
    EXPECT_FALSE(board.engine().loopback());
    EXPECT_EQ(board.readTimeoutMs(), 300u);
    EXPECT_EQ(board.writeTimeoutMs(), 300u);
    EXPECT_EQ(clock.Now(), milliseconds(150));  // the settle pause, and no read time-out
}

TEST_F(BridgeOnBoard, EveryRegisterRoundTripsAtItsWidth) {
    ASSERT_TRUE(Open());
    for (const Register& r : kRegisterTable) {
        // COMMAND is left out because a write there is logged as a command to the chip.
        if (r.number == reg::COMMAND.number || ReadOnly(r)) continue;
        SCOPED_TRACE(std::string(r.name));
        // The four bytes all differ, so a swapped or repeated byte shows. A 2-byte register keeps
        // 0xE1F7, a 3-byte one 0xC3E1F7.
        const uint32_t pattern = 0xA5C3E1F7u;
        ASSERT_EQ(link.WriteRegister(r.number, r.width, pattern), RESULT_OK);
        uint32_t value = 0;
        ASSERT_EQ(link.ReadRegister(r.number, r.width, value), RESULT_OK);
        EXPECT_EQ(value, pattern & WidthMask(r.width));  // bits above the width dropped
        // Looking into the chip directly catches a write and a read that are wrong in the same way
        // and would cancel out over the link.
        EXPECT_EQ(board.chip().ReadRegisterValue(r.number), pattern & WidthMask(r.width));
    }
}

TEST_F(BridgeOnBoard, StatusRegistersReadBackWhatTheBoardReports) {
    ASSERT_TRUE(Open());
    board.chip().SetPortInputs(0x5);
    board.chip().SetLimitInputs(true, false, true, false);
    uint32_t ports = 0;
    uint32_t status = 0;
    ASSERT_EQ(link.ReadRegister(reg::PORT_STATUS.number, reg::PORT_STATUS.width, ports), 0);
    ASSERT_EQ(link.ReadRegister(reg::STATUS.number, reg::STATUS.width, status), 0);
    // Only the bits set up above are compared. Of the four status bits in the mask, 17 and 21 must
    // be set while 18 and 30 must be clear, so an input landing on the wrong bit fails.
    EXPECT_EQ(ports & 0xF, 0x5u);
    EXPECT_EQ(status & ((1u << 17) | (1u << 18) | (1u << 21) | (1u << 30)),
              (1u << 17) | (1u << 21));
}

TEST_F(BridgeOnBoard, WriteCommandLandsInCommand) {
    ASSERT_TRUE(Open());
    ASSERT_EQ(link.WriteCommand(CMD_STOP), RESULT_OK);
    ASSERT_EQ(link.WriteCommand(CMD_SD_STOP), RESULT_OK);
    EXPECT_EQ(board.chip().commandLog(), (std::vector<uint8_t>{CMD_STOP, CMD_SD_STOP}));
}

TEST_F(BridgeOnBoard, ClosesTheChannelOnce) {
    ASSERT_TRUE(Open());
    link.CloseBridge();
    // The second close must not reach the board, so the close count stays at 1.
    link.CloseBridge();
    EXPECT_EQ(board.openCount(), 1);
    EXPECT_EQ(board.closeCount(), 1);
    EXPECT_EQ(link.WriteCommand(CMD_STOP), ERR_WRITE);
}

struct BringUpFault {
    const char* what;
    sim::Fault fault;
    bool ready;
    const char* text;
    milliseconds elapsed;  // settle pause plus every read time-out waited out
};

class BringUpFaults : public BridgeOnBoard, public ::testing::WithParamInterface<BringUpFault> {};

// Runs bring-up once for a table row with the fault already in place, and compares the text, the
// final state and the simulated time spent.
TEST_P(BringUpFaults, ReportTheFirstAnswerByte) {
    const BringUpFault& c = GetParam();
    SCOPED_TRACE(c.what);
    board.InjectFault({c.fault, 0, 0});
    EXPECT_EQ(Open(), c.ready);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(link.bridgeReady(), c.ready ? 1 : 0);
    EXPECT_EQ(link.isOpen(), c.ready);
    EXPECT_EQ(clock.Now(), c.elapsed);
    // Without a device no channel was opened, so there is no close to count. In the other rows a
    // failed bring-up must close the channel it opened, and a successful one must leave it open.
    if (c.fault != sim::Fault::NoDevice) {
        EXPECT_EQ(board.closeCount(), c.ready ? 0 : 1);
    }
}

// The times tell how many reads ran dry. Silence costs 150 + 2 * 3000 = 6150 ms; a late or partial
// answer costs one time-out, 3150 ms; a wrong answer arrives in full and costs only the 150 ms
// pause. The partial row also shows that no second read follows once a byte has come.
const BringUpFault kBringUpFaults[] = {
    {.what = "no device",
     .fault = sim::Fault::NoDevice,
     .ready = false,
     .text = "USB1 not responding",
     .elapsed = milliseconds(0)},
    {.what = "silent engine: two 3 s reads",
     .fault = sim::Fault::SilentSync,
     .ready = false,
     .text = "No response from DLP-USB2 (0x00)",
     .elapsed = milliseconds(150 + 2 * 3000)},
    {.what = "late answer: second read",
     .fault = sim::Fault::LateSync,
     .ready = true,
     .text = "DLP-USB2 ready.",
     .elapsed = milliseconds(150 + 3000)},
    {.what = "only 0xFA",
     .fault = sim::Fault::PartialSync,
     .ready = false,
     .text = "No response from DLP-USB2 (0xFA)",
     .elapsed = milliseconds(150 + 3000)},
    {.what = "wrong answer",
     .fault = sim::Fault::WrongSync,
     .ready = false,
     .text = "No response from DLP-USB2 (0x12)",
     .elapsed = milliseconds(150)},
};

INSTANTIATE_TEST_SUITE_P(Faults, BringUpFaults, ::testing::ValuesIn(kBringUpFaults),
                         testsupport::NameFromWhat{});

// With a cancel flag the synchronisation read goes in slice reads of one slice's time-out:
// the same outcomes within the same bounds, and a late answer is taken from the slice after
// the one that gave up on it.
TEST_P(BringUpFaults, ReportTheSameWithACancelFlag) {
    const BringUpFault& c = GetParam();
    SCOPED_TRACE(c.what);
    // The flag stays false throughout: this checks that having one changes nothing but how the
    // wait is divided. It is declared here so that it lives through the Open() call that uses it.
    std::atomic<bool> cancel{false};
    link.SetCancelFlag(&cancel);
    board.InjectFault({c.fault, 0, 0});
    EXPECT_EQ(Open(), c.ready);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(link.isOpen(), c.ready);
    // Only the late answer differs: the first slice gives up and the next one finds the bytes, so
    // one slice is waited out instead of the full 3000 ms. The silent row must still add up to
    // 6150 ms.
    const milliseconds elapsed =
        c.fault == sim::Fault::LateSync ? milliseconds(150) + kBringUpSlice : c.elapsed;
    EXPECT_EQ(clock.Now(), elapsed);
}

TEST(BridgeOnBoardCancel, ASilentEngineIsLeftWithinASliceAndNothingIsConfigured) {
    // With a silent engine the three moments fall in different stages: 10 ms in the 150 ms settle
    // pause, 1000 ms in the first 3 s read and 5000 ms in the second, which would run from 3150 to
    // 6150 ms.
    for (const auto at : {milliseconds(10), milliseconds(1000), milliseconds(5000)}) {
        SCOPED_TRACE(at.count());
        std::atomic<bool> cancel{false};
        test::CancellingClock clock{cancel};
        sim::SimulatedBoard board{clock};
        BridgeLink link{board, clock};
        link.SetCancelFlag(&cancel);
        board.InjectFault({sim::Fault::SilentSync, 0, 0});
        clock.cancelAt = at;
        std::string text;
        EXPECT_FALSE(link.OpenBridge(text));
        // A cancelled bring-up gives the same text as a missing device, not the "No response" text
        // of a silent engine.
        EXPECT_EQ(text, "USB1 not responding");
        // A fatal check, because the next line dereferences setAt, which stays empty if the clock
        // never reached the cancel time.
        ASSERT_TRUE(clock.setAt.has_value());
        EXPECT_LE(clock.Now() - *clock.setAt, kBringUpSlice);
        EXPECT_EQ(board.closeCount(), 1);
        EXPECT_FALSE(link.isOpen());
        EXPECT_NE(board.engine().lowDirection(), kSetupLowDirections) << "no set-up sequence";
    }
}

// The board cuts every answer to `kept` bytes: anything short of the whole answer fails the
// read after its time-out and leaves the caller's variable as it was.
TEST_F(BridgeOnBoard, ShortAnswersFailTheReadAtEveryWidth) {
    ASSERT_TRUE(Open());
    for (const Register& r :
         {reg::COMMAND, reg::DECEL_RATE, reg::RAMPDOWN_POINT, reg::PRESET_AMOUNT}) {
        SCOPED_TRACE(std::string(r.name));
        // COMMAND is only read, since writing the test value would send the chip a command.
        if (r.number != reg::COMMAND.number) {
            ASSERT_EQ(link.Write(r, 0x12345678), RESULT_OK);
        }
        // Lifts the cut left by the previous register. Its last round kept that register's width +
        // 2 bytes, which would shorten the answer of a wider register and spoil the reference
        // value.
        board.InjectFault({});
        uint32_t whole = 0;
        ASSERT_EQ(link.Read(r, whole), RESULT_OK);
        // A whole answer is two bytes longer than the register. For the 3-byte RAMPDOWN_POINT, 0
        // to 4 kept bytes must fail and 5 must succeed without any wait.
        for (uint32_t kept = 0; kept <= r.width + 2u; ++kept) {
            SCOPED_TRACE(kept);
            board.InjectFault({sim::Fault::ShortAnswers, kept, 0});
            const auto before = clock.Now();
            // A recognisable start value, so that a partly assembled result left behind by a
            // failed read would show.
            uint32_t value = 0xDEADBEEF;
            if (kept == r.width + 2u) {
                EXPECT_EQ(link.Read(r, value), RESULT_OK);
                EXPECT_EQ(value, whole);
                EXPECT_EQ(clock.Now(), before);
            } else {
                EXPECT_EQ(link.Read(r, value), ERR_READ);
                EXPECT_EQ(value, 0xDEADBEEFu);
                EXPECT_EQ(clock.Now() - before, milliseconds(300));
            }
        }
    }
}

TEST_F(BridgeOnBoard, ASecondBringUpClosesTheOpenChannelFirst) {
    ASSERT_TRUE(Open());
    ASSERT_TRUE(Open()) << text;  // the board has one channel: it opens only once closed
    EXPECT_EQ(board.openCount(), 2);
    EXPECT_EQ(board.closeCount(), 1);
    EXPECT_EQ(link.bridgeReady(), 1);
    EXPECT_EQ(link.WriteCommand(CMD_STOP), RESULT_OK);

    // The failing bring-up adds two closes to the one already counted: the channel still open from
    // before, and the new channel given up after the silence. That makes 3.
    board.InjectFault({sim::Fault::SilentSync, 0, 0});
    EXPECT_FALSE(Open());
    EXPECT_EQ(board.closeCount(), 3);
    EXPECT_EQ(link.bridgeReady(), 0);
    EXPECT_FALSE(link.isOpen());
}

TEST_F(BridgeOnBoard, ADroppedAnswerFailsAfterTheReadTimeOut) {
    ASSERT_TRUE(Open());
    board.InjectFault({sim::Fault::DroppedAnswers, 0, 0});
    const auto before = clock.Now();
    uint32_t value = 99;
    EXPECT_EQ(link.ReadRegister(reg::STATUS.number, 4, value), ERR_READ);
    EXPECT_EQ(value, 99u);
    EXPECT_EQ(clock.Now() - before, milliseconds(300));
    // The purge of the next access starts clean once the fault is gone.
    board.InjectFault({});
    EXPECT_EQ(link.ReadRegister(reg::STATUS.number, 4, value), RESULT_OK);
}

TEST_F(BridgeOnBoard, WritesThatWriteNothingFail) {
    ASSERT_TRUE(Open());
    // Covers writes that move no bytes: the link must report ERR_WRITE for them, for a register
    // and for a command alike.
    board.InjectFault({sim::Fault::WritesNothing, 0, 0});
    EXPECT_EQ(link.WriteRegister(reg::OP_MODE.number, 2, 0x15), ERR_WRITE);
    EXPECT_EQ(link.WriteCommand(CMD_START_UD), ERR_WRITE);
    EXPECT_TRUE(board.chip().commandLog().empty());
}

TEST_F(BridgeOnBoard, AnUnpluggedBoardFailsEveryLaterAccess) {
    ASSERT_TRUE(Open());
    // The 2 lets two more accesses through, counted from here and not from bring-up: the write and
    // the first read succeed, and the second read is the first to fail.
    board.InjectFault({sim::Fault::UnplugAfter, 2, 0});
    uint32_t value = 0;
    EXPECT_EQ(link.WriteRegister(reg::OP_MODE.number, 2, 0x05), RESULT_OK);
    EXPECT_EQ(link.ReadRegister(reg::OP_MODE.number, 2, value), RESULT_OK);
    EXPECT_EQ(value, 0x05u);
    EXPECT_EQ(link.ReadRegister(reg::OP_MODE.number, 2, value), ERR_READ);
    EXPECT_EQ(link.WriteCommand(CMD_STOP), ERR_WRITE);
    link.CloseBridge();  // closing a vanished board still ends cleanly
    EXPECT_FALSE(link.isOpen());
}

}  // namespace
}  // namespace vmx

namespace vmx {
namespace {

using testsupport::Bytes;

uint8_t Condition(sim::SimChip& chip) {
    return static_cast<uint8_t>((chip.ReadRegisterValue(reg::STATUS.number) >> kConditionShift) &
                                kConditionMask);
}

// Each kind of exchange cut by the bus at every byte position of its write, the cut write
// reporting nothing sent, on an engine whose transmit purge keeps a half-received command;
// then the stop. Whatever the cut left in the engine, no byte sent after it is clocked to the
// chip with chip select low (every transaction is a whole frame's payload or empty), so no
// register takes a value the host did not send, and the stop reaches the chip.
TEST(CutExchanges, TheStopAfterACutAtEveryPositionReachesTheChipAndNothingElseDoes) {
    for (const testsupport::CutExchange& kind : testsupport::CutExchanges()) {
        for (std::size_t cut = 0; cut < kind.size; ++cut) {
            SCOPED_TRACE(std::string(kind.what) + " cut after " + std::to_string(cut) + " bytes");
            usb::ManualClock clock;
            sim::SimulatedBoard board{clock};
            BridgeLink link{board, clock};
            testsupport::SpiRecorder recorder;
            board.engine().Observe(&recorder);
            std::string text;
            ASSERT_TRUE(link.OpenBridge(text));
            sim::SimChip& chip = board.chip();
            chip.WriteRegisterValue(reg::RATE_MULT.number, 1199);
            chip.WriteRegisterValue(reg::FL_SPEED.number, 100);
            chip.WriteRegisterValue(reg::OP_MODE.number, 0);  // continuous
            chip.WriteRegisterValue(reg::PRESET_AMOUNT.number, 0x0A0B0C0D);
            chip.WriteRegisterValue(reg::COMMAND.number, CMD_START_FL);
            ASSERT_EQ(Condition(chip), kConditionFlConstant);
            const std::size_t from = recorder.transactions.size();

            board.InjectFault({sim::Fault::CutWrite, static_cast<uint32_t>(cut), 0});
            kind.run(link);
            EXPECT_EQ(link.WriteCommand(CMD_STOP), RESULT_OK);

            std::vector<Bytes> sent = kind.payloads;
            sent.push_back(testsupport::StopPayload());
            EXPECT_EQ(testsupport::StrangeTransactions(recorder.transactions, from, sent), "");
            ASSERT_FALSE(recorder.transactions.empty());
            EXPECT_EQ(recorder.transactions.back(), testsupport::StopPayload());
            EXPECT_NE(Condition(chip), kConditionFlConstant) << "the chip stopped";
            const uint32_t preset = chip.ReadRegisterValue(reg::PRESET_AMOUNT.number);
            EXPECT_TRUE(preset == 0x0A0B0C0D || preset == 0x01020304) << std::hex << preset;
            EXPECT_EQ(chip.ReadRegisterValue(reg::FL_SPEED.number), 100u);
            EXPECT_EQ(chip.ReadRegisterValue(reg::OP_MODE.number), 0u);
            EXPECT_EQ(board.engine().unmodelledCommands().size(), 0u);
        }
    }
}

// A single read and a batch after a cut exchange (every position of a batch's write): each
// takes the chip's value or fails, never another. (Stray bytes: tests/bridge/batch_read_test.)
TEST(CutExchanges, ReadsAfterACutOrAStrayByteTakeNoWrongValue) {
    const auto check = [](BridgeLink& link, sim::SimulatedBoard& board) {
        uint32_t value = 0xDEADBEEF;
        const int32_t single = link.Read(reg::OP_MODE, value);
        EXPECT_TRUE(single == ERR_READ || value == 0x0123u) << std::hex << value;
        RegisterRead reads[] = {ReadOf(reg::COUNTER), ReadOf(reg::OP_MODE)};
        link.ReadRegisters(reads);
        for (const RegisterRead& r : reads) {
            const uint32_t want = r.registerNumber == reg::OP_MODE.number ? 0x0123u : 0x80000001u;
            EXPECT_TRUE(r.result == ERR_READ || r.value == want) << std::hex << r.value;
        }
        static_cast<void>(board);
    };
    const std::size_t batchSize = testsupport::CutExchanges()[0].size;
    for (std::size_t cut = 0; cut < batchSize; ++cut) {
        SCOPED_TRACE("batch cut after " + std::to_string(cut) + " bytes");
        usb::ManualClock clock;
        sim::SimulatedBoard board{clock};
        BridgeLink link{board, clock};
        std::string text;
        ASSERT_TRUE(link.OpenBridge(text));
        board.chip().WriteRegisterValue(reg::OP_MODE.number, 0x0123);
        board.chip().WriteRegisterValue(reg::COUNTER.number, 0x80000001u);
        board.InjectFault({sim::Fault::CutWrite, static_cast<uint32_t>(cut), 0});
        testsupport::CutExchanges()[0].run(link);
        check(link, board);
        uint32_t value = 0;
        EXPECT_EQ(link.Read(reg::OP_MODE, value), RESULT_OK) << "in step again";
    }
}

}  // namespace
}  // namespace vmx
