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

DriverState State(int16_t manualRampDown, int32_t threshold, int16_t corrected,
                  SpeedProfile saved = kAsymmetric) {
    return {manualRampDown, threshold, corrected, saved};
}

// The seven writes that program the asymmetric profile; OP_MODE read as 0x0100 first.
std::vector<Access> ProgramAsymmetric(int32_t fh, int32_t rampDownPoint) {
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
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct TrafficCase {
    const char* what;
    DriverState before;
    uint32_t opMode;      // OP_MODE as the chip holds it
    uint32_t auxControl;  // AUX_CONTROL as the chip holds it
    DriverCall run;
    std::vector<Access> expected;
    DriverState after;
    // State left by a failure at access k: the first entry with k <= its bound, else `after`.
    std::vector<std::pair<std::size_t, DriverState>> afterFailure;
};

std::vector<TrafficCase> TrafficCases() {
    const DriverState zero{};
    const DriverState pending = State(1, 439, 1);
    const SpeedProfile symmetric{100, 1000, 0.5, 0.5, 0};
    const SpeedProfile equalCounts{100, 100.4, 0.5, 0.3, 0};
    return {
        {"SetSpeed FL start keeps a pending correction mark",
         pending,
         0,
         0,
         [](MotionChipDriver& d) {
             return d.SetSpeed({100, 0, 0, 0, 5}, CMD_START_FL);
         },
         {W(reg::RATE_MULT, 2399), W(reg::FL_SPEED, 200), W(reg::FH_SPEED, 0)},
         State(0, 439, 1),
         {}},
        {"SetSpeed FH start",
         zero,
         0,
         0,
         [](MotionChipDriver& d) {
             return d.SetSpeed({0, 1000, 0, 0, 0}, CMD_START_FH);
         },
         {W(reg::RATE_MULT, 2399), W(reg::FL_SPEED, 0), W(reg::FH_SPEED, 2000)},
         zero,
         {}},
        {"SetSpeed ramped, equal counts",
         zero,
         0x0100,
         0,
         [=](MotionChipDriver& d) { return d.SetSpeed(equalCounts, CMD_START_UD); },
         {R(reg::OP_MODE, 0x0100), W(reg::RATE_MULT, 2399), W(reg::FL_SPEED, 200),
          W(reg::FH_SPEED, 200)},
         State(1, 0, 0, equalCounts),
         {}},
        {"SetSpeed ramped, symmetric clears bits 5, 7, 10",
         State(1, 439, 0),
         0x05A0,
         0,
         [=](MotionChipDriver& d) { return d.SetSpeed(symmetric, CMD_START_UD); },
         {R(reg::OP_MODE, 0x05A0), W(reg::RATE_MULT, 2399), W(reg::FL_SPEED, 200),
          W(reg::FH_SPEED, 2000), W(reg::ACCEL_RATE, 1364), W(reg::DECEL_RATE, 1364),
          W(reg::RAMPDOWN_POINT, 0), W(reg::OP_MODE, 0x0100)},
         State(0, 439, 0),
         {}},
        {"SetSpeed ramped, asymmetric",
         zero,
         0x0100,
         0,
         [](MotionChipDriver& d) { return d.SetSpeed(kAsymmetric, CMD_START_UD); },
         ProgramAsymmetric(2000, 164),
         State(1, 439, 0),
         {{1, State(1, 0, 0)}}},
        {"MovePreset minus, no correction, other OP_MODE bits kept",
         zero,
         0xFFFF,
         0,
         [](MotionChipDriver& d) { return d.MovePreset(CMD_START_UD, -1600); },
         {R(reg::OP_MODE, 0xFFFF), W(reg::OP_MODE, 0xFFF5), W(reg::PRESET_AMOUNT, 1600),
          Cmd(CMD_START_UD)},
         zero,
         {}},
        {"MovePreset plus, long move, nothing pending",
         State(1, 439, 0),
         0x0590,
         0,
         [](MotionChipDriver& d) { return d.MovePreset(CMD_START_FL, 439); },
         {R(reg::OP_MODE, 0x0590), W(reg::OP_MODE, 0x0585), W(reg::PRESET_AMOUNT, 439),
          Cmd(CMD_START_FL)},
         State(1, 439, 0),
         {}},
        {"MovePreset short move runs corrected",
         State(1, 439, 0),
         0x0100,
         0,
         [](MotionChipDriver& d) { return d.MovePreset(CMD_START_UD, 300); },
         Join(ProgramAsymmetric(1219, 60), {R(reg::OP_MODE, 0x0580), W(reg::OP_MODE, 0x0585),
                                            W(reg::PRESET_AMOUNT, 300), Cmd(CMD_START_UD)}),
         State(1, 439, 1),
         {}},
        {"MovePreset long move restores",
         pending,
         0x0100,
         0,
         [](MotionChipDriver& d) { return d.MovePreset(CMD_START_UD, -1000); },
         Join(ProgramAsymmetric(2000, 164), {R(reg::OP_MODE, 0x0580), W(reg::OP_MODE, 0x0595),
                                             W(reg::PRESET_AMOUNT, 1000), Cmd(CMD_START_UD)}),
         State(1, 439, 0),
         {{1, State(1, 0, 1)}, {8, State(1, 439, 1)}}},
        {"MoveContinuous minus keeps bits 5, 7, 10",
         zero,
         0x04A0,
         0,
         [](MotionChipDriver& d) { return d.MoveContinuous(CMD_START_UD, 1); },
         {R(reg::OP_MODE, 0x04A0), W(reg::OP_MODE, 0x04B0), Cmd(CMD_START_UD)},
         zero,
         {}},
        {"MoveContinuous restores without ramp-down point",
         pending,
         0x0100,
         0,
         [](MotionChipDriver& d) { return d.MoveContinuous(CMD_START_UD, 0); },
         Join(ProgramAsymmetric(2000, 0),
              {R(reg::OP_MODE, 0x0580), W(reg::OP_MODE, 0x0580), Cmd(CMD_START_UD)}),
         State(1, 0, 0),
         {{8, State(1, 0, 1)}}},
        {"MoveModeOne minus, aux 1",
         zero,
         0x0100,
         0xFFFFFFFE,
         [](MotionChipDriver& d) { return d.MoveModeOne(CMD_START_UD, 1, 1); },
         {R(reg::AUX_CONTROL, 0xFFFFFFFE), W(reg::AUX_CONTROL, 0xFFFFFFFF), R(reg::OP_MODE, 0x0100),
          W(reg::OP_MODE, 0x0111), Cmd(CMD_START_UD)},
         zero,
         {}},
        {"MoveModeOne plus, aux 0",
         zero,
         0xFFFF,
         0x80000001,
         [](MotionChipDriver& d) { return d.MoveModeOne(CMD_START_FL, 0, 0); },
         {R(reg::AUX_CONTROL, 0x80000001), W(reg::AUX_CONTROL, 0x80000000), R(reg::OP_MODE, 0xFFFF),
          W(reg::OP_MODE, 0xFFE1), Cmd(CMD_START_FL)},
         zero,
         {}},
        {"MoveModeOne restores first",
         pending,
         0x0100,
         0,
         [](MotionChipDriver& d) { return d.MoveModeOne(CMD_START_UD, 0, 1); },
         Join(ProgramAsymmetric(2000, 0),
              {R(reg::AUX_CONTROL, 0), W(reg::AUX_CONTROL, 1), R(reg::OP_MODE, 0x0580),
               W(reg::OP_MODE, 0x0581), Cmd(CMD_START_UD)}),
         State(1, 0, 0),
         {{8, State(1, 0, 1)}}},
    };
}

class MotionCommandsTest : public DriverTest {};

TEST_F(MotionCommandsTest, RegisterTraffic) {
    for (const TrafficCase& c : TrafficCases()) {
        SCOPED_TRACE(c.what);
        testsupport::RecordingRegisterAccess access;
        MotionChipDriver d(access);
        d.state() = c.before;
        access.SetValue(reg::OP_MODE, c.opMode);
        access.SetValue(reg::AUX_CONTROL, c.auxControl);

        EXPECT_EQ(c.run(d), 0);
        EXPECT_EQ(access.accesses(), c.expected);
        EXPECT_EQ(Describe(d.state()), Describe(c.after));
    }
}

// A failure at any access ends the operation there with that access's code; nothing after
// it is sent, and the state is what the steps before it left.
TEST_F(MotionCommandsTest, FailureAtEachAccess) {
    for (const TrafficCase& c : TrafficCases()) {
        for (std::size_t k = 1; k <= c.expected.size(); ++k) {
            SCOPED_TRACE(testing::Message() << c.what << ", failing access " << k);
            testsupport::RecordingRegisterAccess access;
            MotionChipDriver d(access);
            d.state() = c.before;
            access.SetValue(reg::OP_MODE, c.opMode);
            access.SetValue(reg::AUX_CONTROL, c.auxControl);
            access.FailAccess(k);

            const Access& failing = c.expected[k - 1];
            EXPECT_EQ(c.run(d), failing.kind == Access::Kind::Read ? ERR_READ : ERR_WRITE);
            std::vector<Access> sent(c.expected.begin(), c.expected.begin() + k);
            if (failing.kind == Access::Kind::Read) sent.back().value = 0;
            EXPECT_EQ(access.accesses(), sent);

            DriverState expected = c.after;
            for (const auto& [bound, state] : c.afterFailure) {
                if (k <= bound) {
                    expected = state;
                    break;
                }
            }
            EXPECT_EQ(Describe(d.state()), Describe(expected));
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
    const SpeedProfile flAboveFh{1000, 100, 0.5, 0.3, 0};
    const std::vector<Row> rows{
        {"SetSpeed 0x42 clears manualRampDown",
         [](MotionChipDriver& d) { return d.SetSpeed(kAsymmetric, 0x42); }, ERR_BAD_COMMAND,
         State(0, 439, 1)},
        {"SetSpeed rejected asymmetric profile is still saved",
         [=](MotionChipDriver& d) { return d.SetSpeed(flAboveFh, CMD_START_UD); }, ERR_SPEED_RANGE,
         State(1, 0, 1, flAboveFh)},
        {"SetSpeed NaN decelTime counts as symmetric",
         [](MotionChipDriver& d) {
             return d.SetSpeed({100, 1000, 0.5, std::numeric_limits<double>::quiet_NaN(), 0},
                               CMD_START_UD);
         },
         ERR_RAMP_TIME, State(0, 439, 1)},
        {"ProgramSpeedRegisters 0x42",
         [](MotionChipDriver& d) { return d.ProgramSpeedRegisters({}, 0x42); }, ERR_BAD_COMMAND,
         State(1, 439, 1)},
        {"ProgramSpeedRegisters 0x143",
         [](MotionChipDriver& d) { return d.ProgramSpeedRegisters({}, 0x143); }, ERR_BAD_COMMAND,
         State(1, 439, 1)},
        {"MoveContinuous direction 2",
         [](MotionChipDriver& d) { return d.MoveContinuous(CMD_START_UD, 2); }, ERR_BAD_COMMAND,
         State(1, 439, 1)},
        {"MoveContinuous direction -1",
         [](MotionChipDriver& d) { return d.MoveContinuous(CMD_START_UD, -1); }, ERR_BAD_COMMAND,
         State(1, 439, 1)},
        {"MoveModeOne direction 2",
         [](MotionChipDriver& d) { return d.MoveModeOne(CMD_START_UD, 2, 0); }, ERR_BAD_COMMAND,
         State(1, 439, 1)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        testsupport::RecordingRegisterAccess access;
        MotionChipDriver d(access);
        d.state() = State(1, 439, 1);  // a restore is due
        EXPECT_EQ(row.run(d), row.expected);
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

    struct Step {
        int32_t amount;
        int32_t fh;  // FH_SPEED and RAMPDOWN_POINT on the chip after the move
        int32_t rampDownPoint;
        int16_t corrected;
        std::size_t accesses;
    };
    const std::vector<Step> steps{
        {300, 1219, 60, 1, 12},   // corrected
        {-438, 1457, 86, 1, 12},  // corrected again, for its own amount
        {439, 2000, 164, 0, 12},  // at the threshold: restored
        {5000, 2000, 164, 0, 4},  // nothing to reprogram
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.amount);
        fake.ClearAccesses();
        ASSERT_EQ(driver.MovePreset(CMD_START_UD, step.amount), 0);
        EXPECT_EQ(fake.accesses().size(), step.accesses);
        EXPECT_EQ(fake.Value(reg::FH_SPEED), static_cast<uint32_t>(step.fh));
        EXPECT_EQ(fake.Value(reg::RAMPDOWN_POINT), static_cast<uint32_t>(step.rampDownPoint));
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
        ASSERT_EQ(d.MovePreset(CMD_START_UD, 300), 0);
        ASSERT_EQ(move(d), 0);
        EXPECT_EQ(access.Value(reg::FH_SPEED), 2000u);
        EXPECT_EQ(access.Value(reg::RAMPDOWN_POINT), 0u);
        EXPECT_EQ(Describe(d.state()), Describe(State(1, 0, 0)));

        access.ClearAccesses();
        ASSERT_EQ(d.MovePreset(CMD_START_UD, 300), 0);
        EXPECT_EQ(access.accesses().size(), 4u);
    }
}

// A correction down to FL leaves no ramps, so only the three speed registers are programmed.
TEST_F(MotionCommandsTest, CorrectionDownToFlProgramsThreeRegisters) {
    ASSERT_EQ(driver.SetSpeed(kAsymmetric, CMD_START_UD), 0);
    const uint32_t opMode = fake.Value(reg::OP_MODE);
    fake.ClearAccesses();
    ASSERT_EQ(driver.MovePreset(CMD_START_UD, 0), 0);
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
    const std::vector<Access> flProgram{W(reg::RATE_MULT, 2399), W(reg::FL_SPEED, 200),
                                        W(reg::FH_SPEED, 0)};
    fake.ClearAccesses();
    ASSERT_EQ(driver.MovePreset(CMD_START_FL, 300), 0);
    EXPECT_EQ(std::vector(fake.accesses().begin(), fake.accesses().begin() + 3), flProgram);
    EXPECT_EQ(Describe(driver.state()), Describe(State(1, 439, 1)));

    fake.ClearAccesses();
    ASSERT_EQ(driver.MovePreset(CMD_START_FL, 1000), 0);
    EXPECT_EQ(std::vector(fake.accesses().begin(), fake.accesses().begin() + 3), flProgram);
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
        std::vector<Access> eachTry;  // what every refused attempt sends
        int32_t continuousCode;
    };
    const std::vector<Row> rows{
        {"FL above FH", {1000, 100, 0.5, 0.3, 0}, ERR_SPEED_RANGE, {}, ERR_SPEED_RANGE},
        {"ramp-down point beyond 24 bits",
         {500, 2457300, 30, 30.5, 1},
         ERR_RAMP_TIME,
         {R(reg::OP_MODE, 0x0485)},
         0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        testsupport::RecordingRegisterAccess access;
        MotionChipDriver d(access);
        ASSERT_EQ(d.SetSpeed(kAsymmetric, CMD_START_UD), 0);
        ASSERT_EQ(d.MovePreset(CMD_START_UD, 300), 0);

        access.ClearAccesses();
        EXPECT_EQ(d.SetSpeed(row.profile, CMD_START_UD), row.code);
        EXPECT_EQ(access.accesses(), row.eachTry);
        EXPECT_EQ(Describe(d.state()), Describe(State(1, 0, 1, row.profile)));

        for (const int32_t amount : {0, 300, 100000}) {
            access.ClearAccesses();
            EXPECT_EQ(d.MovePreset(CMD_START_UD, amount), row.code);
            EXPECT_EQ(access.accesses(), row.eachTry);
        }
        EXPECT_EQ(Describe(d.state()), Describe(State(1, 0, 1, row.profile)));

        access.ClearAccesses();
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
    driver.state() = State(1, 439, 1);
    fake.SetValue(reg::OP_MODE, 0x0100);
    EXPECT_EQ(driver.MoveModeOne(CMD_START_UD, 0, 2), ERR_AUX_BIT);
    EXPECT_EQ(fake.accesses(), ProgramAsymmetric(2000, 0));
    EXPECT_EQ(Describe(driver.state()), Describe(State(1, 0, 0)));

    fake.ClearAccesses();
    EXPECT_EQ(driver.MoveModeOne(CMD_START_UD, 1, -1), ERR_AUX_BIT);
    EXPECT_TRUE(fake.accesses().empty());
}

// Amounts at the ends of the 32-bit range; -2147483648 becomes the pattern 0x80000000.
// A magnitude above INT32_MAX is never short, even against the largest threshold.
TEST_F(MotionCommandsTest, AmountsAtTheEndsOfTheRange) {
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    struct Row {
        int32_t amount;
        uint32_t modeField;
        uint32_t magnitude;
    };
    const std::vector<Row> rows{
        {std::numeric_limits<int32_t>::min(), 0x15, 0x80000000u},
        {-kMax, 0x15, 0x7FFFFFFFu},
        {kMax, 0x05, 0x7FFFFFFFu},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.amount);
        driver.state() = State(1, kMax, 0);
        fake.SetValue(reg::OP_MODE, 0);
        fake.ClearAccesses();
        EXPECT_EQ(driver.MovePreset(CMD_START_UD, row.amount), 0);
        EXPECT_EQ(fake.accesses(),
                  (std::vector{R(reg::OP_MODE, 0), W(reg::OP_MODE, row.modeField),
                               W(reg::PRESET_AMOUNT, row.magnitude), Cmd(CMD_START_UD)}));
        EXPECT_EQ(driver.state().shortMoveCorrected, 0);
    }
}

}  // namespace
}  // namespace vmx
