#pragma once
// A register access that sits between the panel's driver and the bridge link: it forwards
// every access, logs it, and can fail the reads or writes of chosen registers or replace what
// they read, so a test can give the monitor and the sequence the exact failures and values
// it needs. A batch of reads goes on as a batch, so the link's batch path runs below it.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <span>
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
    // Each read is hooked, failed, overridden and logged as a single read would be; the reads
    // it does not fail go on together, in one batch of the inner access (reads of a register
    // marked ReadAlone apart, see there).
    void ReadRegisters(std::span<RegisterRead> reads) override;

    // Every read of the register fails with ERR_READ (a single read still asks the bridge; a
    // batch leaves it out).
    void FailReads(const Register& r) { failing_.insert(r.number); }
    // Reads of the register after the next `n` ones fail.
    void FailReadsAfter(const Register& r, int n) { failAfter_[r.number] = n; }
    // Writes of the register after the next `n` ones fail with ERR_WRITE and do not reach
    // the chip.
    void FailWritesAfter(const Register& r, int n) { failWritesAfter_[r.number] = n; }
    // A successful read of the register delivers this value instead of the chip's.
    void Override(const Register& r, uint32_t value) { overrides_[r.number] = value; }
    // In a batch, reads of the register go on by themselves, each right after the hook has
    // seen it, with the reads before and after it in batches of their own: a fault that the
    // hook puts on the board then meets that read's exchange alone.
    void ReadAlone(const Register& r) { alone_.insert(r.number); }
    void ClearFaults();
    // Called before each access is forwarded; for a batch, once per read, in order, before
    // the batch goes on.
    void OnAccess(std::function<void(const LoggedAccess&)> hook) { hook_ = std::move(hook); }

    const std::vector<LoggedAccess>& log() const { return log_; }
    void ClearLog() { log_.clear(); }
    // Accesses of one kind to one register, in order.
    std::vector<LoggedAccess> Of(const Register& r, bool write) const;
    // Values written to COMMAND, in order.
    std::vector<uint32_t> Commands() const;

  private:
    // Whether this read of the register fails here (counts FailReadsAfter down).
    bool ReadFails(uint8_t registerNumber);
    // The read's outcome as the caller sees it, logged: the override, if any, on success.
    int32_t Deliver(uint8_t registerNumber, int32_t result, uint32_t delivered, uint32_t& value);

    RegisterAccess& inner_;
    std::set<uint8_t> failing_;
    std::map<uint8_t, int> failAfter_;
    std::map<uint8_t, int> failWritesAfter_;
    std::map<uint8_t, uint32_t> overrides_;
    std::set<uint8_t> alone_;
    std::function<void(const LoggedAccess&)> hook_;
    std::vector<LoggedAccess> log_;
};

}  // namespace vmx::paneltest
