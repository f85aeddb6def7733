// Moves through the whole stack on simulated time: the driver programs and starts the chip
// through the bridge link and the simulated board, and polls it as the panel does. Every
// register access moves the clock on by about what one exchange costs on the real bridge.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "bridge/bridge_link.h"
#include "chip/motion_chip_driver.h"
#include "chip/records.h"
#include "chip/register_map.h"
#include "sim/simulated_board.h"
#include "usb/clock.h"

namespace vmx {
namespace {

using std::chrono::nanoseconds;

constexpr std::chrono::milliseconds kAccessCost{1};
constexpr int kMaxPolls = 100000;  // 200 s of simulated time at two reads a poll

class SequenceOnBoard : public testing::Test {
  protected:
    void SetUp() override {
        std::string text;
        ASSERT_TRUE(link.OpenBridge(text)) << text;
    }
    // The link sends only commands the simulated engine models.
    void TearDown() override { EXPECT_EQ(board.engine().unmodelledCommands().size(), 0u); }

    struct Run {
        std::vector<int> conditions;  // distinct, in order, ending with 0 unless cut short
        double seconds = 0.0;         // from before the call to the first poll seeing 0
        double peakHz = 0.0;          // highest speed seen, when the speed was sampled
    };

    // Polls ReadStatusBits until condition 0, as the sequence test does; with `sampleSpeed`
    // also reads the speed on every poll.
    Run PollUntilStopped(nanoseconds since, bool sampleSpeed = false) {
        Run run;
        for (int i = 0; i < kMaxPolls; ++i) {
            StatusBits bits;
            EXPECT_EQ(driver.ReadStatusBits(bits), RESULT_OK);
            if (run.conditions.empty() || run.conditions.back() != bits.condition) {
                run.conditions.push_back(bits.condition);
            }
            if (bits.condition == 0) break;
            if (sampleSpeed) {
                double hz = 0.0;
                EXPECT_EQ(driver.ReadSpeed(hz), RESULT_OK);
                run.peakHz = std::max(run.peakHz, hz);
            }
        }
        run.seconds = 1e-9 * static_cast<double>((clock.Now() - since).count());
        return run;
    }

    int32_t Counter() {
        int32_t counter = 0;
        EXPECT_EQ(driver.ReadCounter(counter), RESULT_OK);
        return counter;
    }

