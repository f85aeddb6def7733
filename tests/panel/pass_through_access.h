#pragma once
// A register access that sits between the panel's driver and the bridge link: it forwards
// every access, logs it, and can fail the reads or writes of chosen registers or replace what
// they read, so a test can give the monitor and the sequence the exact failures and values
// it needs.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "chip/register_access.h"

namespace vmx::paneltest {

struct LoggedAccess {
    bool write = false;
    uint8_t number = 0;
    uint32_t value = 0;  // written, or delivered by a read (0 when it failed)
    int32_t result = 0;
};

class PassThroughAccess final : public RegisterAccess {
  public:
    explicit PassThroughAccess(RegisterAccess& inner) : inner_(inner) {}

    int32_t ReadRegister(uint8_t registerNumber, uint16_t byteCount, uint32_t& value) override;
    int32_t WriteRegister(uint8_t registerNumber, uint16_t byteCount, uint32_t value) override;

    // Every read of the register fails with ERR_READ (the bridge is still asked).
    void FailReads(const Register& r) { failing_.insert(r.number); }
    // Reads of the register after the next `n` ones fail.
    void FailReadsAfter(const Register& r, int n) { failAfter_[r.number] = n; }
    // Writes of the register after the next `n` ones fail with ERR_WRITE and do not reach
    // the chip.
    void FailWritesAfter(const Register& r, int n) { failWritesAfter_[r.number] = n; }
    // A successful read of the register delivers this value instead of the chip's.
    void Override(const Register& r, uint32_t value) { overrides_[r.number] = value; }
    void ClearFaults();
    // Called before each access is forwarded.
    void OnAccess(std::function<void(const LoggedAccess&)> hook) { hook_ = std::move(hook); }

    const std::vector<LoggedAccess>& log() const { return log_; }
    void ClearLog() { log_.clear(); }
    // Accesses of one kind to one register, in order.
    std::vector<LoggedAccess> Of(const Register& r, bool write) const;
    // Values written to COMMAND, in order.
    std::vector<uint32_t> Commands() const;

  private:
    RegisterAccess& inner_;
    std::set<uint8_t> failing_;
    std::map<uint8_t, int> failAfter_;
    std::map<uint8_t, int> failWritesAfter_;
    std::map<uint8_t, uint32_t> overrides_;
    std::function<void(const LoggedAccess&)> hook_;
    std::vector<LoggedAccess> log_;
};

}  // namespace vmx::paneltest
