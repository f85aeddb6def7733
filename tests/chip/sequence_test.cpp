// The fixed out-and-back test through driver, bridge link and simulated board on simulated
// time: out and back, and every way it ends early, with the step it ended at.

#include "chip/sequence.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "bridge/bridge_link.h"
#include "chip/motion_chip_driver.h"
#include "sim/simulated_board.h"
#include "usb/clock.h"

namespace vmx {
namespace {

using namespace std::chrono_literals;

struct SequenceRow {
    const char* name;
    sim::FaultPlan fault;
    SequenceStep step;
    int32_t result;
    bool timedOut;
    std::vector<uint8_t> starts;  // the commands that reached the chip
};

class SequenceTest : public ::testing::TestWithParam<SequenceRow> {
  protected:
    usb::ManualClock clock;
    sim::SimulatedBoard board{clock, 20us};
    BridgeLink link{board, clock};
    MotionChipDriver driver{link};
    TimeSource now = [this] { return clock.Now(); };
};

TEST_P(SequenceTest, EndsAtItsStep) {
    const SequenceRow& row = GetParam();
    std::string text;
    ASSERT_TRUE(link.OpenBridge(text));
    board.InjectFault(row.fault);
    const auto begin = clock.Now();

    const SequenceOutcome outcome = RunSequenceTest(driver, now);
    EXPECT_EQ(outcome.step, row.step);
    EXPECT_EQ(outcome.result, row.result);
    EXPECT_EQ(outcome.timedOut, row.timedOut);
    EXPECT_EQ(board.chip().commandLog(), row.starts) << "no step after the failing one ran";
    if (row.timedOut) {
        // The bound is on the injected clock, and nothing but the wait ran past it.
        EXPECT_GE(clock.Now() - begin, kSequenceWaitBound);
        EXPECT_LT(clock.Now() - begin, kSequenceWaitBound + 1s);
    }
}

const SequenceRow kSequenceRows[] = {
    {"out_and_back", {}, SequenceStep::Done, RESULT_OK, false, {CMD_START_UD, CMD_START_UD}},
    {"no_bridge_fails_setting_the_profile",
     {sim::Fault::UnplugAfter, 0},
     SequenceStep::SetSpeed,
     ERR_READ,
     false,
     {}},
    {"failed_start_write",
     {sim::Fault::UnplugAfter, 11},
     SequenceStep::MoveOut,
     ERR_WRITE,
     false,
     {}},
    // SetSpeed makes 8 accesses and the move 4: the 13th is the first poll.
    {"failed_first_poll",
     {sim::Fault::UnplugAfter, 12},
     SequenceStep::WaitOut,
     ERR_READ,
     false,
     {CMD_START_UD}},
    {"chip_that_never_stops",
     {sim::Fault::ChipNeverStops},
     SequenceStep::WaitOut,
     RESULT_OK,
     true,
     {CMD_START_UD}},
};

INSTANTIATE_TEST_SUITE_P(Chip, SequenceTest, ::testing::ValuesIn(kSequenceRows),
                         [](const ::testing::TestParamInfo<SequenceRow>& row) {
                             return std::string(row.param.name);
                         });

TEST(SequenceProfileTest, IsTheFixedRampedProfile) {
    const SpeedProfile profile = SequenceProfile();
    EXPECT_EQ(profile.fl, 100.0);
    EXPECT_EQ(profile.fh, 800.0);
    EXPECT_EQ(profile.accelTime, 0.3);
    EXPECT_EQ(profile.decelTime, 0.3);
    EXPECT_EQ(profile.curve, 0);
}

// The wait alone: condition 0 at once, and a bound of any length on the injected clock.
TEST(WaitForCessationTest, ReturnsAtConditionZeroOrAtItsBound) {
    usb::ManualClock clock;
    sim::SimulatedBoard board{clock, 20us};
    BridgeLink link{board, clock};
    MotionChipDriver driver{link};
    std::string text;
    ASSERT_TRUE(link.OpenBridge(text));
    const TimeSource now = [&clock] { return clock.Now(); };

    bool timedOut = false;
    EXPECT_EQ(WaitForCessation(driver, now, 1ms, timedOut), RESULT_OK);
    EXPECT_FALSE(timedOut) << "a chip at rest is done at the first poll";

    ASSERT_EQ(driver.SetSpeed(SequenceProfile(), CMD_START_UD), RESULT_OK);
    ASSERT_EQ(driver.MoveContinuous(CMD_START_UD, 0), RESULT_OK);
    const auto begin = clock.Now();
    EXPECT_EQ(WaitForCessation(driver, now, 250ms, timedOut), RESULT_OK);
    EXPECT_TRUE(timedOut);
    EXPECT_GE(clock.Now() - begin, 250ms);
    EXPECT_LT(clock.Now() - begin, 251ms);

    // With a pause between polls: one pause after each poll that saw the chip moving.
    int pauses = 0;
    const PollPause pause = [&] {
        ++pauses;
        clock.Advance(10ms);
        return true;
    };
    timedOut = false;
    EXPECT_EQ(WaitForCessation(driver, now, 95ms, timedOut, pause), RESULT_OK);
    EXPECT_TRUE(timedOut);
    EXPECT_EQ(pauses, 10) << "after the polls at 0, 10, ..., 90 ms; the one at 100 ms ran out";
    ASSERT_EQ(link.WriteCommand(CMD_STOP), RESULT_OK);
    pauses = 0;
    timedOut = false;
    EXPECT_EQ(WaitForCessation(driver, now, 95ms, timedOut, pause), RESULT_OK);
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(pauses, 0) << "no pause after the poll that saw condition 0";

    // Cut short by the pause: the wait ends at once, as a time-out.
    ASSERT_EQ(driver.MoveContinuous(CMD_START_UD, 0), RESULT_OK);
    const auto cutAt = clock.Now();
    timedOut = false;
    EXPECT_EQ(WaitForCessation(driver, now, 20s, timedOut, [] { return false; }), RESULT_OK);
    EXPECT_TRUE(timedOut);
    EXPECT_LT(clock.Now() - cutAt, 1ms);
}

}  // namespace
}  // namespace vmx
