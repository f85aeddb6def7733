#include "session/chip_session.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "chip/conditions.h"
#include "chip/result_names.h"
#include "session/bridge_name.h"
#include "sim/simulated_board.h"
#include "usb/borrowed_library.h"
#include "usb/ftdi_library.h"

namespace vmx {
namespace {

// A timer tick a little early still takes the fine reading due: the front end's timer and the
// session's clock need not agree to the microsecond.
constexpr std::chrono::milliseconds kFineSlack{2};
// The longest gap between two looks at the bus in WaitForBridge.
constexpr std::chrono::milliseconds kBridgeWaitLook{100};

}  // namespace

// The returned pointer is borrowed: file owns the stream, or stays empty when "-" selects standard
// error. On failure the result is null and error holds the reason. An existing trace file is
// emptied by the opening.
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
    // The factory holds library by reference, so library must still exist when the factory is
    // called. The board and the clock are ignored, since the lender has already chosen both.
    return [&library](BoardKind, usb::Clock&) {
        return std::unique_ptr<usb::DeviceLibrary>(std::make_unique<usb::BorrowedLibrary>(library));
    };
}

ChipSession::ChipSession(const SessionOptions& options, usb::Clock& clock, LibraryFactory factory)
    : options_(options), clock_(clock), stopOnEnd_(options.stopOnEnd) {
    library_ = factory ? factory(options_.board, clock_) : DefaultLibrary(options_.board, clock_);
    link_ = std::make_unique<BridgeLink>(*library_, clock_);
    // The link keeps a pointer to the session's own flag, so a cancel reaches it without a further
    // call.
    link_->SetCancelFlag(&cancelled_);
    // access_ moves outward as layers are added, and each new layer wraps the one before. The
    // driver is made last so that it talks to the outermost.
    access_ = link_.get();
    if (options_.decorate) {
        decorator_ = options_.decorate(*link_);
        // A decorate function may return null, which leaves the link in direct use.
        if (decorator_) access_ = decorator_.get();
    }
    if (options_.trace != nullptr) {
        // Without a trace the driver sits on the link itself and nothing is traced.
        trace_ = std::make_unique<TracedRegisterAccess>(*access_, *options_.trace,
                                                        [this] { return clock_.Now(); });
        trace_->SetFailureHandler([this] {
            if (options_.errors == nullptr) return;
            // Copied before anything is printed, because writing to the error stream may change
            // errno.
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
    // Harmless after an explicit End, which does its work only once.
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
    lastFound_ = found;
    chosen_.reset();
    refusedAccess_.reset();
    leftDuringBringUp_ = false;
    const std::string& device = options_.device;
    const BridgeName name = ParseBridgeName(device);
    candidates_ = device.empty() ? found : PartsNamed(name, found);
    if (candidates_.size() > 1) return false;  // which one is the operator's to say
    if (candidates_.size() == 1) {
        chosen_ = candidates_.front();
        match_ = IdentityAmong(candidates_.front(), found);
        if (chosen_->access != usb::BridgeAccess::Ok) refusedAccess_ = chosen_->access;
    } else if (!device.empty()) {
        // Not there (yet): open nothing but the bridge named.
        match_ = usb::BridgeMatch{};
        if (name.serialOrPath) {
            match_.path = name.path;
        } else {
            match_.serial = name.serial;
            match_.blankSerial = name.bySerial && name.serial.empty();
            if (name.byPath) match_.path = name.path;
        }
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

void ChipSession::AfterBringUpLocked(bool ready) {
    Note("bridge: " + statusText_);
    const auto now = clock_.Now();
    nextLook_ = now + kReplugLookPeriod;
    if (ready) {
        state_ = BridgeState::Ready;
        wasUp_ = true;
        retryDelay_ = kReplugLookPeriod;
        return;
    }
    if (link_->bridgeGone()) {
        // Pulled while it was being brought up: gone, whatever the bring-up's reads made of it.
        statusText_ = kTextNotResponding;
        leftDuringBringUp_ = true;
        if (library_->List(lastFound_) != usb::Status::Ok) lastFound_.clear();
        state_ = wasUp_ ? BridgeState::Gone : BridgeState::Missing;
    } else if (statusText_ == kTextNotResponding && !refusedAccess_ && chosen_) {
        // The part listed a moment ago did not open: gone already, or held by another program.
        std::vector<usb::BridgeInfo> found;
        if (library_->List(found) != usb::Status::Ok) found.clear();
        lastFound_ = found;
        const bool there = std::any_of(found.begin(), found.end(),
                                       [this](const auto& b) { return match_.Matches(b); });
        state_ = there ? BridgeState::Failed : wasUp_ ? BridgeState::Gone : BridgeState::Missing;
        leftDuringBringUp_ = !there;
    } else if (statusText_ == kTextNotResponding && !refusedAccess_) {
        state_ = wasUp_ ? BridgeState::Gone : BridgeState::Missing;
    } else {
        state_ = BridgeState::Failed;
    }
    if (state_ == BridgeState::Failed) {
        seenAway_ = false;
        nextTry_ = now + retryDelay_;
        retryDelay_ = std::min<std::chrono::nanoseconds>(2 * retryDelay_, kRetryLongest);
    }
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
        AfterBringUpLocked(ready);
    }
    PublishBridge(BridgeEvent{BridgeEvent::Kind::BroughtUp, ready, statusText_});
    return ready;
}

bool ChipSession::WaitForBridge(std::chrono::nanoseconds bound) {
    const auto deadline = clock_.Now() + bound;
    const BridgeName name = ParseBridgeName(options_.device);
    for (;;) {
        {
            std::lock_guard guard(mutex_);
            std::vector<usb::BridgeInfo> found;
            if (library_->List(found) != usb::Status::Ok) found.clear();
            if (options_.device.empty() ? !found.empty() : !PartsNamed(name, found).empty()) {
                return true;
            }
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
    // The link is asked as well, because state_ stays Ready until the next Service call notices a
    // loss.
    return state_ == BridgeState::Ready && link_->bridgeReady() == 1;
}

std::optional<usb::BridgeInfo> ChipSession::chosen() const {
    std::lock_guard guard(mutex_);
    return chosen_;
}

std::string ChipSession::chosenName() const {
    std::lock_guard guard(mutex_);
    return ChosenName();
}

std::string ChipSession::ChosenName() const {
    return chosen_ ? NameAmong(*chosen_, lastFound_) : std::string{};
}

std::string ChipSession::BridgeCaption() const {
    std::lock_guard guard(mutex_);
    std::string caption = ChosenName();
    switch (state_) {
        case BridgeState::Gone:
            caption += caption.empty() ? "" : ": ";
            caption += "bridge gone: the axis may still be moving";
            break;
        case BridgeState::Ready:
            break;
        case BridgeState::Missing:
            // As the panel always was without a bridge, unless one was named or chosen.
            caption = WhyNotUp();
            if (options_.device.empty() && !chosen_) caption.clear();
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
    if (candidates_.size() > 1) {
        if (!options_.device.empty()) {
            // One serial on several parts (cloned EEPROMs): the advice names each of them.
            std::string text = options_.device + " names " + std::to_string(candidates_.size()) +
                               " bridges: choose one with";
            for (std::size_t i = 0; i < candidates_.size(); ++i) {
                text += i == 0 ? " --device " : " or --device ";
                text += candidates_[i].serial + "@" + candidates_[i].path;
            }
            return text;
        }
        const bool plainSerials =
            std::all_of(candidates_.begin(), candidates_.end(),
                        [this](const auto& b) { return NameAmong(b, candidates_) == b.serial; });
        if (plainSerials) {
            return std::to_string(candidates_.size()) +
                   " bridges found: choose one with --device SERIAL";
        }
        return std::to_string(candidates_.size()) +
               " bridges found: choose one with --device SERIAL@PATH";
    }
    const std::string here = lastFound_.empty() ? "" : "; bridges here: " + PartsHere(lastFound_);
    if (refusedAccess_ && chosen_) {
        if (*refusedAccess_ == usb::BridgeAccess::Busy) {
            return ChosenName() + " is busy: another program holds it";
        }
        if (wasUp_) return ChosenName() + ": no permission yet";
        return ChosenName() +
               ": no permission to open it (install the udev rule packaging/"
               "60-vmx7804-bridge.rules, then unplug and plug it again)";
    }
    // A part that failed its bring-up on return is tried again while it stays; one that
    // failed at the start shows its text in item 1000 alone, as it always has.
    if (state_ == BridgeState::Failed && chosen_ && wasUp_) {
        return ChosenName() + ": " + statusText_ + " (trying again)";
    }
    if (leftDuringBringUp_ && chosen_) return ChosenName() + " left during its bring-up" + here;
    if (!options_.device.empty() && !chosen_) return options_.device + " not found" + here;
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
    lastFound_ = found;
    // The part itself, as it was remembered; where a serial it was known by alone is now on
    // several parts, the one at its old port.
    std::vector<usb::BridgeInfo> fits;
    std::copy_if(found.begin(), found.end(), std::back_inserter(fits),
                 [this](const usb::BridgeInfo& b) { return match_.Matches(b); });
    if (fits.size() > 1 && chosen_) {
        std::erase_if(fits, [this](const usb::BridgeInfo& b) { return b.path != chosen_->path; });
    }
    const bool there = fits.size() == 1;
    if (state_ == BridgeState::Failed) {
        // A part whose bring-up failed on return is tried again while it stays plugged in, 1,
        // 2, 4 ... up to 30 s apart; one that was busy or forbidden as soon as the listing says
        // it may be opened; one that went and came back at once.
        if (!there) {
            seenAway_ = true;
            retryDelay_ = kReplugLookPeriod;
            return false;
        }
        const bool openable = fits.front().access == usb::BridgeAccess::Ok;
        if (refusedAccess_ && !openable) {
            const bool changed = refusedAccess_ != fits.front().access;
            refusedAccess_ = fits.front().access;
            return changed;
        }
        // A part that failed at the start waits until it goes and comes back.
        if (!seenAway_ && !refusedAccess_ && (!wasUp_ || now < nextTry_)) return false;
    } else if (!there && !(match_.Any() || !chosen_)) {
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
        if (!chosen_) return false;  // still not there
    } else {
        chosen_ = fits.front();
        refusedAccess_.reset();
        if (chosen_->access != usb::BridgeAccess::Ok) refusedAccess_ = chosen_->access;
        usb::BridgeMatch exact = match_;
        exact.path = chosen_->path;  // exactly this part, wherever the identity allows others
        library_->Select(exact);
    }
    leftDuringBringUp_ = false;
    const bool ready = link_->OpenBridge(statusText_);
    AfterBringUpLocked(ready);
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
    PublishBridge(BridgeEvent{BridgeEvent::Kind::Gone, false, kTextNotResponding});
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

// Sleeps in pieces of at most kCancelSlice, so a cancel is noticed within about one piece. The
// flag is tested before the time, hence even a zero duration returns false once cancelled.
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
    std::unique_lock guard(mutex_);
    WaitOutcome outcome;
    const auto begin = clock_.Now();
    // A pause that says stop is an interruption, not the bound running out. The session is
    // free between polls: another caller's operation (a stop above all) need not wait for the
    // whole wait.
    const PollPause between = [this, pause, &extra, &outcome, &guard] {
        guard.unlock();
        const bool goOn =
            (pause > std::chrono::nanoseconds{0} ? SleepUnlessCancelled(pause) : !cancelled()) &&
            (!extra || extra());
        guard.lock();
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
    std::unique_lock guard(mutex_);
    sequenceRunning_.store(true);
    bool interrupted = false;
    // Free between polls, as a wait is.
    const PollPause between = [this, pause, &extra, &interrupted, &guard] {
        guard.unlock();
        const bool goOn = (pause <= std::chrono::nanoseconds{0} || SleepUnlessCancelled(pause)) &&
                          !cancelled() && (!extra || extra());
        guard.lock();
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
    // With A, B and C in the list, A may remove itself while told: its slot turns null and index 1
    // is still B. Erasing at once would move C there and skip B. The size is read afresh each
    // turn, so an observer that joins is told of the current event too.
    for (std::size_t i = 0; i < observers_.size(); ++i) {
        if (observers_[i] != nullptr) tell(*observers_[i]);
    }
    // Telling can nest, as when an observer issues a command. Only the outermost call removes the
    // null slots, because an outer loop still relies on its index.
    if (--notifying_ == 0) std::erase(observers_, nullptr);
}

void ChipSession::PublishReading(const MonitorReading& reading, std::chrono::nanoseconds at) {
    // Stored before the observers are told, so one that asks for lastReading gets this reading.
    lastReading_ = reading;
    // A move the session was not told of (started before a view asked) starts the fine
    // readings too.
    if (reading.bitsResult == RESULT_OK && reading.bits.condition != kConditionStopped) {
        // Only the first sign of motion makes a fine reading due at once. Resetting the time
        // during a move would break the spacing set by FineTick.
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
