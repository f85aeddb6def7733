#include "session/chip_session.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "chip/conditions.h"
#include "chip/result_names.h"
#include "sim/simulated_board.h"
#include "usb/borrowed_library.h"
#include "usb/ftdi_library.h"

namespace vmx {
namespace {

// A timer tick a little early still takes the fine reading due: the front end's timer and the
// session's clock need not agree to the microsecond.
constexpr std::chrono::milliseconds kFineSlack{2};
constexpr std::chrono::milliseconds kBridgeWaitLook{100};

// "1-1.2", "3-4": the sysfs name of a USB port. Anything else names a bridge by its serial.
bool LooksLikePortPath(std::string_view text) {
    const std::size_t dash = text.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash + 1 == text.size()) return false;
    bool digitBefore = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            digitBefore = true;
        } else if ((c == '.' && i > dash) || i == dash) {
            if (!digitBefore) return false;
            digitBefore = false;
        } else {
            return false;
        }
    }
    return digitBefore;
}

// How a bridge is known again after a re-plug: its serial, or where it has none its port with
// the same ids and product string.
usb::BridgeMatch IdentityOf(const usb::BridgeInfo& info) {
    usb::BridgeMatch match;
    match.vendorId = info.vendorId;
    match.productId = info.productId;
    if (!info.serial.empty()) {
        match.serial = info.serial;
    } else {
        match.path = info.path;
        match.description = info.description;
    }
    return match;
}

std::string NameOf(const usb::BridgeInfo& info) {
    return info.serial.empty() ? info.path : info.serial;
}

}  // namespace

std::ostream* OpenTrace(const std::string& path, std::ostream& standardError,
                        std::unique_ptr<std::ostream>& file, std::string& error) {
    file.reset();
    if (path.empty()) {
        error = "--trace needs a file (- for standard error)";
        return nullptr;
    }
    if (path == "-") return &standardError;
    auto stream = std::make_unique<std::ofstream>(path, std::ios::out | std::ios::trunc);
    if (!*stream) {
        error = "cannot write the trace '" + path + "': " + std::strerror(errno);
        return nullptr;
    }
    file = std::move(stream);
    return file.get();
}

std::unique_ptr<usb::DeviceLibrary> ChipSession::DefaultLibrary(BoardKind board,
                                                                usb::Clock& clock) {
    if (board == BoardKind::Simulated) {
        return std::make_unique<sim::SimulatedBoard>(clock, sim::kFullSpeedPace);
    }
    return std::make_unique<usb::FtdiLibrary>(clock);
}

ChipSession::LibraryFactory ChipSession::Borrow(usb::DeviceLibrary& library) {
    return [&library](BoardKind, usb::Clock&) {
        return std::unique_ptr<usb::DeviceLibrary>(std::make_unique<usb::BorrowedLibrary>(library));
    };
}

ChipSession::ChipSession(const SessionOptions& options, usb::Clock& clock, LibraryFactory factory)
    : options_(options), clock_(clock), stopOnEnd_(options.stopOnEnd) {
    library_ = factory ? factory(options_.board, clock_) : DefaultLibrary(options_.board, clock_);
    link_ = std::make_unique<BridgeLink>(*library_, clock_);
    link_->SetCancelFlag(&cancelled_);
    access_ = link_.get();
    if (options_.decorate) {
        decorator_ = options_.decorate(*link_);
        if (decorator_) access_ = decorator_.get();
    }
    if (options_.trace != nullptr) {
        // Without a trace the driver sits on the link itself and nothing is traced.
        trace_ = std::make_unique<TracedRegisterAccess>(*access_, *options_.trace,
                                                        [this] { return clock_.Now(); });
        trace_->SetFailureHandler([this] {
            if (options_.errors == nullptr) return;
            const int error = errno;
            *options_.errors << options_.programName << ": cannot write the trace '"
                             << (options_.tracePath.empty() ? "-" : options_.tracePath)
                             << "': " << (error != 0 ? std::strerror(error) : "write failed")
                             << "; the run goes on without it" << std::endl;
        });
        trace_->Note(options_.programName + (options_.board == BoardKind::Simulated
                                                 ? " on the simulated board"
                                                 : " on the USB bridge"));
        access_ = trace_.get();
    }
    driver_ = std::make_unique<MotionChipDriver>(*access_);
}

ChipSession::~ChipSession() {
    End();
}

