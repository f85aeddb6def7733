/*
 * Passes register reads and writes on to an inner access and logs each with its result, while
 * tests can make chosen registers fail, replace the values read or step in through a hook. The
 * hook runs before the access it announces. Single and grouped reads share ReadFails for the
 * decision and Deliver for the value and the log entry.
 */
#include "tests/panel/pass_through_access.h"

namespace vmx::paneltest {

int32_t PassThroughAccess::ReadRegister(uint8_t registerNumber, uint16_t byteCount,
                                        uint32_t& value) {
    if (hook_) hook_(LoggedAccess{false, registerNumber, 0, 0});
    uint32_t delivered = 0;
    // The inner read takes place even when a failure is then reported; a failing read in a group
    // is not forwarded.
    int32_t result = inner_.ReadRegister(registerNumber, byteCount, delivered);
    if (ReadFails(registerNumber)) result = ERR_READ;
    return Deliver(registerNumber, result, delivered, value);
}

// Reads are gathered and forwarded together, but a register in `alone_` gets a call of its own.
// For A, B, C, D with B alone, the inner access sees A, then B, then C and D. Log entries follow
// at the end, in the caller's order.
void PassThroughAccess::ReadRegisters(std::span<RegisterRead> reads) {
    std::vector<bool> failed(reads.size(), false);
    // The reads going on next, and where each stands in `reads`.
    std::vector<RegisterRead> batch;
    std::vector<std::size_t> from;
    const auto forward = [&] {
        if (batch.empty()) return;
        inner_.ReadRegisters(batch);
        for (std::size_t k = 0; k < batch.size(); ++k) {
            reads[from[k]].result = batch[k].result;
            if (batch[k].result == RESULT_OK) reads[from[k]].value = batch[k].value;
        }
        batch.clear();
        from.clear();
    };
    for (std::size_t i = 0; i < reads.size(); ++i) {
        const bool alone = alone_.contains(reads[i].registerNumber);
        if (alone) forward();
        if (hook_) hook_(LoggedAccess{false, reads[i].registerNumber, 0, 0});
        failed[i] = ReadFails(reads[i].registerNumber);
        if (!failed[i]) {
            batch.push_back(reads[i]);
            from.push_back(i);
        }
        if (alone) forward();
    }
    forward();
    for (std::size_t i = 0; i < reads.size(); ++i) {
        RegisterRead& read = reads[i];
        const int32_t result = failed[i] ? ERR_READ : read.result;
        read.result = Deliver(read.registerNumber, result, read.value, read.value);
    }
}

// Call this once per read, as it counts down: a count of 2 lets two reads through and fails the
// third and later ones.
bool PassThroughAccess::ReadFails(uint8_t registerNumber) {
    bool fail = failing_.contains(registerNumber);
    if (auto it = failAfter_.find(registerNumber); it != failAfter_.end()) {
        if (it->second > 0) {
            --it->second;
        } else {
            fail = true;
        }
    }
    return fail;
}

int32_t PassThroughAccess::Deliver(uint8_t registerNumber, int32_t result, uint32_t delivered,
                                   uint32_t& value) {
    // On failure the caller's value stays untouched and the log shows 0.
    if (result == RESULT_OK) {
        if (auto it = overrides_.find(registerNumber); it != overrides_.end()) {
            delivered = it->second;
        }
        value = delivered;
    }
    log_.push_back(
        LoggedAccess{false, registerNumber, result == RESULT_OK ? delivered : 0, result});
    return result;
}

int32_t PassThroughAccess::WriteRegister(uint8_t registerNumber, uint16_t byteCount,
                                         uint32_t value) {
    if (hook_) hook_(LoggedAccess{true, registerNumber, value, 0});
    bool fail = false;
    if (auto it = failWritesAfter_.find(registerNumber); it != failWritesAfter_.end()) {
        if (it->second > 0) {
            --it->second;
        } else {
            fail = true;
        }
    }
    // A failed write never reaches the inner access, yet it is logged.
    const int32_t result =
        fail ? ERR_WRITE : inner_.WriteRegister(registerNumber, byteCount, value);
    log_.push_back(LoggedAccess{true, registerNumber, value, result});
    return result;
}

void PassThroughAccess::ClearFaults() {
    // The log and the hook stay.
    failing_.clear();
    failAfter_.clear();
    failWritesAfter_.clear();
    overrides_.clear();
    alone_.clear();
}

std::vector<LoggedAccess> PassThroughAccess::Of(const Register& r, bool write) const {
    std::vector<LoggedAccess> found;
    for (const LoggedAccess& access : log_) {
        if (access.number == r.number && access.write == write) found.push_back(access);
    }
    return found;
}

std::vector<uint32_t> PassThroughAccess::Commands() const {
    std::vector<uint32_t> commands;
    // Failed writes are included, as the result is not looked at.
    for (const LoggedAccess& access : Of(reg::COMMAND, true)) commands.push_back(access.value);
    return commands;
}

}  // namespace vmx::paneltest