    usb::ManualClock clock;
    sim::SimulatedBoard board{clock, kAccessCost};
    BridgeLink link{board, clock};
    MotionChipDriver driver{link};
};

// A linear trapezoid of a preset move: both ramps, then the rest at FH.
double TrapezoidSeconds(double m, double fl, double fh, double rate, double amount) {
    const double unit = 1200.0 / (m + 1.0);
    const double ramp = (fh - fl) * 2.0 * (rate + 1.0) / 9830400.0;
    const double rampPulses = (fh * fh - fl * fl) * (rate + 1.0) / ((m + 1.0) * 8192.0);
    return 2.0 * ramp + (amount - 2.0 * rampPulses) / (fh * unit);
}

TEST_F(SequenceOnBoard, OutAndBackEndsAtZeroOnTime) {
    const SpeedProfile profile{.fl = 100.0, .fh = 800.0, .accelTime = 0.3, .decelTime = 0.3};
    ASSERT_EQ(driver.SetSpeed(profile, CMD_START_UD), RESULT_OK);
    // The driver's registers for this profile: unit 0.5 Hz, 200 to 1600 counts, rate 1052.
    const double expected = TrapezoidSeconds(2399, 200, 1600, 1052, 1600);
    ASSERT_NEAR(expected, 2.26, 0.01);

    for (const int32_t amount : {1600, -1600}) {
        SCOPED_TRACE(amount);
        const nanoseconds start = clock.Now();
        ASSERT_EQ(driver.MovePreset(CMD_START_UD, amount), RESULT_OK);
        const Run run = PollUntilStopped(start);
        EXPECT_EQ(run.conditions, (std::vector<int>{8, 9, 11, 0}));
        EXPECT_NEAR(run.seconds, expected, 0.01 * expected);
        EXPECT_EQ(Counter(), amount > 0 ? 1600 : 0);
    }
    EXPECT_EQ(board.chip().commandLog(), (std::vector<uint8_t>{CMD_START_UD, CMD_START_UD}));
}

TEST_F(SequenceOnBoard, ShortMoveRunsWithTheLoweredHighSpeedAndEndsOnItsAmount) {
    // Asymmetric ramps: the driver gives the ramp-down point and lowers FH for short moves.
    const SpeedProfile profile{.fl = 100.0, .fh = 1000.0, .accelTime = 0.5, .decelTime = 0.3};
    ASSERT_EQ(driver.SetSpeed(profile, CMD_START_UD), RESULT_OK);

    ASSERT_EQ(driver.MovePreset(CMD_START_UD, 300), RESULT_OK);
    EXPECT_EQ(board.chip().ReadRegisterValue(reg::FH_SPEED.number), 1219u);
    EXPECT_EQ(board.chip().ReadRegisterValue(reg::RAMPDOWN_POINT.number), 60u);
    Run run = PollUntilStopped(clock.Now(), true);
    EXPECT_EQ(run.conditions, (std::vector<int>{8, 9, 11, 0}));
    EXPECT_DOUBLE_EQ(run.peakHz, 1219 * 0.5);
    EXPECT_EQ(Counter(), 300);

    // A long move puts the full profile back and reaches 1000 Hz.
    ASSERT_EQ(driver.MovePreset(CMD_START_UD, -2000), RESULT_OK);
    run = PollUntilStopped(clock.Now(), true);
    EXPECT_EQ(run.conditions, (std::vector<int>{8, 9, 11, 0}));
    EXPECT_DOUBLE_EQ(run.peakHz, 1000.0);
    EXPECT_EQ(Counter(), -1700);
}

struct StopCase {
    const char* what;
    uint8_t code;
    std::vector<int> conditions;  // from the stop code on
    double seconds;               // from the stop code to condition 0
    int pulses;                   // put out after the stop code
};

TEST_F(SequenceOnBoard, StopCodesEndAMoveAtFh) {
    const SpeedProfile profile{.fl = 100.0, .fh = 800.0, .accelTime = 0.3, .decelTime = 0.3};
    ASSERT_EQ(driver.SetSpeed(profile, CMD_START_UD), RESULT_OK);
    // The deceleration from 1600 to 200 counts: 0.29993 s and 134.97 pulses.
    const StopCase cases[] = {
        {.what = "0x31 stops at once",
         .code = CMD_STOP,
         .conditions = {0},
         .seconds = 0.0,
         .pulses = 0},
        {.what = "0x32 ramps down to FL",
         .code = CMD_SD_STOP,
         .conditions = {11, 0},
         .seconds = 0.29993,
         .pulses = 135},
    };
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.what);
        const int32_t from = Counter();
        ASSERT_EQ(driver.MovePreset(CMD_START_UD, 5000), RESULT_OK);
        StatusBits bits;
        for (int i = 0; i < kMaxPolls && bits.condition != 9; ++i) {
            ASSERT_EQ(driver.ReadStatusBits(bits), RESULT_OK);
        }
        ASSERT_EQ(bits.condition, 9);
        const int32_t atStop = Counter();
        const nanoseconds stopAt = clock.Now();
        ASSERT_EQ(link.WriteCommand(c.code), RESULT_OK);
        const Run run = PollUntilStopped(stopAt);
        EXPECT_EQ(run.conditions, c.conditions);
        EXPECT_NEAR(run.seconds, c.seconds, 0.005);
        const int32_t end = Counter();
        // The counter read before the stop is one access old: allow the pulses of a few.
        EXPECT_NEAR(end - atStop, c.pulses, 3);
        EXPECT_LT(end - from, 5000);
        EXPECT_EQ(Counter(), end);
    }
}

}  // namespace
}  // namespace vmx