// ---- The bridge ----

std::vector<usb::BridgeInfo> ChipSession::ListBridges() {
    std::lock_guard guard(mutex_);
    std::vector<usb::BridgeInfo> found;
    if (library_->List(found) != usb::Status::Ok) found.clear();
    return found;
}

bool ChipSession::Choose(std::vector<usb::BridgeInfo> found) {
    chosen_.reset();
    refusedAccess_.reset();
    const std::string& device = options_.device;
    if (!device.empty()) {
        std::erase_if(found, [&device](const usb::BridgeInfo& info) {
            return info.serial != device && info.path != device;
        });
    }
    foundCount_ = found.size();
    if (found.size() > 1) return false;  // which one is the operator's to say
    if (found.size() == 1) {
        chosen_ = found.front();
        match_ = IdentityOf(found.front());
        if (found.front().access != usb::BridgeAccess::Ok) refusedAccess_ = found.front().access;
    } else if (!device.empty()) {
        // Not there (yet): open nothing but the bridge named.
        match_ = usb::BridgeMatch{};
        (LooksLikePortPath(device) ? match_.path : match_.serial) = device;
    } else {
        match_ = usb::BridgeMatch{};  // a library that lists nothing leaves the choice to Open
    }
    library_->Select(match_);
    return true;
}

bool ChipSession::BringUp() {
    std::lock_guard guard(mutex_);
    return BringUpLocked();
}

bool ChipSession::BringUpLocked() {
    attempted_ = true;
    std::vector<usb::BridgeInfo> found;
    if (library_->List(found) != usb::Status::Ok) found.clear();
    bool ready = false;
    if (cancelled()) {
        statusText_ = kTextNotResponding;
        state_ = BridgeState::NotUp;
    } else if (!Choose(std::move(found))) {
        statusText_ = kTextNotResponding;  // as for no bridge: nothing was opened
        state_ = BridgeState::NotUp;
        Note("bridge: " + statusText_ + " (" + WhyNotUp() + ")");
    } else {
        ready = link_->OpenBridge(statusText_);
        Note("bridge: " + statusText_);
        if (ready) {
            state_ = BridgeState::Ready;
            wasUp_ = true;
        } else if (statusText_ == kTextNotResponding && !refusedAccess_) {
            state_ = wasUp_ ? BridgeState::Gone : BridgeState::Missing;
        } else {
            state_ = BridgeState::Failed;
            seenAway_ = false;
        }
        nextLook_ = clock_.Now() + kReplugLookPeriod;
    }
    PublishBridge(BridgeEvent{BridgeEvent::Kind::BroughtUp, ready, statusText_});
    return ready;
}

bool ChipSession::WaitForBridge(std::chrono::nanoseconds bound) {
    const auto deadline = clock_.Now() + bound;
    for (;;) {
        {
            std::lock_guard guard(mutex_);
            std::vector<usb::BridgeInfo> found;
            if (library_->List(found) != usb::Status::Ok) found.clear();
            const std::string& device = options_.device;
            const bool there = std::any_of(found.begin(), found.end(), [&device](const auto& b) {
                return device.empty() || b.serial == device || b.path == device;
            });
            if (there) return true;
        }
        const auto left = deadline - clock_.Now();
        if (left <= std::chrono::nanoseconds{0} || cancelled()) return false;
        if (!SleepUnlessCancelled(std::min<std::chrono::nanoseconds>(kBridgeWaitLook, left))) {
            return false;
        }
    }
}

std::string ChipSession::statusText() const {
    std::lock_guard guard(mutex_);
    return statusText_;
}

bool ChipSession::bridgeGone() const {
    std::lock_guard guard(mutex_);
    return state_ == BridgeState::Gone || (link_->isOpen() && link_->bridgeGone());
}

BridgeState ChipSession::state() const {
    std::lock_guard guard(mutex_);
    return state_;
}

bool ChipSession::ready() const {
    std::lock_guard guard(mutex_);
    return state_ == BridgeState::Ready && link_->bridgeReady() == 1;
}

std::optional<usb::BridgeInfo> ChipSession::chosen() const {
    std::lock_guard guard(mutex_);
    return chosen_;
}

