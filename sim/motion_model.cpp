/*
 * Plans a move as consecutive segments when it starts, then answers each query by evaluating the
 * segment that holds the elapsed time. Start latches the settings, has the planners append
 * segments, and for a preset move trims the plan so that it ends on the amount. Update moves the
 * segment index forward and fills the sample; running past the last segment ends the move with the
 * pulse total worked out beforehand. The two stop calls first bring the state up to the present,
 * then end the move or replace the rest of the plan with a ramp.
 */
#include "sim/motion_model.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "chip/register_map.h"
#include "sim/chip_behaviour.h"

namespace vmx::sim {

namespace {

namespace b = behaviour;

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Rounding slack when a closed form lands a hair below a whole pulse or count.
constexpr double kSlack = 1e-9;
// Positions closer than this to the amount count as on it.
constexpr double kPulseTolerance = 1e-6;
// Largest pulse count a sample holds; far beyond any real move, it keeps conversions defined.
constexpr double kMaxPulses = 9.0e18;

}  // namespace

// Every refusal comes before the first member is written, so a rejected start leaves the latched
// settings, plan and sample untouched. A move in progress is not checked for: an accepted start
// replaces it.
bool MotionModel::Start(uint8_t startCommand, const MoveSettings& settings, Time now) {
    if (startCommand != CMD_START_FL && startCommand != CMD_START_FH &&
        startCommand != CMD_START_UD) {
        return false;
    }
    const uint32_t operation = settings.opMode & b::kModeOperationMask;
    const bool preset = operation == OPMODE_PRESET;
    const bool known = preset || operation == OPMODE_CONTINUOUS || operation == OPMODE_MODE_ONE;
    if (!known) return false;
    // A move at count 0 would never put out a pulse, so it does not start.
    const bool needsFl = startCommand != CMD_START_FH;
    // The ramped start passes both tests and so needs both speeds; the other two each need only
    // their own.
    const bool needsFh = startCommand != CMD_START_FL;
    if ((needsFl && settings.flSpeed == 0) || (needsFh && settings.fhSpeed == 0)) return false;
    if (preset && settings.presetAmount == 0) return false;  // nothing to put out

    // Latched before planning, because Preset, Unit and the ramp helpers all read settings_.
    settings_ = settings;
    startTime_ = now;

    plan_.clear();
    current_ = 0;
    finalPulses_ = 0;
    if (Preset()) {
        PlanPreset(startCommand);
    } else {
        PlanOpenEnded(startCommand);
    }
    sample_ = MotionSample{};
    // Must be set before Update, which returns early for a move that is not running.
    sample_.moving = true;
    Update(now);
    return true;
}

void MotionModel::StopAtOnce(Time now) {
    Update(now);
    if (!sample_.moving) return;
    // Replaces the planned total with the pulses really put out, since Finish copies finalPulses_
    // into the sample.
    finalPulses_ = sample_.pulses;
    Finish();
}

void MotionModel::StopDecelerating(Time now) {
    Update(now);
    if (!sample_.moving) return;
    Segment& segment = plan_[current_];
    const double fl = settings_.flSpeed;
    // During a preset move this drops a planned run at FL, so the move may end short of its
    // amount.
    if (segment.condition == kConditionDecelerating) {
        // Already on the way down: stop where this ramp ends instead of running on at FL.
        plan_.resize(current_ + 1);
    } else {
        const double tau = std::max(0.0, Elapsed(now) - segment.start);
        const double speed = Evaluate(segment, tau, Unit()).speed;
        if (speed <= fl + kSlack) {
            StopAtOnce(now);
            return;
        }
        // Only the duration is cut. The length stays, so a cut ramp keeps its slope and the new
        // ramp starts from the speed and position reached.
        segment.duration = tau;
        plan_.resize(current_ + 1);
        AppendRamp(speed, fl);
    }
    // No FL tail here: a stop ends where the ramp ends, unless a preset amount is used up first.
    SealPlan(false);
    Update(now);
}

const MotionSample& MotionModel::Update(Time now) {
    if (!sample_.moving) return sample_;
    const double t = Elapsed(now);
    while (current_ < plan_.size() && t >= plan_[current_].endTime()) ++current_;
    // An open-ended run has an infinite end time, so only finite plans get here.
    if (current_ == plan_.size()) {
        Finish();
        return sample_;
    }
    const Segment& segment = plan_[current_];
    const Point point = Evaluate(segment, std::max(0.0, t - segment.start), Unit());
    sample_.condition = segment.condition;
    sample_.pulses = PulseCount(point.pulses);
    // The slack makes a computed 999.9999999999 show as 1000 rather than 999.
    const double speed = std::clamp(std::floor(point.speed + kSlack), 0.0, 65535.0);
    sample_.speed = static_cast<uint32_t>(speed);
    return sample_;
}

MotionModel::Point MotionModel::Evaluate(const Segment& s, double tau, double unit) {
    switch (s.shape) {
        case Shape::Constant:
            return {s.startPulses + unit * s.v0 * tau, s.v0};
        case Shape::Linear: {
            const double slope = (s.v1 - s.v0) / s.length;
            return {s.startPulses + unit * (s.v0 * tau + 0.5 * slope * tau * tau),
                    s.v0 + slope * tau};
        }
        case Shape::SCurve: {
            // Acceleration rises linearly to the midpoint and falls back: the speed is a
            // parabola from each end, and the second half mirrors the first.
            const double d = s.length;
            const double dv = s.v1 - s.v0;
            // Chosen so that half the speed change is done at the midpoint. From 0 to 100 counts
            // in 2 s, k is 50: the speed is 50 at 1 s and 87.5 at 1.5 s.
            const double k = 2.0 * dv / (d * d);
            if (tau <= 0.5 * d) {
                return {s.startPulses + unit * (s.v0 * tau + k * tau * tau * tau / 3.0),
                        s.v0 + k * tau * tau};
            }
            const double r = d - tau;
            const double whole = d * (s.v0 + s.v1) / 2.0;
            // Pulses still to come in the ramp, before scaling by the unit; subtracting them from
            // the whole makes both halves meet at the midpoint.
            const double rest = s.v1 * r - k * r * r * r / 3.0;
            return {s.startPulses + unit * (whole - rest), s.v1 - k * r * r};
        }
    }
    return {s.startPulses, s.v0};
}

double MotionModel::SegmentPulses(const Segment& s) const {
    // Handled apart because an infinite time multiplied by a zero speed would give NaN.
    if (std::isinf(s.duration)) return s.v0 > 0.0 ? kInfinity : 0.0;
    return Evaluate(s, s.duration, Unit()).pulses - s.startPulses;
}

double MotionModel::TimeAtPulses(const Segment& s, double pulses) const {
    const double wanted = pulses - s.startPulses;
    if (wanted <= 0.0) return 0.0;
    if (s.shape == Shape::Constant) return wanted / (Unit() * s.v0);
    // Position grows monotonically along a ramp: bisect to the last representable time.
    double lo = 0.0;
    double hi = s.duration;
    for (int i = 0; i < 200; ++i) {
        const double mid = 0.5 * (lo + hi);
        if (mid <= lo || mid >= hi) break;
        if (Evaluate(s, mid, Unit()).pulses - s.startPulses < wanted) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    // The upper bound is the side that has reached the wanted pulses, so a segment cut here does
    // not end short of them.
    return hi;
}

double MotionModel::StepSeconds(uint32_t rate) {
    return b::kRampStepClocks * (static_cast<double>(rate) + 1.0) / kReferenceClockHz;
}

double MotionModel::Elapsed(Time now) const {
    return static_cast<double>((now - startTime_).count()) * 1e-9;
}

bool MotionModel::PlanConstantRun(uint8_t startCommand) {
    const double fl = settings_.flSpeed;
    const double fh = settings_.fhSpeed;
    if (startCommand == CMD_START_FH) {
        Append(Shape::Constant, kConditionFhConstant, kInfinity, fh, fh);
    } else if (startCommand == CMD_START_FL || fh <= fl) {
        Append(Shape::Constant, kConditionFlConstant, kInfinity, fl, fl);
    } else {
        return false;
    }
    return true;
}

void MotionModel::PlanPreset(uint8_t startCommand) {
    if (PlanConstantRun(startCommand)) {
        SealPlan(false);
    } else {
        PlanRampedPreset();
    }
}

void MotionModel::PlanOpenEnded(uint8_t startCommand) {
    // The plan needs no sealing: its last run is endless, and a stop sets the final pulse count.
    if (PlanConstantRun(startCommand)) return;
    AppendRamp(settings_.flSpeed, settings_.fhSpeed);
    Append(Shape::Constant, kConditionFhConstant, kInfinity, settings_.fhSpeed, settings_.fhSpeed);
}

void MotionModel::PlanRampedPreset() {
    const double fl = settings_.flSpeed;
    const double fh = settings_.fhSpeed;
    const double amount = settings_.presetAmount;
    // A ramp between two counts lasts (counts x step x factor) and, being symmetric about its
    // midpoint, puts out its duration times the mean of the two speeds.
    const double accelPulses = Unit() * RampFactor() * (fh - fl) * AccelStep() * (fh + fl) / 2.0;
    const double decelPulses = Unit() * RampFactor() * (fh - fl) * DecelStep() * (fh + fl) / 2.0;

    if ((settings_.opMode & OPMODE_RAMPDOWN) == OPMODE_RAMPDOWN) {
        const double rampDown = settings_.rampDownPoint;
        // With amount 1000 and point 200, deceleration starts at pulse 800. If acceleration takes
        // 300 pulses, 500 are left for FH. A point at or above the amount gives 0, and the move
        // starts at FL.
        const double decelFrom = std::max(0.0, amount - rampDown);
        AppendRamp(fl, fh);
        if (decelFrom >= accelPulses) {
            Append(Shape::Constant, kConditionFhConstant, (decelFrom - accelPulses) / (Unit() * fh),
                   fh, fh);
            AppendRamp(fh, fl);
        } else {
            // The point comes during acceleration: ramp down from the speed reached there.
            Segment& accel = plan_.back();
            accel.duration = TimeAtPulses(accel, decelFrom);
            const double reached = Evaluate(accel, accel.duration, Unit()).speed;
            if (accel.duration <= 0.0) plan_.pop_back();
            AppendRamp(reached, fl);
        }
    } else if (accelPulses + decelPulses <= amount) {
        AppendRamp(fl, fh);
        Append(Shape::Constant, kConditionFhConstant,
               (amount - accelPulses - decelPulses) / (Unit() * fh), fh, fh);
        AppendRamp(fh, fl);
    } else {
        // Too short to reach FH: the peak where both ramps together put out the amount.
        const double perSquare = Unit() * RampFactor() * (AccelStep() + DecelStep()) / 2.0;
        // Ramp pulses grow with the difference of the squared speeds. With FL 100 and amount /
        // perSquare 30000, the peak is sqrt(10000 + 30000) = 200.
        const double peak = std::sqrt(fl * fl + amount / perSquare);
        AppendRamp(fl, peak);
        AppendRamp(peak, fl);
    }
    SealPlan(true);
}

void MotionModel::Append(Shape shape, uint8_t condition, double duration, double v0, double v1) {
    // Drops empty segments, such as an FH run of no pulses; written this way round, the test also
    // rejects NaN.
    if (!(duration > 0.0)) return;
    Segment s{shape, condition, 0.0, duration, duration, 0.0, v0, v1};
    if (!plan_.empty()) {
        const Segment& last = plan_.back();
        // Start time and pulses follow from the previous segment's duration, so any cut must be
        // made before the next append.
        s.start = last.endTime();
        s.startPulses = last.startPulses + SegmentPulses(last);
    }
    plan_.push_back(s);
}

void MotionModel::AppendRamp(double v0, double v1) {
    if (v1 > v0) {
        Append(RampShape(), kConditionAccelerating, RampFactor() * (v1 - v0) * AccelStep(), v0, v1);
    } else if (v1 < v0) {
        Append(RampShape(), kConditionDecelerating, RampFactor() * (v0 - v1) * DecelStep(), v0, v1);
    }
}

// Finds the first segment that reaches the amount, shortens it if it overshoots and drops what
// follows. The tolerance keeps a rounding error from adding a tiny extra segment.
void MotionModel::EndAtAmount(bool allowFlTail) {
    const double amount = settings_.presetAmount;
    for (std::size_t i = 0; i < plan_.size(); ++i) {
        Segment& s = plan_[i];
        const double end = s.startPulses + SegmentPulses(s);
        if (end >= amount - kPulseTolerance) {
            // The last pulse falls in this segment: the move ends on it.
            if (end > amount + kPulseTolerance) s.duration = TimeAtPulses(s, amount);
            plan_.resize(i + 1);
            finalPulses_ = settings_.presetAmount;
            return;
        }
    }
    const double end = PlanEndPulses();
    if (allowFlTail) {
        // The ramps ended short of the amount: the rest runs at FL.
        const double fl = settings_.flSpeed;
        // With 40 pulses left, FL 50 and a unit of 2 Hz, the tail lasts 40 / 100 = 0.4 s.
        Append(Shape::Constant, kConditionFlConstant,
               fl > 0.0 ? (amount - end) / (Unit() * fl) : kInfinity, fl, fl);
        finalPulses_ = settings_.presetAmount;
    } else {
        finalPulses_ = PulseCount(end);
    }
}

void MotionModel::SealPlan(bool allowFlTail) {
    if (Preset()) {
        EndAtAmount(allowFlTail);
    } else {
        finalPulses_ = PulseCount(PlanEndPulses());
    }
}

double MotionModel::PlanEndPulses() const {
    if (plan_.empty()) return 0.0;
    const Segment& last = plan_.back();
    return last.startPulses + SegmentPulses(last);
}

int64_t MotionModel::PulseCount(double pulses) const {
    double whole = std::clamp(std::floor(pulses + kSlack), 0.0, kMaxPulses);
    // Keeps rounding from ever reporting more pulses than a preset move was asked for.
    if (Preset()) whole = std::min(whole, static_cast<double>(settings_.presetAmount));
    return static_cast<int64_t>(whole);
}

void MotionModel::Finish() {
    sample_.moving = false;
    sample_.condition = kConditionStopped;
    sample_.speed = 0;
    sample_.pulses = finalPulses_;
    // Ends the life of every Segment reference, so callers must not use one after Finish.
    plan_.clear();
    current_ = 0;
}

}  // namespace vmx::sim
