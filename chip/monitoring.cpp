// Monitoring reads: current speed, position counter and decoded status. Each keeps the raw
// values in locals and writes the caller's output only when every read succeeded.

#include "chip/monitor_reading.h"
#include "chip/motion_chip_driver.h"

namespace vmx {
namespace {

int16_t Bit(uint32_t word, int bit) {
    return static_cast<int16_t>((word >> bit) & 1u);
}

}  // namespace

double SpeedFromRegisters(uint32_t rateMultiplier, uint32_t currentSpeed) {
    return static_cast<double>(currentSpeed & kCurrentSpeedMask) * SpeedUnitHz(rateMultiplier);
}

StatusBits StatusBitsFromRegisters(uint32_t s, uint32_t p) {
    return StatusBits{
        .p0 = Bit(p, 0),
        .p1 = Bit(p, 1),
        .p2 = Bit(p, 2),
        .p3 = Bit(p, 3),
        .bit31 = Bit(s, 31),
        .stp = Bit(s, kStatusStpBit),
        .bit29 = Bit(s, 29),
        .condition = static_cast<int16_t>((s >> kConditionShift) & kConditionMask),
        .bit23 = Bit(s, 23),
        .bit22 = Bit(s, 22),
        .org = Bit(s, kStatusOrgBit),
        .bit20 = Bit(s, 20),
        .bit19 = Bit(s, 19),
        .pel = Bit(s, kStatusPelBit),
        .mel = Bit(s, kStatusMelBit),
        .bit16 = Bit(s, 16),
        .bits8to11 = static_cast<int16_t>((s >> 8) & 0xFu),
        .bit7 = Bit(s, 7),
    };
}

int32_t MotionChipDriver::ReadSpeed(double& speed) {
    uint32_t rateMultiplier = 0;
    if (const int32_t result = access_.Read(reg::RATE_MULT, rateMultiplier); result != RESULT_OK) {
        return result;
    }
    uint32_t currentSpeed = 0;
    if (const int32_t result = access_.Read(reg::CURRENT_SPEED, currentSpeed);
        result != RESULT_OK) {
        return result;
    }
    speed = SpeedFromRegisters(rateMultiplier, currentSpeed);
    return RESULT_OK;
}

int32_t MotionChipDriver::ReadCounter(int32_t& counter) {
    uint32_t raw = 0;
    if (const int32_t result = access_.Read(reg::COUNTER, raw); result != RESULT_OK) {
        return result;
    }
    counter = static_cast<int32_t>(raw);  // the counter is a signed 32-bit value
    return RESULT_OK;
}

int32_t MotionChipDriver::ReadStatusBits(StatusBits& bits) {
    uint32_t s = 0;
    if (const int32_t result = access_.Read(reg::STATUS, s); result != RESULT_OK) {
        return result;
    }
    uint32_t p = 0;
    if (const int32_t result = access_.Read(reg::PORT_STATUS, p); result != RESULT_OK) {
        return result;
    }
    bits = StatusBitsFromRegisters(s, p);
    return RESULT_OK;
}

MonitorReading ReadMonitor(RegisterAccess& access) {
    MonitorReading reading;
    reading.statusResult = access.Read(reg::STATUS, reading.status);

    uint32_t raw = 0;
    reading.counterResult = access.Read(reg::COUNTER, raw);
    if (reading.counterResult == RESULT_OK) reading.counter = static_cast<int32_t>(raw);

    uint32_t rateMultiplier = 0;
    uint32_t currentSpeed = 0;
    reading.speedResult = access.Read(reg::RATE_MULT, rateMultiplier);
    if (reading.speedResult == RESULT_OK) {
        reading.speedResult = access.Read(reg::CURRENT_SPEED, currentSpeed);
    }
    if (reading.speedResult == RESULT_OK) {
        reading.speed = SpeedFromRegisters(rateMultiplier, currentSpeed);
    }

    // The status bits take STATUS afresh, as the driver's own ReadStatusBits does.
    uint32_t status = 0;
    uint32_t portStatus = 0;
    reading.bitsResult = access.Read(reg::STATUS, status);
    if (reading.bitsResult == RESULT_OK) {
        reading.bitsResult = access.Read(reg::PORT_STATUS, portStatus);
    }
    if (reading.bitsResult == RESULT_OK) {
        reading.bits = StatusBitsFromRegisters(status, portStatus);
    }
    return reading;
}

}  // namespace vmx