std::string ChipSession::BridgeCaption() const {
    std::lock_guard guard(mutex_);
    std::string caption;
    if (chosen_) caption = NameOf(*chosen_);
    switch (state_) {
        case BridgeState::Gone:
            caption += caption.empty() ? "" : ": ";
            caption += "bridge gone: the axis may still be moving";
            break;
        case BridgeState::Ready:
            break;
        case BridgeState::Missing:
            // As the panel always was without a bridge, unless one was named.
            if (!options_.device.empty()) caption = options_.device + " not found";
            break;
        default: {
            const std::string why = WhyNotUp();
            if (!why.empty()) caption = why;
            break;
        }
    }
    if (trace_ && trace_->failed()) caption += caption.empty() ? "trace failed" : " (trace failed)";
    return caption;
}

std::string ChipSession::WhyNotUp() const {
    std::lock_guard guard(mutex_);
    if (state_ == BridgeState::Ready || !attempted_) return {};
    if (state_ == BridgeState::Gone) return "bridge gone: the axis may still be moving";
    if (foundCount_ > 1) {
        return std::to_string(foundCount_) + " bridges found: choose one with --device SERIAL";
    }
    if (refusedAccess_ && chosen_) {
        if (*refusedAccess_ == usb::BridgeAccess::Busy) {
            return NameOf(*chosen_) + " is busy: another program holds it";
        }
        return NameOf(*chosen_) +
               ": no permission to open it (install the udev rule packaging/"
               "60-vmx7804-bridge.rules, then unplug and plug it again)";
    }
    if (!options_.device.empty() && !chosen_) return options_.device + " not found";
    if (state_ == BridgeState::Missing) return "no bridge found";
    return {};
}

bool ChipSession::Service() {
    std::lock_guard guard(mutex_);
    if (ended_) return false;
    if (state_ == BridgeState::Ready) return NoticeGoneLocked();
    if (state_ == BridgeState::NotUp) return false;
    const auto now = clock_.Now();
    if (now < nextLook_) return false;
    nextLook_ = now + kReplugLookPeriod;

    std::vector<usb::BridgeInfo> found;
    if (library_->List(found) != usb::Status::Ok) found.clear();
    const usb::BridgeMatch& match = match_;
    const auto fits = [&match, this](const usb::BridgeInfo& info) {
        return match.Matches(info) && (options_.device.empty() || info.serial == options_.device ||
                                       info.path == options_.device);
    };
    const bool there = std::any_of(found.begin(), found.end(), fits);
    if (state_ == BridgeState::Failed) {
        // A part whose bring-up failed costs one bring-up, not one a second: it is tried again
        // only once it has gone and come back, or once a part that was busy or forbidden may
        // be opened (the other program let it go, the udev rule was applied).
        if (!there) {
            seenAway_ = true;
            return false;
        }
        const bool nowOpen =
            refusedAccess_ && std::any_of(found.begin(), found.end(), [&fits](const auto& b) {
                return fits(b) && b.access == usb::BridgeAccess::Ok;
            });
        if (!seenAway_ && !nowOpen) return false;
    } else if (!there) {
        return false;
    }
    const bool wasGone = state_ == BridgeState::Gone || wasUp_;
    if (match_.Any() || !chosen_) {
        // A bridge that was missing from the start (or the one named, not there then): chosen
        // now as at the start, so the caption and the reasons name it.
        if (!Choose(found)) {
            state_ = BridgeState::NotUp;
            return true;
        }
    } else {
        library_->Select(match_);
    }
    const bool ready = link_->OpenBridge(statusText_);
    Note("bridge: " + statusText_);
    if (ready) {
        state_ = BridgeState::Ready;
        wasUp_ = true;
    } else {
        state_ = BridgeState::Failed;
        seenAway_ = false;
    }
    PublishBridge(BridgeEvent{wasGone ? BridgeEvent::Kind::Back : BridgeEvent::Kind::BroughtUp,
                              ready, statusText_});
    return true;
}

bool ChipSession::NoticeGoneLocked() {
    if (state_ != BridgeState::Ready || !link_->bridgeGone()) return false;
    // Closed once; the same bridge is looked for from now on.
    link_->CloseBridge();
    state_ = BridgeState::Gone;
    nextLook_ = clock_.Now() + kReplugLookPeriod;
    Note("bridge gone");
    PublishBridge(BridgeEvent{BridgeEvent::Kind::Gone, false, {}});
    return true;
}

