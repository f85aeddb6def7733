#pragma once
// Shared pieces of the driver tests: a driver on a recording fake, and one-line renderings of
// the records so that a mismatch shows every field at once.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "chip/motion_chip_driver.h"
#include "tests/support/recording_register_access.h"

namespace vmx {

inline std::string Describe(const SpeedProfile& p) {
    std::ostringstream os;
    os << "{fl " << p.fl << ", fh " << p.fh << ", accel " << p.accelTime << ", decel "
       << p.decelTime << ", curve " << p.curve << "}";
    return os.str();
}

inline std::string Describe(const SpeedRegisters& r) {
    std::ostringstream os;
    os << "{fl " << r.fl << ", fh " << r.fh << ", m " << r.rateMultiplier << ", accel "
       << r.accelRate << ", decel " << r.decelRate << ", mode 0x" << std::hex << r.mode << std::dec
       << ", rampDown " << r.rampDownPoint << ", amount " << r.amount << "}";
    return os.str();
}

inline std::string Describe(const DriverState& s) {
    std::ostringstream os;
    os << "{manualRampDown " << s.manualRampDown << ", threshold " << s.shortMoveThreshold
       << ", corrected " << s.shortMoveCorrected << ", saved " << Describe(s.savedProfile) << "}";
    return os.str();
}

// The asymmetric profile of the worked examples: threshold 439, ramp-down point 164.
inline const SpeedProfile kAsymmetric{
    .fl = 100.0, .fh = 1000.0, .accelTime = 0.5, .decelTime = 0.3};

// A fresh driver on a recording fake. Tests that start from a given driver state construct
// their own driver on `fake` with that state.
class DriverTest : public ::testing::Test {
  protected:
    testsupport::RecordingRegisterAccess fake;
    MotionChipDriver driver{fake};
};

}  // namespace vmx
