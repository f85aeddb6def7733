#pragma once
// The motion of the simulated chip. A start latches the speed registers and plans the move
// as a short list of segments (constant speed, linear ramp, S-shaped ramp), each with closed
// forms for position and speed. The state at any moment is computed from the time elapsed
// since the start, so reading it costs the same however long the move has run.

#include <chrono>
#include <cstdint>
#include <vector>

#include "chip/register_map.h"
#include "sim/chip_behaviour.h"

namespace vmx::sim {

// Register values a start command acts on; the chip latches them when the move starts.
struct MoveSettings {
    uint32_t rateMultiplier = 0;  // RATE_MULT
    uint32_t flSpeed = 0;         // FL_SPEED, counts
    uint32_t fhSpeed = 0;         // FH_SPEED, counts
    uint32_t accelRate = 0;       // ACCEL_RATE
    uint32_t decelRate = 0;       // DECEL_RATE
    uint32_t rampDownPoint = 0;   // RAMPDOWN_POINT, pulses left when deceleration starts
    uint32_t presetAmount = 0;    // PRESET_AMOUNT, pulses
    uint32_t opMode = 0;          // OP_MODE
};

// What the chip is doing at one moment.
struct MotionSample {
    bool moving = false;
    uint8_t condition = 0;  // STATUS bits 24..27
    int64_t pulses = 0;     // pulses put out by the latest move, whatever its direction
    uint32_t speed = 0;     // count being put out; 0 when stopped
};

class MotionModel {
  public:
    using Time = std::chrono::nanoseconds;

    // Starts a move at `now` for the start command (0x40, 0x41, 0x43). Returns false, and
    // leaves the last move's sample as it was, when the settings start nothing.
    bool Start(uint8_t startCommand, const MoveSettings& settings, Time now);
    // Stop code 0x31: the output stops at `now`.
    void StopAtOnce(Time now);
    // Stop code 0x32: ramp down to FL from the speed at `now`, then stop.
    void StopDecelerating(Time now);

    // Brings the state up to `now`, which never lies before a time already seen (the chip
    // hands in a motion time that only moves forward).
    const MotionSample& Update(Time now);

    const MotionSample& sample() const { return sample_; }
    // Direction and operation mode of the latest move (OP_MODE latched at its start).
    bool minus() const { return (settings_.opMode & OPMODE_MINUS) != 0; }
    uint32_t operationMode() const { return settings_.opMode & behaviour::kModeOperationMask; }

  private:
    enum class Shape : uint8_t { Constant, Linear, SCurve };
    struct Segment {
        Shape shape;
        uint8_t condition;
        double start;        // s since the move started
        double duration;     // s it lasts; infinite for a run that only a stop ends
        double length;       // s of the whole ramp shape (a cut ramp lasts less)
        double startPulses;  // pulses put out before the segment
        double v0, v1;       // counts at the start and at the end of the whole shape
        double endTime() const { return start + duration; }
    };
    struct Point {
        double pulses;
        double speed;
    };

    static Point Evaluate(const Segment& s, double tau, double unit);
    double SegmentPulses(const Segment& s) const;
    double TimeAtPulses(const Segment& s, double pulses) const;
    double Elapsed(Time now) const;

    // Read off the settings latched at the start.
    double Unit() const { return SpeedUnitHz(settings_.rateMultiplier); }  // Hz per count
    double AccelStep() const { return StepSeconds(settings_.accelRate); }  // s per count
    double DecelStep() const { return StepSeconds(settings_.decelRate); }
    bool SCurve() const { return (settings_.opMode & OPMODE_SCURVE) != 0; }
    Shape RampShape() const { return SCurve() ? Shape::SCurve : Shape::Linear; }
    // Length of a ramp over that of the linear ramp between the same counts.
    double RampFactor() const { return SCurve() ? behaviour::kSCurveLengthFactor : 1.0; }
    bool Preset() const { return operationMode() == OPMODE_PRESET; }
    static double StepSeconds(uint32_t rate);  // s per count step at ACCEL_RATE or DECEL_RATE

    // A start that runs at one speed throughout (FL or FH) appends that run; false otherwise.
    bool PlanConstantRun(uint8_t startCommand);
    void PlanPreset(uint8_t startCommand);
    void PlanOpenEnded(uint8_t startCommand);
    void PlanRampedPreset();
    void Append(Shape shape, uint8_t condition, double duration, double v0, double v1);
    void AppendRamp(double v0, double v1);
    void EndAtAmount(bool allowFlTail);
    void SealPlan(bool allowFlTail);
    double PlanEndPulses() const;
    int64_t PulseCount(double pulses) const;
    void Finish();

    // Latched at the start.
    MoveSettings settings_{};
    Time startTime_{0};

    std::vector<Segment> plan_;
    std::size_t current_ = 0;  // segment of the latest update
    int64_t finalPulses_ = 0;  // pulses once the last segment has run
    MotionSample sample_{};
};

}  // namespace vmx::sim
