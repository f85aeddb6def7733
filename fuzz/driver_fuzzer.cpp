// The motion chip driver over a register access that fails anywhere and returns anything:
// the input decides each access's result (success, the usual failure or any code) and every
// value read, and is also the script of profiles, moves, monitor reads and hand-made records
// the driver is given. Besides the sanitizers' findings (the speed arithmetic turns doubles
// into integers), a failure is an operation that goes on after a failed access or returns
// another code than that access's, an output written by a failed read, an unknown direction
// that reaches the chip, or a speed setting that writes a register value the chip cannot hold.

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "chip/monitor_reading.h"
#include "chip/motion_chip_driver.h"
#include "chip/records.h"
#include "chip/register_access.h"
#include "chip/register_map.h"
#include "fuzz/fuzz_input.h"

namespace {

using vmx::fuzz::Fail;
using vmx::fuzz::FuzzInput;

struct Access {
    bool write;
    uint8_t number;
    uint16_t byteCount;
    uint32_t value;
    int32_t result;
};

// Success past the end of the input, so that every script runs to its end.
int32_t AnyResult(FuzzInput& input, int32_t usualFailure) {
    switch (input.U8() % 8) {
        case 1:
            return usualFailure;
        case 2:
            return input.I32();  // any code at all, 0 included
        default:
            return vmx::RESULT_OK;
    }
}

uint32_t WidthMask(uint16_t byteCount) {
    return byteCount >= 4 ? 0xFFFFFFFFu : (1u << (8 * byteCount)) - 1;
}

class AnyAccess final : public vmx::RegisterAccess {
  public:
    explicit AnyAccess(FuzzInput& input) : input_(input) {}

    int32_t ReadRegister(uint8_t number, uint16_t byteCount, uint32_t& value) override {
        const int32_t result = AnyResult(input_, vmx::ERR_READ);
        // Any value the register can hold: reads are zero-extended.
        const uint32_t read = input_.U32() & WidthMask(byteCount);
        if (result == vmx::RESULT_OK) value = read;
        log.push_back({false, number, byteCount, read, result});
        return result;
    }

    int32_t WriteRegister(uint8_t number, uint16_t byteCount, uint32_t value) override {
        const int32_t result = AnyResult(input_, vmx::ERR_WRITE);
        log.push_back({true, number, byteCount, value, result});
        return result;
    }

    std::vector<Access> log;

