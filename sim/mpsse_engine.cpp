#include "sim/mpsse_engine.h"

#include <algorithm>
#include <array>
#include <optional>

#include "sim/mpsse_opcodes.h"
#include "usb/device.h"
#include "usb/mpsse.h"

namespace vmx::sim {

MpsseEngine::MpsseEngine(SpiTarget& target) : target_(target) {}

void MpsseEngine::SetBitMode(uint8_t lineMask, uint8_t mode) {
    // The line mask only matters to the bit-bang modes, which this engine does not model.
    static_cast<void>(lineMask);
    if (mode_ == usb::kBitModeMpsse && mode != usb::kBitModeMpsse) {
        // Leaving the engine: its decoder and its hold on the lines go with it.
        partial_.clear();
        ReleaseLines();
    }
    mode_ = mode;
}

void MpsseEngine::ResetDevice() {
    // Back to the power-on state. Answers already queued stay until the host purges them.
    partial_.clear();
    ReleaseLines();
    mode_ = usb::kBitModeReset;
    divisor_ = 0;
    loopback_ = false;
    clockedBits_ = 0;
}

void MpsseEngine::Write(std::span<const uint8_t> data) {
    if (mode_ != usb::kBitModeMpsse) return;  // not the engine's bytes: swallowed
    partial_.insert(partial_.end(), data.begin(), data.end());
    const std::span<const uint8_t> buffered(partial_);
    std::size_t pos = 0;
    while (pos < buffered.size()) {
        const uint8_t code = buffered[pos];
        if (!IsEngineCommand(code)) {
            QueueAnswer(std::array<uint8_t, 2>{mpsse::BAD_COMMAND, code});
            ++pos;
            continue;
        }
        const std::optional<Opcode> op = FindOpcode(code);
        if (!op) {
            // A real command this engine does not model: reported, never answered as if done.
            unmodelled_.push_back(code);
            pos = buffered.size();
            break;
        }
        const std::optional<std::size_t> length = CommandLength(*op, buffered.subspan(pos));
        if (!length) break;  // the rest of the command comes with a later write
        Execute(*op, buffered.subspan(pos, *length));
        pos += *length;
    }
    partial_.erase(partial_.begin(), partial_.begin() + static_cast<std::ptrdiff_t>(pos));
}

std::size_t MpsseEngine::Read(std::span<uint8_t> out) {
    const std::size_t count = std::min(out.size(), ready_.size());
    std::copy_n(ready_.begin(), count, out.begin());
    ready_.erase(ready_.begin(), ready_.begin() + static_cast<std::ptrdiff_t>(count));
    return count;
}

std::size_t MpsseEngine::pending() const {
    return ready_.size();
}

void MpsseEngine::PurgeRx() {
    ready_.clear();
}

void MpsseEngine::PurgeTx() {
    // Nothing waits between the host and the decoder here: the engine decodes each write as
    // it comes, and a half-received command stays (see the header).
}

bool MpsseEngine::mpsseMode() const {
    return mode_ == usb::kBitModeMpsse;
}
uint8_t MpsseEngine::lowValue() const {
    return lowValue_;
}
uint8_t MpsseEngine::lowDirection() const {
    return lowDirection_;
}
uint8_t MpsseEngine::highValue() const {
    return highValue_;
}
uint8_t MpsseEngine::highDirection() const {
    return highDirection_;
}
uint16_t MpsseEngine::clockDivisor() const {
    return divisor_;
}
bool MpsseEngine::loopback() const {
    return loopback_;
}
bool MpsseEngine::chipSelected() const {
    return selected_;
}
uint64_t MpsseEngine::clockedBits() const {
    return clockedBits_;
}
const std::vector<uint8_t>& MpsseEngine::unmodelledCommands() const {
    return unmodelled_;
}

uint64_t MpsseEngine::sendImmediateCount() const {
    return sendImmediates_;
}

void MpsseEngine::Observe(SpiTarget* observer) {
    observer_ = observer;
}

void MpsseEngine::DiscardAnswersAfter(std::size_t keep) {
    if (keep < ready_.size()) ready_.resize(keep);
}

void MpsseEngine::QueueAnswer(std::span<const uint8_t> bytes) {
    ready_.insert(ready_.end(), bytes.begin(), bytes.end());
}

void MpsseEngine::Execute(const Opcode& op, std::span<const uint8_t> command) {
    switch (op.kind) {
        case OpKind::SetLowByte:
            SetLowByte(command[1], command[2]);
            break;
        case OpKind::SetHighByte:
            highValue_ = command[1];
            highDirection_ = command[2];
            break;
        case OpKind::LoopbackOn:
            loopback_ = true;
            break;
        case OpKind::LoopbackOff:
            loopback_ = false;
            break;
        case OpKind::ClockDivisor:
            divisor_ = static_cast<uint16_t>(command[1] | (command[2] << 8));
            break;
        case OpKind::SendImmediate:  // answers are always available at once; counted for USB
            ++sendImmediates_;
            break;
        case OpKind::ClockBytesOut:
            ClockBytes(command, false);
            break;
        case OpKind::ClockBytesOutIn:
            ClockBytes(command, true);
            break;
    }
}

void MpsseEngine::ClockBytes(std::span<const uint8_t> command, bool readsDi) {
    const std::span<const uint8_t> data = command.subspan(3);
    clockedBits_ += uint64_t{data.size()} * 8;
    for (const uint8_t out : data) {
        uint8_t in = 0xFF;  // MISO floats high while no chip is selected
        if (selected_) {
            in = target_.Transfer(out);
            if (observer_ != nullptr) observer_->Transfer(out);
        }
        if (loopback_) in = out;
        if (readsDi) ready_.push_back(in);
    }
}

void MpsseEngine::SetLowByte(uint8_t value, uint8_t direction) {
    lowValue_ = value;
    lowDirection_ = direction;
    // Chip select is active low and counts only while the engine drives it.
    const bool select = (direction & mpsse::LINE_CS) != 0 && (value & mpsse::LINE_CS) == 0;
    if (select && !selected_) {
        selected_ = true;
        target_.Select();
        if (observer_ != nullptr) observer_->Select();
    } else if (!select && selected_) {
        selected_ = false;
        target_.Deselect();
        if (observer_ != nullptr) observer_->Deselect();
    }
}

void MpsseEngine::ReleaseLines() {
    SetLowByte(0, 0);
    highValue_ = 0;
    highDirection_ = 0;
}

}  // namespace vmx::sim
