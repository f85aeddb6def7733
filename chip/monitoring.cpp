// Monitoring reads: current speed, position counter and decoded status. Each keeps the raw
// values in locals and writes the caller's output only when every read succeeded.

#include <array>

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
    // STATUS twice: once for the raw word and once with PORT_STATUS for the status bits, the
    // same reads the driver's ReadStatusBits makes, so each field keeps its own failure.
    std::array<RegisterRead, 6> reads{ReadOf(reg::STATUS),    ReadOf(reg::COUNTER),
                                      ReadOf(reg::RATE_MULT), ReadOf(reg::CURRENT_SPEED),
                                      ReadOf(reg::STATUS),    ReadOf(reg::PORT_STATUS)};
    access.ReadRegisters(reads);
    const auto& [status, counter, rateMultiplier, currentSpeed, bitsStatus, portStatus] = reads;
    // A field fails with the first of its reads that failed.
    const auto firstFailure = [](const RegisterRead& a, const RegisterRead& b) {
        return a.result != RESULT_OK ? a.result : b.result;
    };

    MonitorReading reading;
    reading.statusResult = status.result;
    if (status.result == RESULT_OK) reading.status = status.value;
    reading.counterResult = counter.result;
    if (counter.result == RESULT_OK) reading.counter = static_cast<int32_t>(counter.value);
    reading.speedResult = firstFailure(rateMultiplier, currentSpeed);
    if (reading.speedResult == RESULT_OK) {
        reading.speed = SpeedFromRegisters(rateMultiplier.value, currentSpeed.value);
    }
    reading.bitsResult = firstFailure(bitsStatus, portStatus);
    if (reading.bitsResult == RESULT_OK) {
        reading.bits = StatusBitsFromRegisters(bitsStatus.value, portStatus.value);
    }
    return reading;
}

}  // namespace vmx
