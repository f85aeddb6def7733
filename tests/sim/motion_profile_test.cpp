// Preset moves of the simulated chip against the closed forms of the programmed profile:
// the chip is programmed directly, started, and polled on a manual clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <vector>

#include "chip/register_map.h"
#include "sim/sim_chip.h"
#include "tests/support/case_name.h"
#include "usb/clock.h"

namespace vmx::sim {
namespace {

using std::chrono::nanoseconds;

constexpr double kReferenceHz = 9830400.0;
constexpr int32_t kStartCounter = -1000;
constexpr nanoseconds kPollInterval{5000};

struct Profile {
    const char* what;
    uint8_t command;
    uint32_t rateMultiplier;
    uint32_t fl = 0;
    uint32_t fh = 0;
    uint32_t accelRate = 0;
    uint32_t decelRate = 0;
    uint32_t modeBits = 0;  // OPMODE_SCURVE, OPMODE_RAMPDOWN
    uint32_t rampDownPoint = 0;
    uint32_t amount;
    bool minus = false;
    std::vector<int> conditions;  // distinct conditions in the order they show, ending with 0
};

void PrintTo(const Profile& p, std::ostream* os) {
    *os << p.what;
}

// What the profile's formulas say the move does.
struct ClosedForm {
    double duration;  // s from the start command to the last pulse
    double fhAt;      // s until FH is reached; negative when the move never reaches it
    double peak;      // highest count
};

// Ramps change the count by one every 2 x (rate + 1) reference periods (twice as long
// S-shaped), and a full ramp puts out the pulses of the ramp-down point formula:
// k x (v^2 - FL^2) with k = (rate + 1) / ((RATE_MULT + 1) x 8192), doubled for S-curves.
ClosedForm Expected(const Profile& p) {
    const double unit = 1200.0 / (p.rateMultiplier + 1.0);
    const double fl = p.fl, fh = p.fh, n = p.amount, rdp = p.rampDownPoint;
    if (p.command == CMD_START_FL) return {n / (fl * unit), -1.0, fl};
    if (p.command == CMD_START_FH) return {n / (fh * unit), 0.0, fh};

    const double s = (p.modeBits & OPMODE_SCURVE) != 0 ? 2.0 : 1.0;
    const double q = (p.rateMultiplier + 1.0) * 8192.0;
    const double kA = s * (p.accelRate + 1.0) / q;
    const double kD = s * (p.decelRate + 1.0) / q;
    const double stepD = 2.0 * (p.decelRate + 1.0) / kReferenceHz;
    auto accelTime = [&](double v) {
        return s * (v - fl) * 2.0 * (p.accelRate + 1.0) / kReferenceHz;
    };
    auto decelTime = [&](double v) { return s * (v - fl) * stepD; };
    const double squares = fh * fh - fl * fl;

    if ((p.modeBits & OPMODE_RAMPDOWN) != OPMODE_RAMPDOWN) {
        if ((kA + kD) * squares <= n) {
            const double cruise = (n - (kA + kD) * squares) / (fh * unit);
            return {accelTime(fh) + cruise + decelTime(fh), accelTime(fh), fh};
        }
        const double peak = std::sqrt(fl * fl + n / (kA + kD));
        return {accelTime(peak) + decelTime(peak), -1.0, peak};
    }
    const double decelFrom = n - rdp;
    if (decelFrom >= kA * squares) {
        const double atDecel = accelTime(fh) + (decelFrom - kA * squares) / (fh * unit);
        if (rdp >= kD * squares) {
            // Deceleration ends early; the rest runs at FL.
            return {atDecel + decelTime(fh) + (rdp - kD * squares) / (fl * unit), accelTime(fh),
                    fh};
        }
        // The last pulse comes during a linear deceleration: u (FH t - t^2 / (2 step)) = rdp.
        const double tau = stepD * (fh - std::sqrt(fh * fh - rdp / kD));
        return {atDecel + tau, accelTime(fh), fh};
    }
    // Deceleration starts during acceleration and reaches FL before the amount.
    const double peak = std::sqrt(fl * fl + decelFrom / kA);
    const double rest = (rdp - kD * (peak * peak - fl * fl)) / (fl * unit);
    return {accelTime(peak) + decelTime(peak) + rest, -1.0, peak};
}

// The register values are what the driver computes for the profiles of its worked examples
// (the rows that name the driver, and every 2399 row: 100 Hz is 200 counts of 0.5 Hz).
const Profile kProfiles[] = {
    {.what = "linear trapezoid, plus: 100 Hz to 800 Hz in 0.3 s",
     .command = CMD_START_UD,
     .rateMultiplier = 2399,
     .fl = 200,
     .fh = 1600,
     .accelRate = 1052,
     .decelRate = 1052,
     .amount = 1600,
     .conditions = {8, 9, 11, 0}},
    {.what = "S-curve trapezoid, minus",
     .command = CMD_START_UD,
     .rateMultiplier = 2399,
     .fl = 200,
     .fh = 2000,
     .accelRate = 681,
     .decelRate = 681,
     .modeBits = OPMODE_SCURVE,
     .amount = 3000,
     .minus = true,
     .conditions = {8, 9, 11, 0}},
    {.what = "linear triangle, too short for FH, minus",
     .command = CMD_START_UD,
     .rateMultiplier = 2399,
     .fl = 200,
     .fh = 2000,
     .accelRate = 1364,
     .decelRate = 1364,
     .amount = 300,
     .minus = true,
     .conditions = {8, 11, 0}},
    {.what = "S-curve triangle, plus",
     .command = CMD_START_UD,
     .rateMultiplier = 2399,
     .fl = 200,
     .fh = 2000,
     .accelRate = 681,
     .decelRate = 681,
     .modeBits = OPMODE_SCURVE,
     .amount = 300,
     .conditions = {8, 11, 0}},
    {.what = "fast linear trapezoid, asymmetric ramps found by the chip",
     .command = CMD_START_UD,
     .rateMultiplier = 3,
     .fl = 1666,
     .fh = 6666,
     .accelRate = 195,
     .decelRate = 97,
     .amount = 400000,
     .conditions = {8, 9, 11, 0}},
    {.what = "ramp-down point of the driver: last pulse just above FL",
     .command = CMD_START_UD,
     .rateMultiplier = 2399,
     .fl = 200,
     .fh = 2000,
     .accelRate = 1364,
     .decelRate = 818,
     .modeBits = OPMODE_RAMPDOWN,
     .rampDownPoint = 164,
     .amount = 2000,
     .conditions = {8, 9, 11, 0}},
    {.what = "short move with the driver's lowered FH",
     .command = CMD_START_UD,
     .rateMultiplier = 2399,
     .fl = 200,
     .fh = 1219,
     .accelRate = 1364,
     .decelRate = 818,
     .modeBits = OPMODE_RAMPDOWN,
     .rampDownPoint = 60,
     .amount = 300,
     .minus = true,
     .conditions = {8, 9, 11, 0}},
    {.what = "ramp-down point early: the rest runs at FL",
     .command = CMD_START_UD,
     .rateMultiplier = 2399,
     .fl = 200,
     .fh = 2000,
     .accelRate = 1364,
     .decelRate = 818,
     .modeBits = OPMODE_RAMPDOWN,
     .rampDownPoint = 300,
     .amount = 2000,
     .conditions = {8, 9, 11, 7, 0}},
    {.what = "S-curve with an early ramp-down point, minus",
     .command = CMD_START_UD,
     .rateMultiplier = 2399,
     .fl = 200,
     .fh = 2000,
     .accelRate = 681,
     .decelRate = 408,
     .modeBits = OPMODE_SCURVE | OPMODE_RAMPDOWN,
     .rampDownPoint = 400,
     .amount = 2500,
     .minus = true,
     .conditions = {8, 9, 11, 7, 0}},
    {.what = "ramp-down point reached while accelerating",
     .command = CMD_START_UD,
     .rateMultiplier = 2399,
     .fl = 200,
     .fh = 2000,
     .accelRate = 1364,
     .decelRate = 1364,
     .modeBits = OPMODE_RAMPDOWN,
     .rampDownPoint = 250,
     .amount = 400,
     .conditions = {8, 11, 7, 0}},
    {.what = "FL start, minus",
     .command = CMD_START_FL,
     .rateMultiplier = 1199,
     .fl = 500,
     .amount = 250,
     .minus = true,
     .conditions = {7, 0}},
    {.what = "FH start, plus",
     .command = CMD_START_FH,
     .rateMultiplier = 1199,
     .fh = 800,
     .amount = 400,
     .conditions = {9, 0}},
};

class ProfileTest : public testing::TestWithParam<Profile> {
  protected:
    usb::ManualClock clock;
    SimChip chip{clock};
};

TEST_P(ProfileTest, RunsAsTheClosedFormsSay) {
    const Profile& p = GetParam();
    SCOPED_TRACE(p.what);
    const ClosedForm expected = Expected(p);

    chip.WriteRegisterValue(reg::RATE_MULT.number, p.rateMultiplier);
    chip.WriteRegisterValue(reg::FL_SPEED.number, p.fl);
    chip.WriteRegisterValue(reg::FH_SPEED.number, p.fh);
    chip.WriteRegisterValue(reg::ACCEL_RATE.number, p.accelRate);
    chip.WriteRegisterValue(reg::DECEL_RATE.number, p.decelRate);
    chip.WriteRegisterValue(reg::RAMPDOWN_POINT.number, p.rampDownPoint);
    chip.WriteRegisterValue(reg::PRESET_AMOUNT.number, p.amount);
    chip.WriteRegisterValue(reg::OP_MODE.number,
                            p.modeBits | OPMODE_PRESET | (p.minus ? OPMODE_MINUS : 0));
    chip.WriteRegisterValue(reg::COUNTER.number, static_cast<uint32_t>(kStartCounter));
    const nanoseconds start = clock.Now();
    chip.WriteRegisterValue(reg::COMMAND.number, p.command);

    const int64_t target = kStartCounter + (p.minus ? -int64_t{p.amount} : int64_t{p.amount});
    const auto bound = nanoseconds(static_cast<int64_t>((2.0 * expected.duration + 1.0) * 1e9));
    std::vector<int> conditions;
    double fhAt = -1.0;
    uint32_t peak = 0;
    int64_t last = kStartCounter;
    int outOfOrder = 0;
    while (clock.Now() - start < bound) {
        clock.Advance(kPollInterval);
        const int condition = static_cast<int>(chip.ReadRegisterValue(reg::STATUS.number) >> 24);
        const int64_t counter = static_cast<int32_t>(chip.ReadRegisterValue(reg::COUNTER.number));
        peak = std::max(peak, chip.ReadRegisterValue(reg::CURRENT_SPEED.number));
        // The counter only moves toward the target and never passes it.
        if ((p.minus ? counter > last : counter < last) ||
            (p.minus ? counter < target : counter > target)) {
            ++outOfOrder;
        }
        last = counter;
        if (conditions.empty() || conditions.back() != condition) conditions.push_back(condition);
        if (condition == 9 && fhAt < 0.0)
            fhAt = 1e-9 * static_cast<double>((clock.Now() - start).count());
        if (condition == 0) break;
    }
    const double duration = 1e-9 * static_cast<double>((clock.Now() - start).count());

    // One speed step of the slower ramp, plus the poll interval.
    const double tolerance = 2.0 * (std::max(p.accelRate, p.decelRate) + 1.0) / kReferenceHz +
                             1e-9 * kPollInterval.count();
    EXPECT_EQ(conditions, p.conditions);
    EXPECT_EQ(last, target);
    EXPECT_EQ(outOfOrder, 0);
    EXPECT_NEAR(duration, expected.duration, tolerance);
    if (expected.fhAt >= 0.0) {
        EXPECT_NEAR(fhAt, expected.fhAt, tolerance);
    }
    EXPECT_NEAR(peak, std::floor(expected.peak), 1.0);
    EXPECT_LE(peak, std::max(p.fl, p.fh));
    EXPECT_EQ(chip.ReadRegisterValue(reg::CURRENT_SPEED.number), 0u);
}

INSTANTIATE_TEST_SUITE_P(PresetMoves, ProfileTest, testing::ValuesIn(kProfiles),
                         testsupport::NameFromWhat{});

}  // namespace
}  // namespace vmx::sim
