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
#include "usb/clock.h"

namespace vmx::sim {
namespace {

using std::chrono::nanoseconds;

constexpr double kReferenceHz = 9830400.0;
constexpr int32_t kStartCounter = -1000;
constexpr nanoseconds kPollInterval{5000};

struct Profile {
    const char* description;
    uint8_t command;
    uint32_t rateMultiplier, fl, fh, accelRate, decelRate;
    uint32_t modeBits;  // OPMODE_SCURVE, OPMODE_RAMPDOWN
    uint32_t rampDownPoint;
    uint32_t amount;
    bool minus;
    std::vector<int> conditions;  // distinct conditions in the order they show, ending with 0
};

void PrintTo(const Profile& p, std::ostream* os) {
    *os << p.description;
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

// clang-format off
// description, command, RATE_MULT, FL, FH, ACCEL_RATE, DECEL_RATE, mode bits, ramp-down point,
// amount, minus, conditions
const Profile kProfiles[] = {
    {"linear trapezoid, plus: 100 Hz to 800 Hz in 0.3 s", CMD_START_UD, 2399, 200, 1600, 1052, 1052, 0, 0, 1600, false, {8, 9, 11, 0}},
    {"S-curve trapezoid, minus", CMD_START_UD, 2399, 200, 2000, 681, 681, OPMODE_SCURVE, 0, 3000, true, {8, 9, 11, 0}},
    {"linear triangle, too short for FH, minus", CMD_START_UD, 2399, 200, 2000, 1364, 1364, 0, 0, 300, true, {8, 11, 0}},
    {"S-curve triangle, plus", CMD_START_UD, 2399, 200, 2000, 681, 681, OPMODE_SCURVE, 0, 300, false, {8, 11, 0}},
    {"fast linear trapezoid, asymmetric ramps found by the chip", CMD_START_UD, 3, 1666, 6666, 195, 97, 0, 0, 400000, false, {8, 9, 11, 0}},
    {"ramp-down point of the driver: last pulse just above FL", CMD_START_UD, 2399, 200, 2000, 1364, 818, OPMODE_RAMPDOWN, 164, 2000, false, {8, 9, 11, 0}},
    {"short move with the driver's lowered FH", CMD_START_UD, 2399, 200, 1219, 1364, 818, OPMODE_RAMPDOWN, 60, 300, true, {8, 9, 11, 0}},
    {"ramp-down point early: the rest runs at FL", CMD_START_UD, 2399, 200, 2000, 1364, 818, OPMODE_RAMPDOWN, 300, 2000, false, {8, 9, 11, 7, 0}},
    {"S-curve with an early ramp-down point, minus", CMD_START_UD, 2399, 200, 2000, 681, 408, OPMODE_SCURVE | OPMODE_RAMPDOWN, 400, 2500, true, {8, 9, 11, 7, 0}},
    {"ramp-down point reached while accelerating", CMD_START_UD, 2399, 200, 2000, 1364, 1364, OPMODE_RAMPDOWN, 250, 400, false, {8, 11, 7, 0}},
    {"FL start, minus", CMD_START_FL, 1199, 500, 0, 0, 0, 0, 0, 250, true, {7, 0}},
    {"FH start, plus", CMD_START_FH, 1199, 0, 800, 0, 0, 0, 0, 400, false, {9, 0}},
};
// clang-format on

class ProfileTest : public testing::TestWithParam<Profile> {};

TEST_P(ProfileTest, RunsAsTheClosedFormsSay) {
    const Profile& p = GetParam();
    SCOPED_TRACE(p.description);
    const ClosedForm expected = Expected(p);

    usb::ManualClock clock;
    SimChip chip(clock);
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
                         [](const testing::TestParamInfo<Profile>& param) {
                             return "Profile" + std::to_string(param.index);
                         });

}  // namespace
}  // namespace vmx::sim
