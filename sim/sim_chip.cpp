/*
 * Turns SPI bytes into register reads and writes and keeps a motion model in step with them.
 * Select, Transfer and Deselect decode one transaction; a read takes its value when the register
 * number arrives, a write acts only at Deselect. Both end in the same register functions that
 * direct callers use. STATUS, CURRENT_SPEED and COUNTER are worked out from the motion sample, so
 * the motion is brought up to the present before they are read. Commands and limit inputs start or
 * stop the model.
 */
#include "sim/sim_chip.h"

#include <algorithm>

#include "chip/register_map.h"
#include "sim/chip_behaviour.h"
#include "sim/motion_model.h"

namespace vmx::sim {

namespace {

namespace b = behaviour;

constexpr uint32_t WidthMask(uint8_t width) {
    // Shifting a 32-bit value by 32 is undefined, so a width of 4 gets its mask directly. A width
    // of 2 gives 0xFFFF.
    return width >= 4 ? 0xFFFFFFFFu : (1u << (8u * width)) - 1u;
}

constexpr uint32_t Bit(int n) {
    return 1u << n;
}

}  // namespace

SimChip::SimChip(const usb::Clock& clock)
    : clock_(clock), motion_(std::make_unique<MotionModel>()) {
    for (const Register& r : kRegisterTable) widths_[r.number] = r.width;
}

SimChip::~SimChip() = default;

// Clears whatever the last transaction left, so a write that was cut short cannot add bytes to
// this one.
void SimChip::Select() {
    selected_ = true;
    position_ = 0;
    operation_ = Operation::None;
    number_ = 0;
    answer_ = 0;
    incoming_ = 0;
    received_ = 0;
}

uint8_t SimChip::Transfer(uint8_t mosi) {
    if (!selected_) return 0x00;
    const uint32_t position = position_;
    // The position stops at its maximum instead of wrapping to 0, where a data byte would be taken
    // for an operation byte.
    if (position_ < 0xFFFFFFFFu) ++position_;
    if (position == 0) {
        operation_ = mosi == kChipRead    ? Operation::Read
                     : mosi == kChipWrite ? Operation::Write
                                          : Operation::None;
        return 0x00;
    }
    if (position == 1) {
        number_ = mosi;
        // The value is taken once, as the register number arrives, so the bytes that follow
        // belong to one moment even while the chip moves.
        if (operation_ == Operation::Read) answer_ = ReadRegisterValue(mosi);
        return 0x00;
    }
    const uint8_t width = widths_[number_];
    const uint32_t index = position - 2;
    // Numbers outside the table have width 0 and end here. So do bytes past the register's width,
    // which means a write that is too long still takes effect with its first bytes.
    if (index >= width) return 0x00;
    if (operation_ == Operation::Read) {
        // With width 2 and answer 0x1234, index 0 shifts by 8 and sends 0x12, then index 1 sends
        // 0x34.
        return static_cast<uint8_t>(answer_ >> (8u * (width - 1u - index)));
    }
    if (operation_ == Operation::Write) {
        incoming_ = (incoming_ << 8) | mosi;
        ++received_;
    }
    return 0x00;
}

void SimChip::Deselect() {
    if (!selected_) return;
    selected_ = false;
    ++transactions_;
    const uint8_t width = widths_[number_];
    // Only a write that brought all the register's bytes takes effect.
    if (operation_ == Operation::Write && width != 0 && received_ == width) {
        WriteRegisterValue(number_, incoming_);
    }
    operation_ = Operation::None;
}

uint32_t SimChip::ReadRegisterValue(uint8_t number) {
    UpdateMotion();
    if (widths_[number] == 0) return 0;
    const MotionSample& now = motion_->sample();
    switch (number) {
        case reg::STATUS.number:
            return (static_cast<uint32_t>(now.condition & kConditionMask) << kConditionShift) |
                   limitBits_;
        case reg::PORT_STATUS.number:
            return ports_ & kPortInputMask;
        case reg::CURRENT_SPEED.number:
            return std::min(now.speed, kCurrentSpeedMask);
        case reg::COUNTER.number:
            // A negative position wraps to two's complement: -1 reads as 0xFFFFFFFF.
            return static_cast<uint32_t>(static_cast<uint64_t>(Counter()));
        default:
            return Stored(number);
    }
}

void SimChip::WriteRegisterValue(uint8_t number, uint32_t value) {
    const uint8_t width = widths_[number];
    if (width == 0) return;
    value &= WidthMask(width);
    switch (number) {
        case reg::STATUS.number:
        case reg::PORT_STATUS.number:
        case reg::CURRENT_SPEED.number:
            // These values come from the motion or the board inputs, so a write to them is
            // ignored.
            return;
        case reg::COUNTER.number:
            // The move goes on counting from the written value.
            UpdateMotion();
            // Only the base shifts, by the difference between the wanted and the present position.
            // With base 100 and 50 plus pulses the counter is 150; writing 1000 adds 850, so base
            // 950 plus 50 reads 1000.
            counterBase_ += static_cast<int32_t>(value) - Counter();
            return;
        case reg::COMMAND.number:
            registers_[number] = value;
            commandLog_.push_back(static_cast<uint8_t>(value));
            ActOnCommand(static_cast<uint8_t>(value));
            return;
        default:
            registers_[number] = value;
            return;
    }
}

const std::vector<uint8_t>& SimChip::commandLog() const {
    return commandLog_;
}

uint64_t SimChip::transactionCount() const {
    return transactions_;
}

void SimChip::SetLimitInputs(bool mel, bool pel, bool org, bool stp) {
    // The motion up to this moment ran under the old inputs.
    UpdateMotion();
    limitBits_ = (mel ? Bit(kStatusMelBit) : 0u) | (pel ? Bit(kStatusPelBit) : 0u) |
                 (org ? Bit(kStatusOrgBit) : 0u) | (stp ? Bit(kStatusStpBit) : 0u);
    // The new inputs act on a running move at once, without waiting for the next read or command.
    StopIfBlocked();
}

void SimChip::SetPortInputs(uint16_t ports) {
    ports_ = ports & kPortInputMask;
}

void SimChip::FreezeMotion(bool frozen) {
    // A repeated freeze must not move frozenAt_, or the time already spent frozen would count as
    // motion.
    if (frozen == frozen_) return;
    if (frozen) {
        UpdateMotion();
        frozenAt_ = clock_.Now();
        frozen_ = true;
    } else {
        // Frozen at 5 s and released at 8 s, the total grows by 3 s, so at 10 s on the clock
        // motion time is 7 s.
        frozenTotal_ += clock_.Now() - frozenAt_;
        frozen_ = false;
    }
}

std::chrono::nanoseconds SimChip::MotionNow() const {
    // Both clocks only move forward, and the frozen span is taken out as a whole, so motion
    // time never runs back.
    return (frozen_ ? frozenAt_ : clock_.Now()) - frozenTotal_;
}

int64_t SimChip::Counter() const {
    const int64_t pulses = motion_->sample().pulses;
    // The model's pulses are subtracted for a minus move, so the direction of the latest move
    // decides the sign.
    return counterBase_ + (motion_->minus() ? -pulses : pulses);
}

void SimChip::UpdateMotion() {
    motion_->Update(MotionNow());
}

void SimChip::ActOnCommand(uint8_t code) {
    switch (code) {
        case CMD_START_FL:
        case CMD_START_FH:
        case CMD_START_UD:
            StartMove(code);
            return;
        case CMD_STOP:
            motion_->StopAtOnce(MotionNow());
            return;
        case CMD_SD_STOP:
            motion_->StopDecelerating(MotionNow());
            return;
        default:
            return;  // logged only
    }
}

void SimChip::StartMove(uint8_t startCommand) {
    UpdateMotion();
    // A start during a move changes nothing here, though the command is already stored and logged.
    if (motion_->sample().moving) return;  // the running move keeps its profile

    MoveSettings settings;
    settings.rateMultiplier = Stored(reg::RATE_MULT.number);
    settings.flSpeed = Stored(reg::FL_SPEED.number);
    settings.fhSpeed = Stored(reg::FH_SPEED.number);
    settings.accelRate = Stored(reg::ACCEL_RATE.number);
    settings.decelRate = Stored(reg::DECEL_RATE.number);
    settings.rampDownPoint = Stored(reg::RAMPDOWN_POINT.number);
    settings.presetAmount = Stored(reg::PRESET_AMOUNT.number);
    settings.opMode = Stored(reg::OP_MODE.number);

    const bool minus = (settings.opMode & OPMODE_MINUS) != 0;
    const bool modeOne = (settings.opMode & b::kModeOperationMask) == OPMODE_MODE_ONE;
    // Only the limit in the direction of travel blocks a start, so a move away from an active
    // limit is still possible.
    if (BlockedToward(minus)) return;
    if (modeOne && (limitBits_ & Bit(kStatusOrgBit)) != 0) return;

    // The latest move's pulses become part of the base before the new move counts its own.
    const int64_t position = Counter();
    // The position has to be read before Start replaces the old move's pulses and direction. After
    // 100 plus pulses from 0, a minus move of 30 ends at 100 - 30 = 70. If Start refuses, the base
    // stays, or the old pulses would count twice.
    if (motion_->Start(startCommand, settings, MotionNow())) counterBase_ = position;
}

bool SimChip::BlockedToward(bool minus) const {
    return (limitBits_ & Bit(minus ? kStatusMelBit : kStatusPelBit)) != 0;
}

void SimChip::StopIfBlocked() {
    if (!motion_->sample().moving) return;
    // Mode and direction come from the model, not from OP_MODE, which may have been rewritten
    // since the move started.
    const bool atOrigin =
        motion_->operationMode() == OPMODE_MODE_ONE && (limitBits_ & Bit(kStatusOrgBit)) != 0;
    if (BlockedToward(motion_->minus()) || atOrigin) motion_->StopAtOnce(MotionNow());
}

}  // namespace vmx::sim
