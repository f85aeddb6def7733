#include "sim/simulated_board.h"

#include <algorithm>
#include <array>
#include <optional>

#include "sim/mpsse_opcodes.h"
#include "usb/bridge_identity.h"
#include "usb/mpsse.h"

namespace vmx::sim {
namespace {

constexpr std::array<uint8_t, 2> kSyncAnswer{mpsse::BAD_COMMAND, usb::kSyncByte};
constexpr std::array<uint8_t, 2> kWrongSyncAnswer{0x12, 0x34};

// Whether the bytes hold a set-low-byte command that drives chip select low, read command by
// command from the start of the write as the engine would decode them.
bool SelectsChip(std::span<const uint8_t> data) {
    std::size_t pos = 0;
    while (pos < data.size()) {
        const std::optional<Opcode> op = FindOpcode(data[pos]);
        if (!op) {
            // The engine answers a byte that is no command and goes on; it drops the rest of
            // a write after a command it does not model.
            if (IsEngineCommand(data[pos])) return false;
            ++pos;
            continue;
        }
        const std::optional<std::size_t> length = CommandLength(*op, data.subspan(pos));
        if (!length) return false;
        const std::span<const uint8_t> command = data.subspan(pos, *length);
        if (command[0] == mpsse::SET_BITS_LOW && command.size() == 3 &&
            (command[1] & mpsse::LINE_CS) == 0 && (command[2] & mpsse::LINE_CS) != 0) {
            return true;
        }
        pos += *length;
    }
    return false;
}

}  // namespace

// The handle the bridge link holds. Forwards to the board while open; after Close (or once
// the board is destroyed) every call fails with InvalidHandle and moves nothing, and once the
// bridge it was opened on has been re-plugged, with DeviceGone.
class SimulatedBoard::BoardChannel final : public usb::Channel {
  public:
    explicit BoardChannel(SimulatedBoard& board) : board_(&board) {}
    ~BoardChannel() override {
        if (board_) board_->Forget(this);
    }
    BoardChannel(const BoardChannel&) = delete;
    BoardChannel& operator=(const BoardChannel&) = delete;

    usb::Status Reset() override { return board_ ? board_->Reset() : closed_; }
    usb::Status Purge(uint32_t mask) override { return board_ ? board_->Purge(mask) : closed_; }
    usb::Status SetBitMode(uint8_t lineMask, uint8_t mode) override {
        return board_ ? board_->SetBitMode(lineMask, mode) : closed_;
    }
    usb::Status SetTimeouts(uint32_t readTimeoutMs, uint32_t writeTimeoutMs) override {
        return board_ ? board_->SetTimeouts(readTimeoutMs, writeTimeoutMs) : closed_;
    }
    usb::Status Write(std::span<const uint8_t> data, uint32_t& written) override {
        written = 0;
        return board_ ? board_->Write(data, written) : closed_;
    }
    usb::Status Read(std::span<uint8_t> buffer, uint32_t& received) override {
        received = 0;
        return board_ ? board_->Read(buffer, received) : closed_;
    }
    usb::Status Close() override {
        if (!board_) {
            const usb::Status status = closed_;
            closed_ = usb::Status::InvalidHandle;
            return status;
        }
        const usb::Status status = board_->Close();
        board_ = nullptr;
        closed_ = usb::Status::InvalidHandle;
        return status;
    }

    // The board goes away first: later calls fail as on a closed handle.
    void Detach() { board_ = nullptr; }
    // The bridge this channel was opened on was re-plugged: the handle is dead for good.
    void Orphan() {
        board_ = nullptr;
        closed_ = usb::Status::DeviceGone;
    }

  private:
    SimulatedBoard* board_;
    usb::Status closed_ = usb::Status::InvalidHandle;  // what calls fail with once detached
};

// Sits between the engine and the chip, so the board sees every chip-select transaction the
// engine runs, however the host packed it into writes. A transaction on a vanished board never
// reaches the chip.
class SimulatedBoard::ChipSelectTap final : public SpiTarget {
  public:
    explicit ChipSelectTap(SimulatedBoard& board) : board_(board) {}
    void Select() override { board_.TransactionBegins(); }
    uint8_t Transfer(uint8_t mosi) override {
        return board_.forwarding_ ? board_.chip_.Transfer(mosi) : 0xFF;  // MISO floats high
    }
    void Deselect() override { board_.TransactionEnds(); }