bool ChipSession::BringBackForStop() {
    std::vector<usb::BridgeInfo> found;
    if (library_->List(found) != usb::Status::Ok) found.clear();
    const bool there = std::any_of(found.begin(), found.end(),
                                   [this](const usb::BridgeInfo& b) { return match_.Matches(b); });
    if (!there) return false;
    library_->Select(match_);
    // The stop's bring-up runs to its end even under a cancel: the cancel is what asked for it.
    link_->SetCancelFlag(nullptr);
    const bool ready = link_->OpenBridge(statusText_);
    link_->SetCancelFlag(&cancelled_);
    Note("bridge: " + statusText_);
    nextLook_ = clock_.Now() + kReplugLookPeriod;
    if (ready) {
        state_ = BridgeState::Ready;
    } else if (there) {
        state_ = BridgeState::Failed;
        seenAway_ = false;
    } else {
        return false;  // still away: nothing for the views to hear
    }
    PublishBridge(BridgeEvent{BridgeEvent::Kind::Back, ready, statusText_});
    return ready;
}

// ---- Registers ----

int32_t ChipSession::ReadRegister(const Register& r, uint32_t& value) {
    std::lock_guard guard(mutex_);
    return access_->Read(r, value);
}

int32_t ChipSession::WriteRegister(const Register& r, uint32_t value, std::string_view name) {
    std::lock_guard guard(mutex_);
    const int32_t result = access_->Write(r, value);
    if (!name.empty()) PublishCommand(name, result, clock_.Now());
    return result;
}

void ChipSession::ReadRegisters(std::span<RegisterRead> reads) {
    std::lock_guard guard(mutex_);
    access_->ReadRegisters(reads);
}

std::vector<RegisterRow> ChipSession::ReadRegisterTable() {
    std::lock_guard guard(mutex_);
    return vmx::ReadRegisterTable(*access_);
}

int32_t ChipSession::ReadCounter(int32_t& counter) {
    std::lock_guard guard(mutex_);
    return driver_->ReadCounter(counter);
}

int32_t ChipSession::ReadStatusBits(StatusBits& bits) {
    std::lock_guard guard(mutex_);
    return driver_->ReadStatusBits(bits);
}

// ---- The chip ----

MonitorReading ChipSession::ReadMonitor() {
    std::lock_guard guard(mutex_);
    const auto at = clock_.Now();
    const MonitorReading reading = vmx::ReadMonitor(*access_);
    PublishReading(reading, at);
    return reading;
}

std::optional<MonitorReading> ChipSession::lastReading() const {
    std::lock_guard guard(mutex_);
    return lastReading_;
}

int32_t ChipSession::SetSpeed(const SpeedProfile& profile, uint8_t startCommand,
                              std::string_view name) {
    std::lock_guard guard(mutex_);
    const int32_t result = driver_->SetSpeed(profile, startCommand);
    PublishCommand(name, result, clock_.Now());
    return result;
}

int32_t ChipSession::MovePreset(uint8_t startCommand, int32_t amount, std::string_view name) {
    std::lock_guard guard(mutex_);
    const int32_t result = driver_->MovePreset(startCommand, amount);
    PublishCommand(name, result, clock_.Now());
    return result;
}

int32_t ChipSession::MoveContinuous(uint8_t startCommand, int16_t direction,
                                    std::string_view name) {
    std::lock_guard guard(mutex_);
    const int32_t result = driver_->MoveContinuous(startCommand, direction);
    PublishCommand(name, result, clock_.Now());
    return result;
}

