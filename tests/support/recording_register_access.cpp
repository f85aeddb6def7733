/*
 * Accesses are answered from a register map and logged in accesses_, and chosen ones fail. A read
 * or write asks ShouldFail before it appends to the log, because the access's 1-based position is
 * taken from the log's size; a failed access is still logged but leaves the map untouched.
 */
#include "tests/support/recording_register_access.h"

#include <iomanip>

namespace vmx::testsupport {
namespace {

// Four bytes or more pass unmasked, since shifting a 32-bit value by 32 is undefined. Width 2
// gives the mask 0xFFFF, so 0x12345 becomes 0x2345.
uint32_t KeepWidth(uint32_t value, uint16_t byteCount) {
    return byteCount >= 4 ? value : value & ((uint32_t{1} << (8 * byteCount)) - 1);
}

}  // namespace

void PrintTo(const Access& access, std::ostream* os) {
    const auto known = FindRegister(access.number);
    *os << (access.kind == Access::Kind::Read ? "R " : "W ");
    if (known) {
        *os << known->name;
    } else {
        *os << "reg " << int{access.number};
    }
    *os << "/" << access.width << " 0x" << std::hex << std::uppercase << access.value << std::dec
        << std::nouppercase;
}

int32_t RecordingRegisterAccess::ReadRegister(uint8_t registerNumber, uint16_t byteCount,
                                              uint32_t& value) {
    const bool fail = ShouldFail(registerNumber);
    Access access{Access::Kind::Read, registerNumber, byteCount, 0};
    if (!fail) {
        const auto it = registers_.find(registerNumber);
        access.value = KeepWidth(it == registers_.end() ? 0 : it->second, byteCount);
        value = access.value;
    }
    accesses_.push_back(access);
    return fail ? ERR_READ : RESULT_OK;
}

int32_t RecordingRegisterAccess::WriteRegister(uint8_t registerNumber, uint16_t byteCount,
                                               uint32_t value) {
    const bool fail = ShouldFail(registerNumber);
    // The log keeps the caller's value uncut, so a test can see bits beyond the width that the
    // register drops.
    accesses_.push_back({Access::Kind::Write, registerNumber, byteCount, value});
    if (fail) return ERR_WRITE;
    registers_[registerNumber] = KeepWidth(value, byteCount);
    return RESULT_OK;
}

void RecordingRegisterAccess::SetValue(const Register& r, uint32_t value) {
    registers_[r.number] = KeepWidth(value, r.width);
}

uint32_t RecordingRegisterAccess::Value(const Register& r) const {
    const auto it = registers_.find(r.number);
    return it == registers_.end() ? 0 : it->second;
}

void RecordingRegisterAccess::ClearFailures() {
    failAt_.clear();
    failRegisters_.clear();
}

bool RecordingRegisterAccess::ShouldFail(uint8_t registerNumber) const {
    // With two accesses logged, the coming one is number 3 and FailAccess(3) hits it.
    return failAt_.count(accesses_.size() + 1) != 0 || failRegisters_.count(registerNumber) != 0;
}

}  // namespace vmx::testsupport
