#include "sim/simulated_board.h"

#include <algorithm>
#include <array>

#include "usb/mpsse.h"

namespace vmx::sim {
namespace {

constexpr std::string_view kChannelDescription = "Dual RS232 A";
constexpr uint8_t kSyncByte = 0xAA;
constexpr std::array<uint8_t, 2> kSyncAnswer{mpsse::BAD_COMMAND, kSyncByte};
constexpr std::array<uint8_t, 2> kWrongSyncAnswer{0x12, 0x34};

// A register access frame opens by driving chip select low with the set-low-byte command.
bool OpensFrame(std::span<const uint8_t> data) {
    return data.size() >= 3 && data[0] == mpsse::SET_BITS_LOW && (data[1] & mpsse::LINE_CS) == 0 &&
           (data[2] & mpsse::LINE_CS) != 0;
}

}  // namespace

// The handle the bridge link holds. Forwards to the board while open; after Close (or once
// the board is gone) every call fails with InvalidHandle and moves nothing.
class SimulatedBoard::BoardChannel final : public usb::Channel {
  public:
    explicit BoardChannel(SimulatedBoard& board) : board_(&board) {}
    ~BoardChannel() override {
        if (board_) board_->Forget(this);
    }
    BoardChannel(const BoardChannel&) = delete;
    BoardChannel& operator=(const BoardChannel&) = delete;

    usb::Status Reset() override { return board_ ? board_->Reset() : kClosed; }
    usb::Status Purge(uint32_t mask) override { return board_ ? board_->Purge(mask) : kClosed; }
    usb::Status SetBitMode(uint8_t lineMask, uint8_t mode) override {
        return board_ ? board_->SetBitMode(lineMask, mode) : kClosed;
    }
    usb::Status SetTimeouts(uint32_t readTimeoutMs, uint32_t writeTimeoutMs) override {
        return board_ ? board_->SetTimeouts(readTimeoutMs, writeTimeoutMs) : kClosed;
    }
    usb::Status Write(std::span<const uint8_t> data, uint32_t& written) override {
        written = 0;
        return board_ ? board_->Write(data, written) : kClosed;
    }
    usb::Status Read(std::span<uint8_t> buffer, uint32_t& received) override {
        received = 0;
        return board_ ? board_->Read(buffer, received) : kClosed;
    }
    usb::Status Close() override {
        if (!board_) return kClosed;
        const usb::Status status = board_->Close();
        board_ = nullptr;
        return status;
    }

    void Detach() { board_ = nullptr; }

