// Motion commands: the exact register traffic of every operation and case, with a failure
// injected at each access in turn, and the driver state across correction and restore.

#include <functional>
#include <limits>
#include <vector>

#include "tests/chip/driver_test_util.h"

namespace vmx {
namespace {

using testsupport::Access;
using testsupport::Cmd;
using testsupport::R;
using testsupport::W;

using DriverCall = std::function<int32_t(MotionChipDriver&)>;

// A driver state with the asymmetric profile saved unless another is given.
DriverState State(int16_t manualRampDown, int32_t threshold, int16_t corrected,
                  SpeedProfile saved = kAsymmetric) {
    // Cases that don't save a profile rely on the default: if SetSpeed wrongly stored a symmetric
    // profile, savedProfile would differ from kAsymmetric and the comparison would fail.
    return {.manualRampDown = manualRampDown,
            .shortMoveThreshold = threshold,
            .shortMoveCorrected = corrected,
            .savedProfile = saved};
}

// The seven writes that program the asymmetric profile; OP_MODE read as 0x0100 first.
std::vector<Access> ProgramAsymmetric(int32_t fh, int32_t rampDownPoint) {
    // Multiplier 2399 gives units of 1200 / 2400 = 0.5 Hz, so 200 counts are 100 Hz and 2000
    // counts are 1000 Hz. Only the top speed and the ramp-down point are parameters, because a
    // correction leaves the two rates as they are. The last write adds bits 7 and 10 to the value
    // read: 0x0100 | 0x0480 = 0x0580.
    return {R(reg::OP_MODE, 0x0100),
            W(reg::RATE_MULT, 2399),
            W(reg::FL_SPEED, 200),
            W(reg::FH_SPEED, static_cast<uint32_t>(fh)),
            W(reg::ACCEL_RATE, 1364),
            W(reg::DECEL_RATE, 818),
            W(reg::RAMPDOWN_POINT, static_cast<uint32_t>(rampDownPoint)),
            W(reg::OP_MODE, 0x0580)};
}

std::vector<Access> Join(std::vector<Access> a, const std::vector<Access>& b) {
    // The first list is taken by value, so appending changes this function's own copy and the
    // caller's list stays as it was.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One operation with its starting point and its full outcome. RegisterTraffic runs it undisturbed,
// and FailureAtEachAccess runs it again once per entry in `expected`, so a new row is covered by
// both tests without further code.
struct TrafficCase {
    const char* what;
    DriverState before;
    // Must match the first OP_MODE read in `expected`; rows that leave it out start from 0.
    uint32_t opMode = 0;      // OP_MODE as the chip holds it
    uint32_t auxControl = 0;  // AUX_CONTROL as the chip holds it
    DriverCall run;
    // Reads are listed with the value they return, in order with the writes. The length also sets
    // how many failure points the row gets.
    std::vector<Access> expected;
    // Without `afterFailure` this is also the state expected after a failure at the first access.
    // The short-move row uses that to pin down that the correction mark is set before anything is
    // sent.
    DriverState after;
    // State left by a failure at access k: the first entry with k <= its bound, else `after`.
    std::vector<std::pair<std::size_t, DriverState>> afterFailure = {};
};

// The calls run after this function has returned, so the lambdas that use its local profiles
// capture them by copy. A capture by reference would dangle.
std::vector<TrafficCase> TrafficCases() {
    const DriverState zero{};
    // The chip still holds the lowered values of a short move and a restore is owed. Moves that
    // start from here must first program the saved profile again, or they would run at the
    // corrected speed.
    const DriverState pending = State(1, 439, 1);
    const SpeedProfile symmetric{.fl = 100, .fh = 1000, .accelTime = 0.5, .decelTime = 0.5};
    // 100.4 Hz in units of 0.5 Hz is 200.8 counts, cut to 200, the same as FL. With nothing to
    // ramp between, only three registers are written. The differing ramp times still make the
    // profile asymmetric, so it is saved and manualRampDown becomes 1, with threshold 0.
    const SpeedProfile equalCounts{.fl = 100, .fh = 100.4, .accelTime = 0.5, .decelTime = 0.3};
    // A move replaces only the low five bits of OP_MODE: 0x05 or 0x15 for a preset move, 0x00 or
    // 0x10 for a continuous one, 0x01 or 0x11 for MoveModeOne, the larger one for minus. So 0xFFFF
    // becomes 0xFFE0 | 0x15 = 0xFFF5. In the restoring rows the threshold drops to 0 before the
    // first access, a preset restore computes 439 again after the OP_MODE read, and the mark is
    // cleared only once the eighth access has succeeded.
    return {
        {.what = "SetSpeed FL start keeps a pending correction mark",
         .before = pending,
         .run =
             [](MotionChipDriver& d) { return d.SetSpeed({.fl = 100, .curve = 5}, CMD_START_FL); },
         .expected = {W(reg::RATE_MULT, 2399), W(reg::FL_SPEED, 200), W(reg::FH_SPEED, 0)},
         .after = State(0, 439, 1)},
        {.what = "SetSpeed FH start",
         .before = zero,
         .run = [](MotionChipDriver& d) { return d.SetSpeed({.fh = 1000}, CMD_START_FH); },
         .expected = {W(reg::RATE_MULT, 2399), W(reg::FL_SPEED, 0), W(reg::FH_SPEED, 2000)},
         .after = zero},
        {.what = "SetSpeed ramped, equal counts",
         .before = zero,
         .opMode = 0x0100,
         .run = [=](MotionChipDriver& d) { return d.SetSpeed(equalCounts, CMD_START_UD); },
         .expected = {R(reg::OP_MODE, 0x0100), W(reg::RATE_MULT, 2399), W(reg::FL_SPEED, 200),
                      W(reg::FH_SPEED, 200)},
         .after = State(1, 0, 0, equalCounts)},
        {.what = "SetSpeed ramped, symmetric clears bits 5, 7, 10",
         .before = State(1, 439, 0),
         .opMode = 0x05A0,
         .run = [=](MotionChipDriver& d) { return d.SetSpeed(symmetric, CMD_START_UD); },
         .expected = {R(reg::OP_MODE, 0x05A0), W(reg::RATE_MULT, 2399), W(reg::FL_SPEED, 200),
                      W(reg::FH_SPEED, 2000), W(reg::ACCEL_RATE, 1364), W(reg::DECEL_RATE, 1364),
                      W(reg::RAMPDOWN_POINT, 0), W(reg::OP_MODE, 0x0100)},
         .after = State(0, 439, 0)},
        {.what = "SetSpeed ramped, asymmetric",
         .before = zero,
         .opMode = 0x0100,
         .run = [](MotionChipDriver& d) { return d.SetSpeed(kAsymmetric, CMD_START_UD); },
         .expected = ProgramAsymmetric(2000, 164),
         .after = State(1, 439, 0),
         .afterFailure = {{1, State(1, 0, 0)}}},
        {.what = "MovePreset minus, no correction, other OP_MODE bits kept",
         .before = zero,
         .opMode = 0xFFFF,
         .run = [](MotionChipDriver& d) { return d.MovePreset(CMD_START_UD, -1600); },
         .expected = {R(reg::OP_MODE, 0xFFFF), W(reg::OP_MODE, 0xFFF5), W(reg::PRESET_AMOUNT, 1600),
                      Cmd(CMD_START_UD)},
         .after = zero},
        {.what = "MovePreset plus, long move, nothing pending",
         .before = State(1, 439, 0),
         .opMode = 0x0590,
         .run = [](MotionChipDriver& d) { return d.MovePreset(CMD_START_FL, 439); },
         .expected = {R(reg::OP_MODE, 0x0590), W(reg::OP_MODE, 0x0585), W(reg::PRESET_AMOUNT, 439),
                      Cmd(CMD_START_FL)},
         .after = State(1, 439, 0)},
        {.what = "MovePreset short move runs corrected",
         .before = State(1, 439, 0),
         .opMode = 0x0100,
         .run = [](MotionChipDriver& d) { return d.MovePreset(CMD_START_UD, 300); },
         .expected =
             Join(ProgramAsymmetric(1219, 60), {R(reg::OP_MODE, 0x0580), W(reg::OP_MODE, 0x0585),
                                                W(reg::PRESET_AMOUNT, 300), Cmd(CMD_START_UD)}),
         .after = State(1, 439, 1)},
        {.what = "MovePreset long move restores",
         .before = pending,
         .opMode = 0x0100,
         .run = [](MotionChipDriver& d) { return d.MovePreset(CMD_START_UD, -1000); },
         .expected =
             Join(ProgramAsymmetric(2000, 164), {R(reg::OP_MODE, 0x0580), W(reg::OP_MODE, 0x0595),
                                                 W(reg::PRESET_AMOUNT, 1000), Cmd(CMD_START_UD)}),
         .after = State(1, 439, 0),
         .afterFailure = {{1, State(1, 0, 1)}, {8, State(1, 439, 1)}}},
        {.what = "MoveContinuous minus keeps bits 5, 7, 10",
         .before = zero,
         .opMode = 0x04A0,
         .run = [](MotionChipDriver& d) { return d.MoveContinuous(CMD_START_UD, 1); },
         .expected = {R(reg::OP_MODE, 0x04A0), W(reg::OP_MODE, 0x04B0), Cmd(CMD_START_UD)},
         .after = zero},
        {.what = "MoveContinuous restores without ramp-down point",
         .before = pending,
         .opMode = 0x0100,
         .run = [](MotionChipDriver& d) { return d.MoveContinuous(CMD_START_UD, 0); },
         .expected = Join(ProgramAsymmetric(2000, 0),
                          {R(reg::OP_MODE, 0x0580), W(reg::OP_MODE, 0x0580), Cmd(CMD_START_UD)}),
         .after = State(1, 0, 0),
         .afterFailure = {{8, State(1, 0, 1)}}},
        {.what = "MoveModeOne minus, aux 1",
         .before = zero,
         .opMode = 0x0100,
         .auxControl = 0xFFFFFFFE,
         .run = [](MotionChipDriver& d) { return d.MoveModeOne(CMD_START_UD, 1, 1); },
         .expected = {R(reg::AUX_CONTROL, 0xFFFFFFFE), W(reg::AUX_CONTROL, 0xFFFFFFFF),
                      R(reg::OP_MODE, 0x0100), W(reg::OP_MODE, 0x0111), Cmd(CMD_START_UD)},
         .after = zero},
        {.what = "MoveModeOne plus, aux 0",
         .before = zero,
         .opMode = 0xFFFF,
         .auxControl = 0x80000001,
         .run = [](MotionChipDriver& d) { return d.MoveModeOne(CMD_START_FL, 0, 0); },
         .expected = {R(reg::AUX_CONTROL, 0x80000001), W(reg::AUX_CONTROL, 0x80000000),
                      R(reg::OP_MODE, 0xFFFF), W(reg::OP_MODE, 0xFFE1), Cmd(CMD_START_FL)},
         .after = zero},
        {.what = "MoveModeOne restores first",
         .before = pending,
         .opMode = 0x0100,
         .run = [](MotionChipDriver& d) { return d.MoveModeOne(CMD_START_UD, 0, 1); },
         .expected = Join(ProgramAsymmetric(2000, 0),
                          {R(reg::AUX_CONTROL, 0), W(reg::AUX_CONTROL, 1), R(reg::OP_MODE, 0x0580),
                           W(reg::OP_MODE, 0x0581), Cmd(CMD_START_UD)}),
         .after = State(1, 0, 0),
         .afterFailure = {{8, State(1, 0, 1)}}},
    };
}

// A fresh fake holding the case's OP_MODE and AUX_CONTROL, and a driver on it in the case's
// starting state.
struct CaseOnFake {
    explicit CaseOnFake(const TrafficCase& c) : driver(access, c.before) {
        // Set directly on the fake, so these two do not appear among the recorded accesses that
        // the tests compare.
        access.SetValue(reg::OP_MODE, c.opMode);
        access.SetValue(reg::AUX_CONTROL, c.auxControl);
    }
    // Must stay declared before `driver`: members are initialised in this order, and the driver is
    // given this object to work on.
    testsupport::RecordingRegisterAccess access;
    MotionChipDriver driver;
};

class MotionCommandsTest : public DriverTest {};

TEST_F(MotionCommandsTest, RegisterTraffic) {
    for (const TrafficCase& c : TrafficCases()) {
        SCOPED_TRACE(c.what);
        // Built anew for each case, so neither register values nor driver state carry over from
        // the row before.
        CaseOnFake on(c);
        EXPECT_EQ(c.run(on.driver), 0);
        EXPECT_EQ(on.access.accesses(), c.expected);
        EXPECT_EQ(Describe(on.driver.state()), Describe(c.after));
    }
}

// A failure at any access ends the operation there with that access's code; nothing after
// it is sent, and the state is what the steps before it left.
TEST_F(MotionCommandsTest, FailureAtEachAccess) {
    for (const TrafficCase& c : TrafficCases()) {
        // Counted from 1, as FailAccess counts. Access k is therefore `expected[k - 1]`, and the
        // last round fails the final access of the operation.
        for (std::size_t k = 1; k <= c.expected.size(); ++k) {
            SCOPED_TRACE(testing::Message() << c.what << ", failing access " << k);
            CaseOnFake on(c);
            on.access.FailAccess(k);

            const Access& failing = c.expected[k - 1];
            // The code depends on the kind of the failing access alone, so a failed read inside a
            // move must come back as ERR_READ even though the move mostly writes.
            EXPECT_EQ(c.run(on.driver), failing.kind == Access::Kind::Read ? ERR_READ : ERR_WRITE);
            // The failing access itself is recorded too, so the list holds k entries, not k - 1. A
            // driver that carried on or tried again would make it longer.
            std::vector<Access> sent(c.expected.begin(), c.expected.begin() + k);
            // A failed read yields no register value, and the fake records it with 0 in place of
            // the value the case lists.
            if (failing.kind == Access::Kind::Read) sent.back().value = 0;
            EXPECT_EQ(on.access.accesses(), sent);

            DriverState expected = c.after;
            // Bounds must rise within a row, because the first match wins. With bounds 1 and 8, a
            // failure at access 1 takes the first state, accesses 2 to 8 the second, and 9 onwards
            // falls through to `after`.
            for (const auto& [bound, state] : c.afterFailure) {
                if (k <= bound) {
                    expected = state;
                    break;
                }
            }
            EXPECT_EQ(Describe(on.driver.state()), Describe(expected));
        }
    }
}

// Rejections that come before any register access.
TEST_F(MotionCommandsTest, RejectedBeforeAnyAccess) {
    struct Row {
        const char* what;
        DriverCall run;
        int32_t expected;
        DriverState after;
    };
    const SpeedProfile flAboveFh{.fl = 1000, .fh = 100, .accelTime = 0.5, .decelTime = 0.3};
    // Starting with a restore owed makes the order of checks visible: a move that restored before
    // checking its direction would leave register traffic and a cleared mark.
    const DriverState restoreDue = State(1, 439, 1);
    // The expected states show how far each call got. SetSpeed changes manualRampDown even when it
    // refuses the command, and an asymmetric profile is saved with threshold 0 before its speeds
    // are refused. ProgramSpeedRegisters and the moves with a bad direction leave the state
    // untouched.
    const std::vector<Row> rows{
        {.what = "SetSpeed 0x42 clears manualRampDown",
         .run = [](MotionChipDriver& d) { return d.SetSpeed(kAsymmetric, 0x42); },
         .expected = ERR_BAD_COMMAND,
         .after = State(0, 439, 1)},
        {.what = "SetSpeed rejected asymmetric profile is still saved",
         .run = [=](MotionChipDriver& d) { return d.SetSpeed(flAboveFh, CMD_START_UD); },
         .expected = ERR_SPEED_RANGE,
         .after = State(1, 0, 1, flAboveFh)},
        {.what = "SetSpeed NaN decelTime counts as symmetric",
         .run =
             [](MotionChipDriver& d) {
                 // Treated as symmetric, this profile is refused without being saved. The saved
                 // one stays kAsymmetric and the threshold 439, so the restore that is owed still
                 // has its values.
                 return d.SetSpeed({.fl = 100,
                                    .fh = 1000,
                                    .accelTime = 0.5,
                                    .decelTime = std::numeric_limits<double>::quiet_NaN()},
                                   CMD_START_UD);
             },
         .expected = ERR_RAMP_TIME,
         .after = State(0, 439, 1)},
        {.what = "ProgramSpeedRegisters 0x42",
         .run = [](MotionChipDriver& d) { return d.ProgramSpeedRegisters({}, 0x42); },
         .expected = ERR_BAD_COMMAND,
         .after = restoreDue},
        {.what = "ProgramSpeedRegisters 0x143",
         .run = [](MotionChipDriver& d) { return d.ProgramSpeedRegisters({}, 0x143); },
         .expected = ERR_BAD_COMMAND,
         .after = restoreDue},
        {.what = "MoveContinuous direction 2",
         .run = [](MotionChipDriver& d) { return d.MoveContinuous(CMD_START_UD, 2); },
         .expected = ERR_BAD_COMMAND,
         .after = restoreDue},
        {.what = "MoveContinuous direction -1",
         .run = [](MotionChipDriver& d) { return d.MoveContinuous(CMD_START_UD, -1); },
         .expected = ERR_BAD_COMMAND,
         .after = restoreDue},
        {.what = "MoveModeOne direction 2",
         .run = [](MotionChipDriver& d) { return d.MoveModeOne(CMD_START_UD, 2, 0); },
         .expected = ERR_BAD_COMMAND,
         .after = restoreDue},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        testsupport::RecordingRegisterAccess access;
        MotionChipDriver d(access, restoreDue);
        EXPECT_EQ(row.run(d), row.expected);
        // Even the OP_MODE read that opens a ramped programming must not have happened.
        EXPECT_TRUE(access.accesses().empty());
        EXPECT_EQ(Describe(d.state()), Describe(row.after));
    }
}

// The typical cycle: threshold set by an asymmetric SetSpeed, short moves corrected, the next
// long move restores, later long moves reprogram nothing.
TEST_F(MotionCommandsTest, CorrectionAndRestoreCycle) {
    EXPECT_EQ(Describe(driver.state()), Describe(DriverState{}));
    ASSERT_EQ(driver.SetSpeed(kAsymmetric, CMD_START_UD), 0);
    EXPECT_EQ(Describe(driver.state()), Describe(State(1, 439, 0)));

    // One move and what the chip holds after it. The steps share one driver and build on each
    // other, so their order matters: the restore at 439 happens only because the moves before it
    // were corrected.
    struct Step {
        const char* what;
        int32_t amount;
        int32_t fh;  // FH_SPEED and RAMPDOWN_POINT on the chip after the move
        int32_t rampDownPoint;
        int16_t corrected;
        // Twelve is the eight accesses that program the profile plus the four of the move itself;
        // four means that the profile was left alone.
        std::size_t accesses;
    };
    // The ramp-down point follows the difference of the squared speeds. For 1219 counts, (1219² -
    // 200²) / (2000² - 200²) is about 0.365, and 0.365 * 164 gives 60; for 1457 it is about 0.526,
    // which gives 86. The sign of the amount plays no part in the comparison: -438 is short
    // because 438 < 439, while 439 itself is not.
    const std::vector<Step> steps{
        {.what = "short: corrected",
         .amount = 300,
         .fh = 1219,
         .rampDownPoint = 60,
         .corrected = 1,
         .accesses = 12},
        {.what = "short again: corrected for its own amount",
         .amount = -438,
         .fh = 1457,
         .rampDownPoint = 86,
         .corrected = 1,
         .accesses = 12},
        {.what = "at the threshold: restored",
         .amount = 439,
         .fh = 2000,
         .rampDownPoint = 164,
         .corrected = 0,
         .accesses = 12},
        {.what = "long: nothing to reprogram",
         .amount = 5000,
         .fh = 2000,
         .rampDownPoint = 164,
         .corrected = 0,
         .accesses = 4},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // Drops the traffic of SetSpeed or of the previous step, so that the count below covers
        // this move alone.
        fake.ClearAccesses();
        ASSERT_EQ(driver.MovePreset(CMD_START_UD, step.amount), 0);
        EXPECT_EQ(fake.accesses().size(), step.accesses);
        EXPECT_EQ(fake.Value(reg::FH_SPEED), static_cast<uint32_t>(step.fh));
        EXPECT_EQ(fake.Value(reg::RAMPDOWN_POINT), static_cast<uint32_t>(step.rampDownPoint));
        // The same after every step: a correction lowers the top speed but keeps the slope of the
        // ramps.
        EXPECT_EQ(fake.Value(reg::DECEL_RATE), 818u);
        EXPECT_EQ(Describe(driver.state()), Describe(State(1, 439, step.corrected)));
    }
}

// A restore by a continuous move leaves the threshold 0: no preset move is corrected until
// the next asymmetric SetSpeed.
TEST_F(MotionCommandsTest, RestoreByContinuousMovesEndsCorrection) {
    const std::vector<std::pair<const char*, DriverCall>> moves{
        {"MoveContinuous", [](MotionChipDriver& d) { return d.MoveContinuous(CMD_START_UD, 1); }},
        {"MoveModeOne", [](MotionChipDriver& d) { return d.MoveModeOne(CMD_START_UD, 1, 0); }},
    };
    for (const auto& [what, move] : moves) {
        SCOPED_TRACE(what);
        testsupport::RecordingRegisterAccess access;
        MotionChipDriver d(access);
        ASSERT_EQ(d.SetSpeed(kAsymmetric, CMD_START_UD), 0);
        // 300 is below the threshold of 439, so this sets the mark. Without it the next move would
        // have nothing to restore.
        ASSERT_EQ(d.MovePreset(CMD_START_UD, 300), 0);
        ASSERT_EQ(move(d), 0);
        EXPECT_EQ(access.Value(reg::FH_SPEED), 2000u);
        // A continuous move has no end to slow down for, so its restore programs 0 here, where a
        // preset restore would program 164.
        EXPECT_EQ(access.Value(reg::RAMPDOWN_POINT), 0u);
        EXPECT_EQ(Describe(d.state()), Describe(State(1, 0, 0)));

        access.ClearAccesses();
        ASSERT_EQ(d.MovePreset(CMD_START_UD, 300), 0);
        // The same 300 that was corrected above now takes only the four accesses of a plain move,
        // because no amount is below a threshold of 0.
        EXPECT_EQ(access.accesses().size(), 4u);
    }
}

// A correction down to FL leaves no ramps, so only the three speed registers are programmed.
TEST_F(MotionCommandsTest, CorrectionDownToFlProgramsThreeRegisters) {
    ASSERT_EQ(driver.SetSpeed(kAsymmetric, CMD_START_UD), 0);
    // Read after SetSpeed, since that call has just set the bits for the asymmetric ramps and the
    // correction must leave them in place.
    const uint32_t opMode = fake.Value(reg::OP_MODE);
    fake.ClearAccesses();
    // An amount of 0 leaves no room to speed up, so FH comes down to FL, 200 counts.
    ASSERT_EQ(driver.MovePreset(CMD_START_UD, 0), 0);
    // OP_MODE is read twice, first by the correction and then by the move. Both reads give the
    // same value because, with equal speeds, the correction does not write the register in
    // between. The rates and the ramp-down point keep their old contents.
    EXPECT_EQ(fake.accesses(),
              (std::vector{R(reg::OP_MODE, opMode), W(reg::RATE_MULT, 2399), W(reg::FL_SPEED, 200),
                           W(reg::FH_SPEED, 200), R(reg::OP_MODE, opMode),
                           W(reg::OP_MODE, (opMode & ~0x1Fu) | 0x05), W(reg::PRESET_AMOUNT, 0),
                           Cmd(CMD_START_UD)}));
    EXPECT_EQ(driver.state().shortMoveCorrected, 1);
}

// With the FL start the correction and the restore program only FL from the saved profile,
// and the restore computes no threshold: it stays 0.
TEST_F(MotionCommandsTest, CorrectionAndRestoreWithFlStart) {
    ASSERT_EQ(driver.SetSpeed(kAsymmetric, CMD_START_UD), 0);
    // A constant-speed start needs no ramp bits, so unlike the ramped start there is no OP_MODE
    // read in front, and the unused FH is written as 0.
    const std::vector<Access> flProgram{W(reg::RATE_MULT, 2399), W(reg::FL_SPEED, 200),
                                        W(reg::FH_SPEED, 0)};
    fake.ClearAccesses();
    ASSERT_EQ(driver.MovePreset(CMD_START_FL, 300), 0);
    // Parentheses are needed here: with braces the vector would hold the two iterators instead of
    // the accesses between them.
    EXPECT_EQ(std::vector(fake.accesses().begin(), fake.accesses().begin() + 3), flProgram);
    EXPECT_EQ(Describe(driver.state()), Describe(State(1, 439, 1)));

    fake.ClearAccesses();
    ASSERT_EQ(driver.MovePreset(CMD_START_FL, 1000), 0);
    EXPECT_EQ(std::vector(fake.accesses().begin(), fake.accesses().begin() + 3), flProgram);
    // The restore sets the threshold to 0 and only a ramped start computes it again. Later moves
    // are therefore not corrected until another asymmetric SetSpeed.
    EXPECT_EQ(Describe(driver.state()), Describe(State(1, 0, 0)));
}

// A profile rejected while a correction is pending is still the saved one: a preset move that
// owes a restore returns its code and starts nothing, and the mark stays for the next move.
// A continuous restore computes no ramp-down point, so a profile refused only for that one
// is programmed for the continuous move (RAMPDOWN_POINT 0).
TEST_F(MotionCommandsTest, RejectedProfileWhileCorrectionPending) {
    struct Row {
        const char* what;
        SpeedProfile profile;
        int32_t code;
        // Empty when the speeds are refused before any access. The ramp-down point is refused only
        // after OP_MODE has been read, so that row lists one read.
        std::vector<Access> eachTry;  // what every refused attempt sends
        int32_t continuousCode;
    };
    // In the second row the speed averages about 1.23 million Hz over 30.5 s of slowing down,
    // roughly 37.5 million pulses, while 24 bits hold at most 16777215. The 0x0485 is what the
    // set-up leaves on a fake that starts at 0: bits 7 and 10 from SetSpeed and 0x05 from the
    // preset move.
    const std::vector<Row> rows{
        {.what = "FL above FH",
         .profile = {.fl = 1000, .fh = 100, .accelTime = 0.5, .decelTime = 0.3},
         .code = ERR_SPEED_RANGE,
         .eachTry = {},
         .continuousCode = ERR_SPEED_RANGE},
        {.what = "ramp-down point beyond 24 bits",
         .profile = {.fl = 500, .fh = 2457300, .accelTime = 30, .decelTime = 30.5, .curve = 1},
         .code = ERR_RAMP_TIME,
         .eachTry = {R(reg::OP_MODE, 0x0485)},
         .continuousCode = 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        testsupport::RecordingRegisterAccess access;
        MotionChipDriver d(access);
        ASSERT_EQ(d.SetSpeed(kAsymmetric, CMD_START_UD), 0);
        // Makes the correction pending, so the profile is refused while a restore is owed.
        ASSERT_EQ(d.MovePreset(CMD_START_UD, 300), 0);

        access.ClearAccesses();
        EXPECT_EQ(d.SetSpeed(row.profile, CMD_START_UD), row.code);
        EXPECT_EQ(access.accesses(), row.eachTry);
        EXPECT_EQ(Describe(d.state()), Describe(State(1, 0, 1, row.profile)));

        // The refused SetSpeed left the threshold at 0, so even 0 is not a short move. All three
        // amounts take the restore path and meet the same refusal.
        for (const int32_t amount : {0, 300, 100000}) {
            access.ClearAccesses();
            EXPECT_EQ(d.MovePreset(CMD_START_UD, amount), row.code);
            EXPECT_EQ(access.accesses(), row.eachTry);
        }
        EXPECT_EQ(Describe(d.state()), Describe(State(1, 0, 1, row.profile)));

        access.ClearAccesses();
        // Run last, because in the second row it succeeds and clears the mark that the preset
        // moves above depend on.
        EXPECT_EQ(d.MoveContinuous(CMD_START_UD, 0), row.continuousCode);
        if (row.continuousCode != 0) {
            EXPECT_EQ(access.accesses(), row.eachTry);
        } else {
            EXPECT_EQ(access.Value(reg::RAMPDOWN_POINT), 0u);
            EXPECT_EQ(access.accesses().back(), Cmd(CMD_START_UD));
            EXPECT_EQ(d.state().shortMoveCorrected, 0);
        }
    }
}

// A bad aux comes after the restore step: the restore is programmed, then nothing else.
TEST_F(MotionCommandsTest, ModeOneWithBadAuxAfterRestore) {
    MotionChipDriver d(fake, State(1, 439, 1));
    fake.SetValue(reg::OP_MODE, 0x0100);
    EXPECT_EQ(d.MoveModeOne(CMD_START_UD, 0, 2), ERR_AUX_BIT);
    // Unlike a bad direction, which is refused before the restore, a bad aux is found only after
    // the eight accesses have been made. AUX_CONTROL is not even read.
    EXPECT_EQ(fake.accesses(), ProgramAsymmetric(2000, 0));
    EXPECT_EQ(Describe(d.state()), Describe(State(1, 0, 0)));

    fake.ClearAccesses();
    // The first call has already paid the restore, so the same refusal now happens without any
    // traffic.
    EXPECT_EQ(d.MoveModeOne(CMD_START_UD, 1, -1), ERR_AUX_BIT);
    EXPECT_TRUE(fake.accesses().empty());
}

// Amounts at the ends of the 32-bit range; -2147483648 becomes the pattern 0x80000000.
// A magnitude above INT32_MAX is never short, even against the largest threshold.
TEST_F(MotionCommandsTest, AmountsAtTheEndsOfTheRange) {
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    struct Row {
        const char* what;
        int32_t amount;
        uint32_t modeField;
        uint32_t magnitude;
    };
    // All three magnitudes count as long. 0x7FFFFFFF equals the threshold and only a smaller
    // amount is short. 0x80000000 does not fit in int32_t; read as a signed number it would be
    // negative, fall below the threshold and wrongly trigger a correction.
    const std::vector<Row> rows{
        {.what = "INT32_MIN: the pattern 0x80000000",
         .amount = std::numeric_limits<int32_t>::min(),
         .modeField = 0x15,
         .magnitude = 0x80000000u},
        {.what = "-INT32_MAX", .amount = -kMax, .modeField = 0x15, .magnitude = 0x7FFFFFFFu},
        {.what = "INT32_MAX", .amount = kMax, .modeField = 0x05, .magnitude = 0x7FFFFFFFu},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        MotionChipDriver d(fake, State(1, kMax, 0));
        // The rows share one fake, and the previous move left its mode bits in the register.
        fake.SetValue(reg::OP_MODE, 0);
        fake.ClearAccesses();
        EXPECT_EQ(d.MovePreset(CMD_START_UD, row.amount), 0);
        EXPECT_EQ(fake.accesses(),
                  (std::vector{R(reg::OP_MODE, 0), W(reg::OP_MODE, row.modeField),
                               W(reg::PRESET_AMOUNT, row.magnitude), Cmd(CMD_START_UD)}));
        EXPECT_EQ(d.state().shortMoveCorrected, 0);
    }
}

}  // namespace
}  // namespace vmx