StopReport ChipSession::StopChip(uint8_t code, std::string_view name, StopCheck check) {
    std::lock_guard guard(mutex_);
    StopReport report;
    report.code = code;
    report.attempted = true;
    // A bridge that was up and has gone (noticed now or before) is looked for once, at once: the
    // stop is the one write the session sends on a bridge's return without being asked again.
    // A write that finds it gone gets the same one look.
    NoticeGoneLocked();
    const bool looked = wasUp_ && state_ != BridgeState::Ready;
    if (looked) report.broughtBack = BringBackForStop();
    report.result = access_->WriteCommand(code);
    if (report.result != RESULT_OK && !looked && link_->bridgeGone()) {
        NoticeGoneLocked();
        report.broughtBack = BringBackForStop();
        if (report.broughtBack) report.result = access_->WriteCommand(code);
    }
    PublishCommand(name, report.result, clock_.Now());
    if (check == StopCheck::ReadStatus && link_->isOpen()) {
        uint32_t status = 0;
        if (access_->Read(reg::STATUS, status) == RESULT_OK) {
            report.statusRead = true;
            report.condition = static_cast<int16_t>((status >> kConditionShift) & kConditionMask);
        }
    }
    NoticeGoneLocked();
    const bool stopping =
        report.condition == kConditionStopped || report.condition == kConditionDecelerating;
    report.confirmed = report.result == RESULT_OK && report.statusRead && stopping;
    if (report.confirmed || (check == StopCheck::WriteOnly && report.result == RESULT_OK)) {
        return report;
    }
    if (state_ != BridgeState::Ready) {
        report.why = wasUp_ ? "bridge gone" : "no bridge up";
    } else if (report.result != RESULT_OK) {
        report.why = "the write failed (" + DescribeResult(report.result) + ")";
    } else if (!report.statusRead) {
        report.why = "STATUS could not be read";
    } else {
        report.why = "STATUS shows " + std::string(ConditionOf(report.condition).text);
    }
    return report;
}

void ChipSession::ReportCommand(std::string_view name, int32_t result,
                                std::optional<std::chrono::nanoseconds> at) {
    std::lock_guard guard(mutex_);
    PublishCommand(name, result, at.value_or(clock_.Now()));
}

bool ChipSession::SleepUnlessCancelled(std::chrono::nanoseconds duration) {
    const auto until = clock_.Now() + duration;
    for (;;) {
        if (cancelled()) return false;
        const auto left = until - clock_.Now();
        if (left <= std::chrono::nanoseconds{0}) return true;
        clock_.SleepFor(std::min<std::chrono::nanoseconds>(left, kCancelSlice));
    }
}

WaitOutcome ChipSession::WaitForStop(std::chrono::nanoseconds bound, std::chrono::nanoseconds pause,
                                     const PollPause& extra) {
    std::lock_guard guard(mutex_);
    WaitOutcome outcome;
    const auto begin = clock_.Now();
    // A pause that says stop is an interruption, not the bound running out.
    const PollPause between = [this, pause, &extra, &outcome] {
        const bool goOn =
            (pause > std::chrono::nanoseconds{0} ? SleepUnlessCancelled(pause) : !cancelled()) &&
            (!extra || extra());
        if (!goOn) outcome.interrupted = true;
        return goOn;
    };
    outcome.result = WaitForCessation(
        *driver_, [this] { return clock_.Now(); }, bound, outcome.timedOut, between,
        [this](const StatusBits& bits, int32_t result) {
            PublishPoll(bits, result, clock_.Now());
        });
    if (outcome.interrupted) outcome.timedOut = false;
    outcome.took = clock_.Now() - begin;
    return outcome;
}

SequenceOutcome ChipSession::RunSequence(std::chrono::nanoseconds pause, const PollPause& extra,
                                         std::chrono::nanoseconds bound) {
    std::lock_guard guard(mutex_);
    sequenceRunning_.store(true);
    bool interrupted = false;
    const PollPause between = [this, pause, &extra, &interrupted] {
        const bool goOn = (pause <= std::chrono::nanoseconds{0} || SleepUnlessCancelled(pause)) &&
                          !cancelled() && (!extra || extra());
        if (!goOn) interrupted = true;
        return goOn;
    };
    SequenceOutcome outcome = RunSequenceTest(
        *driver_, [this] { return clock_.Now(); }, bound, between,
        [this](const StatusBits& bits, int32_t result) {
            PublishPoll(bits, result, clock_.Now());
        });
    sequenceRunning_.store(false);
    if (interrupted) {
        outcome.interrupted = true;
        outcome.timedOut = false;
    }
    return outcome;
}

// ---- Views ----

void ChipSession::AddObserver(SessionObserver* observer) {
    std::lock_guard guard(mutex_);
    if (observer != nullptr &&
        std::find(observers_.begin(), observers_.end(), observer) == observers_.end()) {
        observers_.push_back(observer);
    }
}

void ChipSession::RemoveObserver(SessionObserver* observer) {
    std::lock_guard guard(mutex_);
    if (notifying_ > 0) {
        // Told now: its place is kept until the telling is over, so nobody is skipped.
        std::replace(observers_.begin(), observers_.end(), observer,
                     static_cast<SessionObserver*>(nullptr));
    } else {
        std::erase(observers_, observer);
    }
}

