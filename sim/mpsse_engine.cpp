#include "sim/mpsse_engine.h"

#include <algorithm>
#include <limits>

#include "sim/mpsse_opcodes.h"
#include "usb/device.h"
#include "usb/mpsse.h"

namespace vmx::sim {
namespace {

constexpr uint64_t kNoAnswer = std::numeric_limits<uint64_t>::max();

constexpr uint8_t Reverse(uint8_t b) {
    b = static_cast<uint8_t>(((b & 0xF0) >> 4) | ((b & 0x0F) << 4));
    b = static_cast<uint8_t>(((b & 0xCC) >> 2) | ((b & 0x33) << 2));
    return static_cast<uint8_t>(((b & 0xAA) >> 1) | ((b & 0x55) << 1));
}

}  // namespace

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
    while (const std::optional<std::size_t> length = CommandLength(buffered.subspan(pos))) {
        Execute(buffered.subspan(pos, *length));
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
    waitingBase_ += waiting_.size();  // bits still owed to these answers go nowhere
    waiting_.clear();
}

void MpsseEngine::PurgeTx() {
    partial_.clear();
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
uint64_t MpsseEngine::sendImmediateCount() const {
    return sendImmediates_;
}

void MpsseEngine::SetInputLevels(uint8_t low, uint8_t high) {
    lowInputs_ = low;
    highInputs_ = high;
}

void MpsseEngine::DiscardAnswersAfter(std::size_t keep) {
    if (keep <= ready_.size()) {
        ready_.resize(keep);
        waitingBase_ += waiting_.size();
        waiting_.clear();
        return;
    }
    const std::size_t keepWaiting = std::min(keep - ready_.size(), waiting_.size());
    waiting_.resize(keepWaiting);
    // Serial numbers past the cut will be handed out again: forget the bits owed to them.
    const uint64_t end = waitingBase_ + keepWaiting;
    std::erase_if(waitingBits_, [end](const WaitingBit& w) { return w.answer >= end; });
}

void MpsseEngine::QueueAnswer(std::span<const uint8_t> bytes) {
    for (uint8_t b : bytes) QueueByte(b);
}

void MpsseEngine::Execute(std::span<const uint8_t> command) {
    const std::optional<Opcode> op = FindOpcode(command[0]);
    if (!op) {
        QueueByte(mpsse::BAD_COMMAND);
        QueueByte(command[0]);
        return;
    }
    switch (op->kind) {
        case OpKind::SetLowByte:
            SetLowByte(command[1], command[2]);
            break;
        case OpKind::ReadLowByte: {
            uint8_t pins =
                static_cast<uint8_t>((lowValue_ & lowDirection_) | (lowInputs_ & ~lowDirection_));
            if ((lowDirection_ & mpsse::LINE_DI) == 0) {
                pins = static_cast<uint8_t>((pins & ~mpsse::LINE_DI) |
                                            (DiLevel() ? mpsse::LINE_DI : 0));
            }
            QueueByte(pins);
            break;
        }
        case OpKind::SetHighByte:
            highValue_ = command[1];
            highDirection_ = command[2];
            break;
        case OpKind::ReadHighByte:
            QueueByte(static_cast<uint8_t>((highValue_ & highDirection_) |
                                           (highInputs_ & ~highDirection_)));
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
        case OpKind::WaitOnIoHigh:  // nothing here ever waits
        case OpKind::WaitOnIoLow:
            break;
        case OpKind::ClockData:
            if (ClockingFlagsOf(command[0]).bitMode) {
                ClockBits(command);
            } else {
                ClockBytes(command);
            }
            break;
        case OpKind::ClockTms:
            ClockTms(command);
            break;
    }
}

void MpsseEngine::SetLowByte(uint8_t value, uint8_t direction) {
    lowValue_ = value;
    lowDirection_ = direction;
    // Chip select is active low and counts only while the engine drives it.
    const bool select = (direction & mpsse::LINE_CS) != 0 && (value & mpsse::LINE_CS) == 0;
    if (select && !selected_) {
        selected_ = true;
        spiOut_ = 0;
        spiBitCount_ = 0;
        lastMiso_ = true;
        target_.Select();
    } else if (!select && selected_) {
        AbandonSpiByte();
        selected_ = false;
        lastMiso_ = true;
        target_.Deselect();
    }
}

void MpsseEngine::ClockBytes(std::span<const uint8_t> command) {
    const ClockingFlags flags = ClockingFlagsOf(command[0]);
    const std::size_t count = ClockedBits(command) / 8;
    const uint8_t idle = DoLevel() ? 0xFF : 0x00;  // DO holds its level when not written
    clockedBits_ += uint64_t{count} * 8;
    for (std::size_t i = 0; i < count; ++i) {
        const uint8_t out = flags.writesDo ? command[3 + i] : idle;
        if (!selected_ || spiBitCount_ == 0) {
            const uint8_t in = ClockWholeByte(out, flags.lsbFirst);
            if (flags.readsDi) QueueByte(in);
            continue;
        }
        // The target is mid-byte after an earlier bit-mode command: go bit by bit.
        const uint64_t answer = flags.readsDi ? NewAnswer(0xFF) : kNoAnswer;
        for (int bit = 0; bit < 8; ++bit) {
            const int source = flags.lsbFirst ? bit : 7 - bit;
            ClockOneBit(((out >> source) & 1) != 0, answer, static_cast<uint8_t>(source));
        }
    }
    Settle();
}

void MpsseEngine::ClockBits(std::span<const uint8_t> command) {
    const ClockingFlags flags = ClockingFlagsOf(command[0]);
    const uint32_t count = ClockedBits(command);
    const uint8_t out = flags.writesDo ? command[2] : (DoLevel() ? 0xFF : 0x00);
    clockedBits_ += count;
    // MSB first the count bits read land in bits count-1..0; LSB first in bits 7..8-count.
    const uint8_t low = static_cast<uint8_t>((1u << count) - 1);
    const uint8_t positions = flags.lsbFirst ? static_cast<uint8_t>(low << (8 - count)) : low;
    const uint64_t answer = flags.readsDi ? NewAnswer(positions) : kNoAnswer;
    for (uint32_t i = 0; i < count; ++i) {
        // MSB first sends bit 7 down and shifts DI in from the bottom, so the first bit read
        // lands at bit count-1; LSB first sends bit 0 up and shifts DI in from the top.
        const uint32_t source = flags.lsbFirst ? i : 7 - i;
        const uint32_t target = flags.lsbFirst ? 8 - count + i : count - 1 - i;
        ClockOneBit(((out >> source) & 1) != 0, answer, static_cast<uint8_t>(target));
    }
    Settle();
}

void MpsseEngine::ClockTms(std::span<const uint8_t> command) {
    // TMS is not wired on this board; a reading variant answers what DI shows, LSB first.
    if ((command[0] & mpsse::kDoRead) == 0) return;
    const uint32_t count = ClockedBits(command);
    const bool di = loopback_ ? (command[2] & 0x80) != 0 : DiLevel();
    const uint8_t bits = static_cast<uint8_t>((1u << count) - 1);
    QueueByte(di ? static_cast<uint8_t>(bits << (8 - count)) : 0);
}

uint8_t MpsseEngine::ClockWholeByte(uint8_t outByte, bool lsbFirst) {
    const uint8_t wire = lsbFirst ? Reverse(outByte) : outByte;  // as the target sees it
    uint8_t in = 0xFF;                                           // MISO floats high
    if (selected_) {
        const uint8_t miso = target_.Transfer(wire);
        lastMiso_ = (miso & 1) != 0;
        in = miso;
    }
    if (loopback_) in = wire;
    return lsbFirst ? Reverse(in) : in;
}

void MpsseEngine::ClockOneBit(bool out, uint64_t answer, uint8_t answerBit) {
    const bool wanted =
        answer != kNoAnswer && answer >= waitingBase_ && answer - waitingBase_ < waiting_.size();
    Answer* slot = wanted ? &waiting_[answer - waitingBase_] : nullptr;
    const uint8_t mask = static_cast<uint8_t>(1u << answerBit);
    bool known = true;
    bool in = true;
    if (selected_) {
        const uint8_t spiBit = static_cast<uint8_t>(7 - spiBitCount_);
        spiOut_ = static_cast<uint8_t>(spiOut_ | (out ? 1u << spiBit : 0u));
        if (!loopback_) {
            known = false;
            if (slot) waitingBits_.push_back({answer, answerBit, spiBit});
        }
    }
    if (loopback_) in = out;
    if (slot && known) {
        slot->value = static_cast<uint8_t>(in ? slot->value | mask : slot->value & ~mask);
        slot->unknown = static_cast<uint8_t>(slot->unknown & ~mask);
    }
    if (selected_ && ++spiBitCount_ == 8) FinishSpiByte(target_.Transfer(spiOut_));
}

void MpsseEngine::FinishSpiByte(uint8_t miso) {
    lastMiso_ = (miso & 1) != 0;
    for (const WaitingBit& w : waitingBits_) {
        if (w.answer < waitingBase_ || w.answer - waitingBase_ >= waiting_.size()) continue;
        Answer& slot = waiting_[w.answer - waitingBase_];
        const uint8_t mask = static_cast<uint8_t>(1u << w.answerBit);
        const bool bit = ((miso >> w.spiBit) & 1) != 0;
        slot.value = static_cast<uint8_t>(bit ? slot.value | mask : slot.value & ~mask);
        slot.unknown = static_cast<uint8_t>(slot.unknown & ~mask);
    }
    waitingBits_.clear();
    spiOut_ = 0;
    spiBitCount_ = 0;
    Settle();
}

void MpsseEngine::AbandonSpiByte() {
    // Chip select rose mid-byte: the target never sees the incomplete byte, and the bits
    // read meanwhile are what a released MISO line shows, all ones.
    if (spiBitCount_ != 0) FinishSpiByte(0xFF);
}

void MpsseEngine::ReleaseLines() {
    SetLowByte(0, 0);
    highValue_ = 0;
    highDirection_ = 0;
}

void MpsseEngine::Settle() {
    while (!waiting_.empty() && waiting_.front().unknown == 0) {
        ready_.push_back(waiting_.front().value);
        waiting_.pop_front();
        ++waitingBase_;
    }
}

uint64_t MpsseEngine::NewAnswer(uint8_t bits) {
    waiting_.push_back({0, bits});
    return waitingBase_ + waiting_.size() - 1;
}

void MpsseEngine::QueueByte(uint8_t value) {
    if (waiting_.empty()) {
        ready_.push_back(value);
    } else {
        waiting_.push_back({value, 0});  // keeps its place behind an answer still owed bits
    }
}

bool MpsseEngine::DoLevel() const {
    const uint8_t levels =
        static_cast<uint8_t>((lowValue_ & lowDirection_) | (lowInputs_ & ~lowDirection_));
    return (levels & mpsse::LINE_DO) != 0;
}

bool MpsseEngine::DiLevel() const {
    if (loopback_) return DoLevel();
    return selected_ ? lastMiso_ : true;
}

}  // namespace vmx::sim