  private:
    SimulatedBoard& board_;
};

SimulatedBoard::SimulatedBoard(usb::Clock& clock, std::chrono::nanoseconds accessCost)
    : clock_(clock),
      accessCost_(accessCost),
      chip_(clock),
      tap_(std::make_unique<ChipSelectTap>(*this)),
      engine_(*tap_) {}

SimulatedBoard::SimulatedBoard(usb::Clock& clock, const BridgePace& pace) : SimulatedBoard(clock) {
    pace_ = pace;
}

SimulatedBoard::~SimulatedBoard() {
    if (channel_) channel_->Detach();
}

void SimulatedBoard::InjectFault(const FaultPlan& plan) {
    const bool wasFrozen = plan_.fault == Fault::ChipNeverStops;
    const bool unplugFault =
        plan_.fault == Fault::UnplugAfter || plan_.fault == Fault::UnplugAtCall;
    if (unplugged_ && unplugFault) Replug();
    plan_ = plan;
    transactions_ = 0;
    calls_ = 0;
    streamCut_ = false;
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
uint32_t SimulatedBoard::channelCalls() const {
    return calls_;
}
uint32_t SimulatedBoard::readTimeoutMs() const {
    return readTimeoutMs_;
}
uint32_t SimulatedBoard::writeTimeoutMs() const {
    return writeTimeoutMs_;
}

void SimulatedBoard::Unplug() {
    unplugged_ = true;
}

void SimulatedBoard::Replug() {
    if (!unplugged_) return;
    unplugged_ = false;
    if (plan_.fault == Fault::UnplugAfter || plan_.fault == Fault::UnplugAtCall) {
        plan_.fault = Fault::None;
    }
    // The handle to the part that left stays dead; the part that came back needs an Open.
    if (channel_) {
        channel_->Orphan();
        channel_ = nullptr;
        ++closeCount_;
    }
    // The bridge powers up in its default mode with empty buffers.
    engine_.SetBitMode(0, usb::kBitModeReset);
    engine_.ResetDevice();
    engine_.PurgeRx();
    engine_.PurgeTx();
    AnswersPurged();
    readTimeoutMs_ = 0;
    writeTimeoutMs_ = 0;
}

bool SimulatedBoard::plugged() const {
    return !unplugged_;
}

usb::BridgeInfo SimulatedBoard::info() const {
    return usb::BridgeInfo{.serial = std::string(kSerial),
                           .description = std::string(usb::kBridgeProduct),
                           .path = std::string(kPath),
                           .vendorId = usb::kBridgeVendorId,
                           .productId = usb::kBridgeProductId,
                           .access = usb::BridgeAccess::Ok};
}

usb::Status SimulatedBoard::List(std::vector<usb::BridgeInfo>& found) {
    found.clear();
    if (plan_.fault != Fault::NoDevice && !unplugged_) found.push_back(info());
    return usb::Status::Ok;
}

void SimulatedBoard::Select(const usb::BridgeMatch& match) {
    match_ = match;
}

usb::Status SimulatedBoard::Open(std::string_view description, uint32_t flags,
                                 std::unique_ptr<usb::Channel>& channel) {
    channel.reset();
    if (plan_.fault == Fault::NoDevice || unplugged_) return usb::Status::DeviceNotFound;
    if (flags != usb::kOpenByDescription || description != usb::kBridgeDescription) {
        return usb::Status::DeviceNotFound;
    }
    if (!match_.Matches(info())) return usb::Status::DeviceNotFound;
    if (channel_) return usb::Status::DeviceNotOpened;  // the channel is already in use
    auto opened = std::make_unique<BoardChannel>(*this);
    channel_ = opened.get();
    ++openCount_;
    readTimeoutMs_ = 0;
    writeTimeoutMs_ = 0;
    syncAnswered_ = false;
    lateSyncOwed_ = false;
    streamCut_ = false;
    finished_.clear();
    channel = std::move(opened);
    return usb::Status::Ok;
}

usb::Status SimulatedBoard::Reset() {
    Pace(pace_.control);
    if (Gone()) return usb::Status::DeviceGone;
    engine_.ResetDevice();
    engine_.PurgeRx();
    AnswersPurged();
    return usb::Status::Ok;
}

usb::Status SimulatedBoard::Purge(uint32_t mask) {
    Pace(pace_.control);
    if (Gone()) return usb::Status::DeviceGone;
    if (mask == 0 || (mask & ~(usb::kPurgeRx | usb::kPurgeTx)) != 0) {
        return usb::Status::InvalidParameter;
    }
    if (mask & usb::kPurgeRx) {
        engine_.PurgeRx();
        AnswersPurged();
    }
    if (mask & usb::kPurgeTx) engine_.PurgeTx();
    return usb::Status::Ok;
}

usb::Status SimulatedBoard::SetBitMode(uint8_t lineMask, uint8_t mode) {
    Pace(pace_.control);
    if (Gone()) return usb::Status::DeviceGone;
    engine_.SetBitMode(lineMask, mode);  // leaving the engine ends a transaction in progress
    ShapeTransactionAnswers();
    return usb::Status::Ok;
}

usb::Status SimulatedBoard::SetTimeouts(uint32_t readTimeoutMs, uint32_t writeTimeoutMs) {
    if (Gone()) return usb::Status::DeviceGone;
    readTimeoutMs_ = readTimeoutMs;
    writeTimeoutMs_ = writeTimeoutMs;
    return usb::Status::Ok;
}

usb::Status SimulatedBoard::Write(std::span<const uint8_t> data, uint32_t& written) {
    clock_.SleepFor(accessCost_);
    Pace(pace_.write);
    if (Gone()) return usb::Status::DeviceGone;
    if (plan_.fault == Fault::WritesNothing && engine_.mpsseMode() && SelectsChip(data)) {
        return usb::Status::Ok;
    }
    const bool cut = plan_.fault == Fault::CutWrite;
    if (cut) {
        plan_.fault = Fault::None;
        data = data.first(std::min<std::size_t>(plan_.count, data.size()));
    }
    const std::size_t before = engine_.pending();
    selects_ = 0;
    engine_.Write(data);
    if (unplugged_) {
        // The board went away during this write (UnplugAfter): nothing it answered comes back.
        engine_.DiscardAnswersAfter(before);
        finished_.clear();
        return usb::Status::DeviceGone;
    }
    if (!syncAnswered_ && selects_ == 0 && engine_.pending() > before) ShapeSyncAnswer(before);
    ShapeTransactionAnswers();
    if (cut) return usb::Status::IoError;
    written = static_cast<uint32_t>(data.size());
    return usb::Status::Ok;
}

usb::Status SimulatedBoard::Read(std::span<uint8_t> buffer, uint32_t& received) {
    Pace(pace_.read);
    if (Gone()) {
        SleepReadTimeout();
        return usb::Status::DeviceGone;
    }
    const std::size_t count = engine_.Read(buffer);
    AnswersTaken(count);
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
    const bool gone = Gone();
    channel_ = nullptr;
    ++closeCount_;
    return gone ? usb::Status::DeviceGone : usb::Status::Ok;
}

void SimulatedBoard::Forget(BoardChannel* channel) {
    if (channel_ == channel) channel_ = nullptr;
}

bool SimulatedBoard::Gone() {
    const uint32_t call = calls_++;
    if (plan_.fault == Fault::UnplugAtCall && call >= plan_.count) Unplug();
    return unplugged_;
}

void SimulatedBoard::TransactionBegins() {
    inTransaction_ = true;
    ++selects_;
    answerBegin_ = engine_.pending();
    if (plan_.fault == Fault::UnplugAfter && transactions_ >= plan_.count) Unplug();
    forwarding_ = !unplugged_;
    if (!forwarding_) return;
    ++transactions_;
    chip_.Select();
}

void SimulatedBoard::TransactionEnds() {
    if (!inTransaction_) return;
    inTransaction_ = false;
    if (!forwarding_) return;
    forwarding_ = false;
    chip_.Deselect();
    // Every bit clocked while the chip was selected has settled into the queue by now.
    finished_.push_back({answerBegin_, engine_.pending()});
}

void SimulatedBoard::ShapeSyncAnswer(std::size_t before) {
    syncAnswered_ = true;
    switch (plan_.fault) {
        case Fault::SilentSync:
            engine_.DiscardAnswersAfter(before);
            break;
        case Fault::LateSync:
            engine_.DiscardAnswersAfter(before);
            lateSyncOwed_ = true;
            break;
        case Fault::PartialSync:
            engine_.DiscardAnswersAfter(before + 1);
            break;
        case Fault::WrongSync:
            engine_.DiscardAnswersAfter(before);
            engine_.QueueAnswer(kWrongSyncAnswer);
            break;
        default:
            break;
    }
}

void SimulatedBoard::ShapeTransactionAnswers() {
    for (const TransactionAnswer& t : finished_) {
        if (streamCut_) break;
        const std::size_t length = t.end - t.begin;
        if (length == 0) continue;  // a write transaction: nothing to cut or drop
        std::optional<std::size_t> cut;
        if (plan_.fault == Fault::ShortAnswers && length > plan_.count) {
            cut = t.begin + plan_.count;
        } else if (plan_.fault == Fault::DroppedAnswers &&
                   (plan_.seed == 0 || (dropChoice_() & 1u) != 0)) {
            cut = t.begin;
        }
        if (cut) {
            streamCut_ = true;
            streamEnd_ = *cut;
        }
    }
    finished_.clear();
    if (streamCut_) engine_.DiscardAnswersAfter(streamEnd_);
}

// A cut answer stream flows again once the host has taken what came, or thrown it away.
void SimulatedBoard::AnswersTaken(std::size_t count) {
    // A transaction still in progress keeps its place in the queue as the front leaves it.
    answerBegin_ -= std::min(answerBegin_, count);
    streamCut_ = false;
}

void SimulatedBoard::AnswersPurged() {
    answerBegin_ = 0;
    finished_.clear();
    streamCut_ = false;
}

void SimulatedBoard::SleepReadTimeout() {
    clock_.SleepFor(std::chrono::milliseconds(readTimeoutMs_));
}

void SimulatedBoard::Pace(std::chrono::nanoseconds period) {
    if (period.count() <= 0) return;
    const std::chrono::nanoseconds now = clock_.Now();
    clock_.SleepFor((now / period + 1) * period - now);
}

}  // namespace vmx::sim