  private:
    FuzzInput& input_;
};

bool SameBits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

bool SameState(const vmx::DriverState& a, const vmx::DriverState& b) {
    return a.manualRampDown == b.manualRampDown && a.shortMoveThreshold == b.shortMoveThreshold &&
           a.shortMoveCorrected == b.shortMoveCorrected &&
           SameBits(a.savedProfile.fl, b.savedProfile.fl) &&
           SameBits(a.savedProfile.fh, b.savedProfile.fh) &&
           SameBits(a.savedProfile.accelTime, b.savedProfile.accelTime) &&
           SameBits(a.savedProfile.decelTime, b.savedProfile.decelTime) &&
           a.savedProfile.curve == b.savedProfile.curve;
}

bool SameRecord(const vmx::SpeedRegisters& a, const vmx::SpeedRegisters& b) {
    return a.fl == b.fl && a.fh == b.fh && a.rateMultiplier == b.rateMultiplier &&
           a.accelRate == b.accelRate && a.decelRate == b.decelRate && a.mode == b.mode &&
           a.rampDownPoint == b.rampDownPoint && a.amount == b.amount;
}

// Mostly one of the start commands, sometimes any byte.
uint8_t AnyStartCommand(FuzzInput& input) {
    constexpr std::array<uint8_t, 3> kStarts{vmx::CMD_START_FL, vmx::CMD_START_FH,
                                             vmx::CMD_START_UD};
    const uint8_t tag = input.U8();
    return tag < 0xC0 ? kStarts[tag % kStarts.size()] : input.U8();
}

// Mostly 0 or 1, sometimes any value.
int16_t AnySmall(FuzzInput& input) {
    const uint8_t tag = input.U8();
    return tag < 0xE0 ? static_cast<int16_t>(tag % 2) : input.I16();
}

vmx::SpeedProfile AnyProfile(FuzzInput& input) {
    vmx::SpeedProfile profile;
    profile.fl = input.Double();
    profile.fh = input.Double();
    profile.accelTime = input.Double();
    profile.decelTime = input.Double();
    profile.curve = AnySmall(input);
    return profile;
}

vmx::SpeedRegisters AnyRecord(FuzzInput& input) {
    vmx::SpeedRegisters r;
    r.fl = input.I32();
    r.fh = input.I32();
    r.rateMultiplier = input.I32();
    r.accelRate = input.I32();
    r.decelRate = input.I32();
    r.mode = input.I32();
    r.rampDownPoint = input.I32();
    r.amount = input.I32();
    return r;
}

bool DriverCode(int32_t result) {
    return result == vmx::ERR_BAD_COMMAND || result == vmx::ERR_BAD_CURVE ||
           result == vmx::ERR_SPEED_RANGE || result == vmx::ERR_RAMP_TIME ||
           result == vmx::ERR_AUX_BIT;
}

// An operation stops at its first failed access and returns that access's result; without
// one it succeeds or returns one of the driver's own codes.
void CheckResult(const char* what, const AnyAccess& access, std::size_t first, int32_t result) {
    for (std::size_t i = first; i < access.log.size(); ++i) {
        if (access.log[i].result == vmx::RESULT_OK) continue;
        if (i + 1 != access.log.size()) {
            Fail("%s went on for %zu accesses after access %zu failed with %d", what,
                 access.log.size() - 1 - i, i - first, access.log[i].result);
        }
        if (result != access.log[i].result) {
            Fail("%s returned %d after an access failed with %d", what, result,
                 access.log[i].result);
        }
        return;
    }
    if (result != vmx::RESULT_OK && !DriverCode(result)) {
        Fail("%s returned %d with no failed access", what, result);
    }
}

// Register values a speed setting or a move may write: what the register holds, and for the
// speed and rate registers the range the chip works in (a start at FL or FH also writes the
// other speed register, 0 when the profile never computed it).
void CheckWrittenValues(const char* what, const AnyAccess& access, std::size_t first) {
    for (std::size_t i = first; i < access.log.size(); ++i) {
        const Access& a = access.log[i];
        if (!a.write) continue;
        const auto known = vmx::FindRegister(a.number);
        if (!known || known->width != a.byteCount) {
            Fail("%s wrote register 0x%02X with %u bytes", what, a.number, a.byteCount);
        }
        if ((a.value & ~WidthMask(a.byteCount)) != 0) {
            Fail("%s wrote 0x%x to %.*s, which holds %u bytes", what, a.value,
                 static_cast<int>(known->name.size()), known->name.data(), a.byteCount);
        }
        uint32_t low = 0;
        uint32_t high = 0;
        if (a.number == vmx::reg::FL_SPEED.number || a.number == vmx::reg::FH_SPEED.number) {
            high = 8191;
        } else if (a.number == vmx::reg::ACCEL_RATE.number ||
                   a.number == vmx::reg::DECEL_RATE.number) {
            low = 1;
            high = 8192;
        } else {
            continue;
        }
        if (a.value < low || a.value > high) {
            Fail("%s wrote %u to %.*s, outside %u..%u", what, a.value,
                 static_cast<int>(known->name.size()), known->name.data(), low, high);
        }
    }
}

struct Session {
    explicit Session(FuzzInput& in) : input(in), access(in) {}
    FuzzInput& input;
    AnyAccess access;
    std::unique_ptr<vmx::MotionChipDriver> driver = std::make_unique<vmx::MotionChipDriver>(access);
    // Set once a hand-made record has changed the driver state: from then on the values a move
    // writes follow from that record, not from a checked profile.
    bool handMade = false;
};

void RunMove(Session& s, int kind) {
    const std::size_t first = s.access.log.size();
    const vmx::DriverState before = s.driver->state();
    const uint8_t start = AnyStartCommand(s.input);
    int32_t result = 0;
    const char* what = "";
    bool badDirection = false;
    switch (kind) {
        case 0:
            what = "SetSpeed";
            result = s.driver->SetSpeed(AnyProfile(s.input), start);
            s.handMade = false;  // the state follows from this profile alone
            break;
        case 1:
            what = "MovePreset";
            result = s.driver->MovePreset(start, s.input.I32());
            break;
        case 2: {
            what = "MoveContinuous";
            const int16_t direction = AnySmall(s.input);
            badDirection = direction != 0 && direction != 1;
            result = s.driver->MoveContinuous(start, direction);
            break;
        }
        default: {
            what = "MoveModeOne";
            const int16_t direction = AnySmall(s.input);
            const int16_t aux = AnySmall(s.input);
            badDirection = direction != 0 && direction != 1;
            result = s.driver->MoveModeOne(start, direction, aux);
            break;
        }
    }
    CheckResult(what, s.access, first, result);
    if (badDirection && (result != vmx::ERR_BAD_COMMAND || s.access.log.size() != first ||
                         !SameState(before, s.driver->state()))) {
        Fail("%s with an unknown direction returned %d after %zu accesses", what, result,
             s.access.log.size() - first);
    }
    if (!s.handMade) CheckWrittenValues(what, s.access, first);
}

void RunMonitorRead(Session& s, int kind) {
    const std::size_t first = s.access.log.size();
    int32_t result = 0;
    switch (kind) {
        case 0: {
            constexpr double kUntouched = -12345.5;
            double speed = kUntouched;
            result = s.driver->ReadSpeed(speed);
            if (result != vmx::RESULT_OK && !SameBits(speed, kUntouched)) {
                Fail("a failed ReadSpeed wrote %g", speed);
            }
            if (result == vmx::RESULT_OK && !(std::isfinite(speed) && speed >= 0.0)) {
                Fail("ReadSpeed gave %g", speed);
            }
            CheckResult("ReadSpeed", s.access, first, result);
            break;
        }
        case 1: {
            int32_t counter = 0x5A5A5A5A;
            result = s.driver->ReadCounter(counter);
            if (result != vmx::RESULT_OK && counter != 0x5A5A5A5A) {
                Fail("a failed ReadCounter wrote %d", counter);
            }
            if (result == vmx::RESULT_OK &&
                counter != static_cast<int32_t>(s.access.log.back().value)) {
                Fail("ReadCounter gave %d for 0x%x", counter, s.access.log.back().value);
            }
            CheckResult("ReadCounter", s.access, first, result);
            break;
        }
        case 2: {
            vmx::StatusBits bits;
            bits.condition = 0x55;
            result = s.driver->ReadStatusBits(bits);
            if (result != vmx::RESULT_OK && bits.condition != 0x55) {
                Fail("a failed ReadStatusBits wrote its output");
            }
            CheckResult("ReadStatusBits", s.access, first, result);
            break;
        }
        default: {
            // Each field carries the result of its own reads; a failed field stays zero.
            const vmx::MonitorReading reading = vmx::ReadMonitor(s.access);
            if ((reading.counterResult != vmx::RESULT_OK && reading.counter != 0) ||
                (reading.speedResult != vmx::RESULT_OK && reading.speed != 0.0) ||
                (reading.bitsResult != vmx::RESULT_OK && reading.bits.condition != 0) ||
                (reading.statusResult != vmx::RESULT_OK && reading.status != 0)) {
                Fail("a failed monitor field kept a value");
            }
            break;
        }
    }
}

void RunHandMade(Session& s, int kind) {
    const std::size_t first = s.access.log.size();
    vmx::SpeedRegisters registers = AnyRecord(s.input);
    switch (kind) {
        case 0: {
            const vmx::SpeedProfile profile = AnyProfile(s.input);
            const uint8_t start = AnyStartCommand(s.input);
            const uint16_t skip = s.input.U8() % 2;
            const int32_t result = s.driver->ComputeSpeedRegisters(profile, registers, start, skip);
            CheckResult("ComputeSpeedRegisters", s.access, first, result);
            break;
        }
        case 1: {
            const vmx::SpeedRegisters before = registers;
            const int32_t thresholdBefore = s.driver->state().shortMoveThreshold;
            const int32_t result = s.driver->ComputeRampDownPoint(registers, AnySmall(s.input));
            if (result != vmx::RESULT_OK &&
                (!SameRecord(before, registers) ||
                 s.driver->state().shortMoveThreshold != thresholdBefore)) {
                Fail("a rejected ComputeRampDownPoint changed the record or the threshold");
            }
            CheckResult("ComputeRampDownPoint", s.access, first, result);
            break;
        }
        case 2:
            s.driver->CorrectShortMove(registers, AnySmall(s.input));
            break;
        default: {
            const int32_t result =
                s.driver->ProgramSpeedRegisters(registers, AnyStartCommand(s.input));
            CheckResult("ProgramSpeedRegisters", s.access, first, result);
            break;
        }
    }
    s.handMade = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    Session s(input);
    for (int step = 0; step < 100 && !input.empty(); ++step) {
        const uint8_t op = input.U8() % 13;
        if (op < 4) {
            RunMove(s, op);
        } else if (op < 8) {
            RunMonitorRead(s, op - 4);
        } else if (op < 12) {
            RunHandMade(s, op - 8);
        } else {  // a fresh driver: all state zero
            s.driver = std::make_unique<vmx::MotionChipDriver>(s.access);
            s.handMade = false;
        }
    }
    return 0;
}