void ChipSession::Notify(const std::function<void(SessionObserver&)>& tell) {
    // By index: an observer may join or leave while it is told (a window that opens or closes).
    ++notifying_;
    for (std::size_t i = 0; i < observers_.size(); ++i) {
        if (observers_[i] != nullptr) tell(*observers_[i]);
    }
    if (--notifying_ == 0) std::erase(observers_, nullptr);
}

void ChipSession::PublishReading(const MonitorReading& reading, std::chrono::nanoseconds at) {
    lastReading_ = reading;
    // A move the session was not told of (started before a view asked) starts the fine
    // readings too.
    if (reading.bitsResult == RESULT_OK && reading.bits.condition != kConditionStopped) {
        if (!moving_) nextFineAt_ = at;
        moving_ = true;
    }
    Notify([&](SessionObserver& observer) { observer.OnReading(reading, at); });
}

void ChipSession::PublishPoll(const StatusBits& bits, int32_t result, std::chrono::nanoseconds at) {
    Notify([&](SessionObserver& observer) { observer.OnPoll(bits, result, at); });
}

void ChipSession::PublishCommand(std::string_view name, int32_t result,
                                 std::chrono::nanoseconds at) {
    if (name.empty()) return;  // a command no front end issued (the stop at the end)
    // A command may have started a move: the first fine reading tells.
    if (!moving_) nextFineAt_ = at;
    moving_ = true;
    Notify([&](SessionObserver& observer) { observer.OnCommand(name, result, at); });
}

void ChipSession::PublishBridge(const BridgeEvent& event) {
    Notify([&](SessionObserver& observer) { observer.OnBridge(event); });
}

void ChipSession::RequestFinePace(bool wanted) {
    std::lock_guard guard(mutex_);
    fineRequests_ = std::max(0, fineRequests_ + (wanted ? 1 : -1));
}

bool ChipSession::fineActive() const {
    std::lock_guard guard(mutex_);
    return fineRequests_ > 0 && moving_ && state_ == BridgeState::Ready && !ended_ &&
           !sequenceRunning_.load();
}

bool ChipSession::FineTick() {
    std::lock_guard guard(mutex_);
    if (!fineActive()) return false;
    const auto start = clock_.Now();
    if (start + kFineSlack < nextFineAt_) return false;
    const MonitorReading reading = vmx::ReadMonitor(*access_);
    const auto roundTrip = clock_.Now() - start;
    // The readings never take more than half of the bridge's time.
    finePeriod_ = std::max<std::chrono::nanoseconds>(kFineReadingPeriod, 2 * roundTrip);
    nextFineAt_ = start + finePeriod_;
    PublishReading(reading, start);
    if (reading.bitsResult != RESULT_OK || reading.bits.condition == kConditionStopped) {
        moving_ = false;
    }
    return true;
}

// ---- The ends ----

void ChipSession::SetStopOnEnd(bool stop, uint8_t code) {
    std::lock_guard guard(mutex_);
    stopOnEnd_ = stop;
    endStopCode_ = code;
}

StopReport ChipSession::End() {
    std::lock_guard guard(mutex_);
    if (ended_) return endReport_;
    // A bridge that never came up has nothing to stop; one that went is looked for once.
    if (stopOnEnd_ && wasUp_) {
        endReport_ = StopChip(endStopCode_, {}, StopCheck::ReadStatus);
        if (!endReport_.confirmed) Note("stop: " + endReport_.Text());
    } else {
        endReport_.attempted = false;
        endReport_.confirmed = false;
    }
    ended_ = true;
    link_->CloseBridge();
    return endReport_;
}

bool ChipSession::ended() const {
    std::lock_guard guard(mutex_);
    return ended_;
}

std::chrono::nanoseconds ChipSession::finePeriod() const {
    std::lock_guard guard(mutex_);
    return finePeriod_;
}

std::string StopReport::Text() const {
    if (!attempted) return "no stop was due";
    if (confirmed) return "stop confirmed";
    if (why.empty() && result == RESULT_OK) return "stop sent";
    return "the stop may not have reached the chip: " + why + ": the axis may still be moving";
}

void ChipSession::Note(std::string_view text) {
    std::lock_guard guard(mutex_);
    if (trace_) trace_->Note(text);
}

bool ChipSession::traceFailed() const {
    std::lock_guard guard(mutex_);
    return trace_ && trace_->failed();
}

}  // namespace vmx
