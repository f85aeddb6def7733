#pragma once
// One reading of everything the live monitor shows: raw STATUS, the position counter, the
// current speed and the decoded status bits, each with its own result so that a front end can
// show a failure per field. The panel, the command-line tool and the benchmarks all take their
// readings here.

#include <cstdint>

#include "chip/records.h"
#include "chip/register_access.h"
#include "chip/register_map.h"

namespace vmx {

struct MonitorReading {
    int32_t statusResult = ERR_READ;  // raw STATUS
    uint32_t status = 0;
    int32_t counterResult = ERR_READ;  // COUNTER, signed
    int32_t counter = 0;
    int32_t speedResult = ERR_READ;  // RATE_MULT and CURRENT_SPEED, in Hz
    double speed = 0.0;
    int32_t bitsResult = ERR_READ;  // STATUS and PORT_STATUS decoded
    StatusBits bits{};
};

// The speed in Hz that CURRENT_SPEED shows under the rate multiplier.
double SpeedFromRegisters(uint32_t rateMultiplier, uint32_t currentSpeed);
// STATUS and PORT_STATUS decoded into their named bits.
StatusBits StatusBitsFromRegisters(uint32_t status, uint32_t portStatus);

// Reads the monitor's registers; a field whose reads failed keeps its zero value and carries
// the failing read's result.
MonitorReading ReadMonitor(RegisterAccess& access);

}  // namespace vmx
