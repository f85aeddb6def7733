#pragma once
// A register access for tests: records every access (kind, register, width, value), answers
// reads from a small register file that writes also update, and fails chosen accesses.

#include <cstddef>
#include <cstdint>
#include <map>
#include <ostream>
#include <set>
#include <vector>

#include "chip/register_access.h"

namespace vmx::testsupport {

struct Access {
    enum class Kind { Read, Write };
    Kind kind = Kind::Read;
    uint8_t number = 0;
    uint16_t width = 0;
    // Write: the value the caller passed. Read: the value delivered (0 when the read failed).
    uint32_t value = 0;

    friend bool operator==(const Access&, const Access&) = default;
};

// Expected accesses, with the width taken from the register table.
inline Access R(const Register& r, uint32_t value = 0) {
    return {Access::Kind::Read, r.number, r.width, value};
}
inline Access W(const Register& r, uint32_t value) {
    return {Access::Kind::Write, r.number, r.width, value};
}
inline Access Cmd(uint8_t code) {
    return W(reg::COMMAND, code);
}

void PrintTo(const Access& access, std::ostream* os);

class RecordingRegisterAccess final : public RegisterAccess {
  public:
    int32_t ReadRegister(uint8_t registerNumber, uint16_t byteCount, uint32_t& value) override;
    int32_t WriteRegister(uint8_t registerNumber, uint16_t byteCount, uint32_t value) override;

    // The register file. Values are kept to the width of the access that wrote them.
    void SetValue(const Register& r, uint32_t value);
    uint32_t Value(const Register& r) const;

    // Fails the k-th recorded access (1-based; ClearAccesses restarts the count) with
    // ERR_READ or ERR_WRITE by its kind. Several may be armed. A failed access is recorded
    // too; a failed read delivers nothing, a failed write changes no register.
    void FailAccess(std::size_t k) { failAt_.insert(k); }
    // Fails every access to the register until cleared.
    void FailRegister(const Register& r) { failRegisters_.insert(r.number); }
    void ClearFailures();

    const std::vector<Access>& accesses() const { return accesses_; }
    void ClearAccesses() { accesses_.clear(); }

  private:
    bool ShouldFail(uint8_t registerNumber) const;

    std::map<uint8_t, uint32_t> registers_;
    std::vector<Access> accesses_;
    std::set<std::size_t> failAt_;
    std::set<uint8_t> failRegisters_;
};

}  // namespace vmx::testsupport