  private:
    static constexpr usb::Status kClosed = usb::Status::InvalidHandle;
    SimulatedBoard* board_;
};

SimulatedBoard::SimulatedBoard(usb::Clock& clock, std::chrono::nanoseconds accessCost)
    : clock_(clock), accessCost_(accessCost), chip_(clock), engine_(chip_) {}

SimulatedBoard::~SimulatedBoard() {
    if (channel_) channel_->Detach();
}

void SimulatedBoard::InjectFault(const FaultPlan& plan) {
    const bool wasFrozen = plan_.fault == Fault::ChipNeverStops;
    plan_ = plan;
    accesses_ = 0;
    unplugged_ = false;
    dropChoice_.seed(plan.seed);
    if (plan.fault == Fault::ChipNeverStops) {
        chip_.FreezeMotion(true);
    } else if (wasFrozen) {
        chip_.FreezeMotion(false);
    }
}

SimChip& SimulatedBoard::chip() {
    return chip_;
}
MpsseEngine& SimulatedBoard::engine() {
    return engine_;
}
int SimulatedBoard::openCount() const {
    return openCount_;
}
int SimulatedBoard::closeCount() const {
    return closeCount_;
}
uint32_t SimulatedBoard::readTimeoutMs() const {
    return readTimeoutMs_;
}
uint32_t SimulatedBoard::writeTimeoutMs() const {
    return writeTimeoutMs_;
}

usb::Status SimulatedBoard::Open(std::string_view description, uint32_t flags,
                                 std::unique_ptr<usb::Channel>& channel) {
    channel.reset();
    if (plan_.fault == Fault::NoDevice || unplugged_) return usb::Status::DeviceNotFound;
    if (flags != usb::kOpenByDescription || description != kChannelDescription) {
        return usb::Status::DeviceNotFound;
    }
    if (channel_) return usb::Status::DeviceNotOpened;  // the channel is already in use
    auto opened = std::make_unique<BoardChannel>(*this);
    channel_ = opened.get();
    ++openCount_;
    readTimeoutMs_ = 0;
    writeTimeoutMs_ = 0;
    syncWritten_ = false;
    lateSyncOwed_ = false;
    channel = std::move(opened);
    return usb::Status::Ok;
}

usb::Status SimulatedBoard::Reset() {
    if (unplugged_) return usb::Status::IoError;
    engine_.ResetDevice();
    engine_.PurgeRx();
    return usb::Status::Ok;
}

usb::Status SimulatedBoard::Purge(uint32_t mask) {
    if (unplugged_) return usb::Status::IoError;
    if (mask == 0 || (mask & ~(usb::kPurgeRx | usb::kPurgeTx)) != 0) {
        return usb::Status::InvalidParameter;
    }
    if (mask & usb::kPurgeRx) engine_.PurgeRx();
    if (mask & usb::kPurgeTx) engine_.PurgeTx();
    return usb::Status::Ok;
}

usb::Status SimulatedBoard::SetBitMode(uint8_t lineMask, uint8_t mode) {
    if (unplugged_) return usb::Status::IoError;
    engine_.SetBitMode(lineMask, mode);
    return usb::Status::Ok;
}

usb::Status SimulatedBoard::SetTimeouts(uint32_t readTimeoutMs, uint32_t writeTimeoutMs) {
    if (unplugged_) return usb::Status::IoError;
    readTimeoutMs_ = readTimeoutMs;
    writeTimeoutMs_ = writeTimeoutMs;
    return usb::Status::Ok;
}

usb::Status SimulatedBoard::Write(std::span<const uint8_t> data, uint32_t& written) {
    clock_.SleepFor(accessCost_);
    if (unplugged_) return usb::Status::IoError;
    if (!syncWritten_ && data.size() == 1 && data[0] == kSyncByte) {
        WriteSync(data);
    } else if (syncWritten_ && OpensFrame(data)) {
        if (plan_.fault == Fault::UnplugAfter && accesses_ >= plan_.count) {
            unplugged_ = true;
            return usb::Status::IoError;
        }
        ++accesses_;
        if (plan_.fault == Fault::WritesNothing) return usb::Status::Ok;
        WriteAccess(data);
    } else {
        engine_.Write(data);
    }
    written = static_cast<uint32_t>(data.size());
    return usb::Status::Ok;
}

usb::Status SimulatedBoard::Read(std::span<uint8_t> buffer, uint32_t& received) {
    if (unplugged_) {
        SleepReadTimeout();
        return usb::Status::IoError;
    }
    const std::size_t count = engine_.Read(buffer);
    if (count < buffer.size()) {
        SleepReadTimeout();
        if (lateSyncOwed_) {
            // The answer turns up just after this read gave up.
            lateSyncOwed_ = false;
            engine_.QueueAnswer(kSyncAnswer);
        }
    }
    received = static_cast<uint32_t>(count);
    return usb::Status::Ok;
}

usb::Status SimulatedBoard::Close() {
    channel_ = nullptr;
    ++closeCount_;
    return unplugged_ ? usb::Status::IoError : usb::Status::Ok;
}

void SimulatedBoard::Forget(BoardChannel* channel) {
    if (channel_ == channel) channel_ = nullptr;
}

void SimulatedBoard::WriteSync(std::span<const uint8_t> data) {
    const std::size_t before = engine_.pending();
    engine_.Write(data);
    syncWritten_ = true;
    const bool answered = engine_.pending() > before;
    switch (plan_.fault) {
        case Fault::SilentSync:
            engine_.DiscardAnswersAfter(before);
            break;
        case Fault::LateSync:
            engine_.DiscardAnswersAfter(before);
            lateSyncOwed_ = answered;
            break;
        case Fault::PartialSync:
            engine_.DiscardAnswersAfter(before + (answered ? 1 : 0));
            break;
        case Fault::WrongSync:
            engine_.DiscardAnswersAfter(before);
            engine_.QueueAnswer(kWrongSyncAnswer);
            break;
        default:
            break;
    }
}

void SimulatedBoard::WriteAccess(std::span<const uint8_t> data) {
    const std::size_t before = engine_.pending();
    engine_.Write(data);
    const std::size_t answered = engine_.pending() - before;
    if (answered == 0) return;
    if (plan_.fault == Fault::ShortAnswers) {
        engine_.DiscardAnswersAfter(before + std::min<std::size_t>(answered, plan_.count));
    } else if (plan_.fault == Fault::DroppedAnswers) {
        const bool drop = plan_.seed == 0 || (dropChoice_() & 1u) != 0;
        if (drop) engine_.DiscardAnswersAfter(before);
    }
}

void SimulatedBoard::SleepReadTimeout() {
    clock_.SleepFor(std::chrono::milliseconds(readTimeoutMs_));
}

}  // namespace vmx::sim
