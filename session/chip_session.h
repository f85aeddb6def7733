#pragma once
// The one chip session every front end opens: the device library the user chose (the USB
// bridge through libftdi, or the simulated board), the bridge link, the trace and the driver.
// It picks the bridge (by serial number or port path, or the only one there), brings it up,
// publishes every monitor reading and command to the views that watch it, notices a bridge
// that is gone and brings the same one back. Plain C++, no Qt: the panel, the plot, the
// register window, vmx7804ctl and the Python module are thin rooms over it.
//
// Threads: every public operation takes the session's lock, so calls from several threads
// reach the bridge one exchange at a time. Observers are called with the lock held, on the
// thread that made the call; they must not call back into the session.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/bridge_link.h"
#include "chip/monitor_reading.h"
#include "chip/motion_chip_driver.h"
#include "chip/records.h"
#include "chip/register_access.h"
#include "chip/sequence.h"
#include "chip/traced_register_access.h"
#include "usb/clock.h"
#include "usb/device.h"

namespace vmx {

enum class BoardKind {
    Usb,        // the USB bridge through libftdi (also the emulated FT2232 underneath)
    Simulated,  // the simulated board, at the full-speed bridge's pace on the steady clock
};

struct SessionOptions {
    BoardKind board = BoardKind::Usb;
    // --device: a serial number or a port path (BUS-PORT[.PORT]); empty takes the only bridge.
    std::string device;
    // --trace: every register access is written here; must outlive the session (see
    // OpenTrace). `tracePath` names it in messages.
    std::ostream* trace = nullptr;
    std::string tracePath;
    // Where the session says what a front end's user must know at once (the first failed
    // trace write); must outlive the session. Null: nowhere.
    std::ostream* errors = nullptr;
    std::string programName = "vmx7804";  // the trace's first note and messages name it
    // End(): write a stop code to a ready bridge before closing it.
    bool stopOnEnd = true;
    // Puts a register access of the caller's between the link and the trace and driver (a
    // test's recording or failing access); empty: none. The session owns what it returns.
    std::function<std::unique_ptr<RegisterAccess>(RegisterAccess& link)> decorate;
};

// Where the session's bridge stands.
enum class BridgeState {
    NotUp,    // no bring-up yet; or it could not choose (several bridges and no --device)
    Ready,    // brought up: register accesses reach the chip
    Missing,  // no bridge answered the open: the session looks for one once a second
    Gone,     // the bridge left the bus after it was up; looked for once a second
    Failed,   // a bridge is there but its bring-up failed; tried again once it goes and returns
};

// What a view hears of the bridge.
struct BridgeEvent {
    enum class Kind { BroughtUp, Gone, Back };
    Kind kind = Kind::BroughtUp;
    bool ready = false;      // BroughtUp and Back: the bring-up succeeded
    std::string statusText;  // BroughtUp and Back: the bring-up's text (item 1000)
};

class SessionObserver {
  public:
    virtual ~SessionObserver() = default;
    // Every monitor reading (the front end's own and the fine readings during a move).
    virtual void OnReading(const MonitorReading& /*reading*/, std::chrono::nanoseconds /*at*/) {}
    // Every status poll of a wait or the sequence: STATUS and PORT_STATUS only.
    virtual void OnPoll(const StatusBits& /*bits*/, int32_t /*result*/,
                        std::chrono::nanoseconds /*at*/) {}
    // Every command a front end issued through the session, with its result.
    virtual void OnCommand(std::string_view /*name*/, int32_t /*result*/,
                           std::chrono::nanoseconds /*at*/) {}
    virtual void OnBridge(const BridgeEvent& /*event*/) {}
};

// How the session looks for its bridge again after it went.
inline constexpr std::chrono::seconds kReplugLookPeriod{1};
// Fine readings while a move runs and a view asked for them (the plot): at least this far
// apart, and at least twice the last reading's round trip.
inline constexpr std::chrono::milliseconds kFineReadingPeriod{10};
// Waits look at the cancel flag at least this often.
inline constexpr std::chrono::milliseconds kCancelSlice{1};

// The options for `board` with everything else as by default.
inline SessionOptions OptionsFor(BoardKind board) {
    SessionOptions options;
    options.board = board;
    return options;
}

// Opens the trace for --trace PATH: "-" is `standardError`, anything else a file made anew.
// Returns the stream to hand to SessionOptions::trace (owned by `file` for a file), or null
// with `error` set.
std::ostream* OpenTrace(const std::string& path, std::ostream& standardError,
                        std::unique_ptr<std::ostream>& file, std::string& error);

class ChipSession {
  public:
    using LibraryFactory =
        std::function<std::unique_ptr<usb::DeviceLibrary>(BoardKind board, usb::Clock& clock)>;

    // The real libraries: FtdiLibrary, or the simulated board at the bridge's pace.
    static std::unique_ptr<usb::DeviceLibrary> DefaultLibrary(BoardKind board, usb::Clock& clock);
    // Hands the session a library its caller keeps and outlives it with (a test or a benchmark
    // that inspects its simulated board).
    static LibraryFactory Borrow(usb::DeviceLibrary& library);

    // `clock` must outlive the session. Nothing is opened before BringUp.
    ChipSession(const SessionOptions& options, usb::Clock& clock,
                LibraryFactory factory = &ChipSession::DefaultLibrary);
    ~ChipSession();  // End()
    ChipSession(const ChipSession&) = delete;
    ChipSession& operator=(const ChipSession&) = delete;

    // ---- The bridge ----
    // Every bridge the library sees (channel A of each part), opening none.
    std::vector<usb::BridgeInfo> ListBridges();
    // Chooses the bridge (the one --device names, or the only one there; with several and no
    // choice, none) and runs the bring-up: the Part's open, sync check and set-up. Returns
    // whether the bridge is ready; statusText() is item 1000's text either way. Honours the
    // cancel flag: a cancelled bring-up ends within a few ms, writing nothing to the chip.
    bool BringUp();
    // Waits up to `bound` for a bridge to be listed (vmx7804ctl --wait-for-bridge), looking
    // every 100 ms; true as soon as one that fits the choice is there. Honours cancel.
    bool WaitForBridge(std::chrono::nanoseconds bound);
    const std::string& statusText() const { return statusText_; }
    BridgeState state() const;
    bool ready() const;
    // What the caption shows beside the program's name: the bridge's serial (or path), the
    // bridges found when there were several, "bridge gone: the axis may still be moving",
    // a busy or forbidden bridge; empty when there is nothing to say.
    std::string BridgeCaption() const;
    // The bridge that was chosen, once one was.
    std::optional<usb::BridgeInfo> chosen() const;
    // Why the bridge did not come up, for a front end's message (several found, busy, no
    // permission with the udev hint, none): empty when it is up.
    std::string WhyNotUp() const;

    // Looks after the bridge between a front end's operations: once the link saw it gone,
    // closes the channel once; then looks for the same bridge once a second and brings it up
    // again when it is back; a bridge missing at the start is looked for the same way. Call
    // it often (every monitor tick): it costs a flag test unless a look is due. Returns true
    // when the state changed.
    bool Service();

    // ---- The chip ----
    // The driver and its register access (the trace when there is one, else the link). Use
    // them under lock() from several threads.
    MotionChipDriver& driver() { return *driver_; }
    RegisterAccess& access() { return *access_; }
    std::unique_lock<std::recursive_mutex> lock() {
        return std::unique_lock<std::recursive_mutex>(mutex_);
    }
    usb::Clock& clock() { return clock_; }
    std::chrono::nanoseconds Now() const { return clock_.Now(); }

    // One monitor reading, published to every observer.
    MonitorReading ReadMonitor();
    // The latest reading published, and when it was taken.
    std::optional<MonitorReading> lastReading() const;

    // A front end's command, then published with its result. Every one returns the driver's
    // result code.
    int32_t SetSpeed(const SpeedProfile& profile, uint8_t startCommand, std::string_view name);
    int32_t MovePreset(uint8_t startCommand, int32_t amount, std::string_view name);
    int32_t MoveContinuous(uint8_t startCommand, int16_t direction, std::string_view name);
    int32_t Stop(uint8_t stopCode, std::string_view name);
    // Publishes a command a front end issued some other way (a hand-made register write, the
    // sequence as a whole), at `at` or now.
    void ReportCommand(std::string_view name, int32_t result,
                       std::optional<std::chrono::nanoseconds> at = std::nullopt);

    // Polls STATUS until condition 0, publishing each poll, pausing `pause` between polls
    // (0: back to back, as the panel's busy poll), at most `bound`. Ends early on cancel.
    // Returns the failing poll's code or 0; `timedOut` is set when the bound passed.
    int32_t WaitForStop(std::chrono::nanoseconds bound, std::chrono::nanoseconds pause,
                        bool& timedOut);
    // The out-and-back test, its polls published. `pause` as for WaitForStop; `extra` is
    // asked between polls too (a front end that keeps its window alive), false ends the wait.
    SequenceOutcome RunSequence(std::chrono::nanoseconds pause = std::chrono::nanoseconds{0},
                                const PollPause& extra = {},
                                std::chrono::nanoseconds bound = kSequenceWaitBound);
    bool sequenceRunning() const { return sequenceRunning_.load(); }

    // ---- Views ----
    void AddObserver(SessionObserver* observer);
    void RemoveObserver(SessionObserver* observer);
    // A view that wants finer readings while a move runs (the plot, while open). Counted: the
    // fine readings run while at least one view asks.
    void RequestFinePace(bool wanted);
    // Takes a fine reading when one is due: a view asked, a move runs (the last reading's
    // condition was not 0) and the fine period has passed. Returns true when it took one.
    bool FineTick();
    bool fineActive() const;
    std::chrono::nanoseconds finePeriod() const { return finePeriod_; }

    // ---- The ends ----
    // Whether End() stops the chip, and with which code (the panel's stop mode).
    void SetStopOnEnd(bool stop, uint8_t code = CMD_STOP);
    // Writes the stop code to a ready bridge (when stop-on-end is set) and closes the bridge;
    // runs once, later calls do nothing.
    void End();
    bool ended() const { return ended_; }

    // The cancel flag: set from any thread or a signal handler (it is lock-free); every wait
    // of the session notices it within kCancelSlice and ends. Clear it to go on.
    void Cancel() { cancelled_.store(true); }
    void ClearCancel() { cancelled_.store(false); }
    bool cancelled() const { return cancelled_.load(); }
    std::atomic<bool>& cancelFlag() { return cancelled_; }

    // The trace's notes ("# text"), when there is a trace.
    void Note(std::string_view text);
    // Whether a trace write failed; the first failure was told on `errors` as it happened.
    bool traceFailed() const;

    BridgeLink& link() { return *link_; }
    usb::DeviceLibrary& library() { return *library_; }

  private:
    bool BringUpLocked();
    void PublishReading(const MonitorReading& reading, std::chrono::nanoseconds at);
    void PublishPoll(const StatusBits& bits, int32_t result, std::chrono::nanoseconds at);
    void PublishCommand(std::string_view name, int32_t result, std::chrono::nanoseconds at);
    void PublishBridge(const BridgeEvent& event);
    void Notify(const std::function<void(SessionObserver&)>& tell);
    bool Choose(std::vector<usb::BridgeInfo> found);
    bool SleepUnlessCancelled(std::chrono::nanoseconds duration);

    SessionOptions options_;
    usb::Clock& clock_;
    std::unique_ptr<usb::DeviceLibrary> library_;
    std::unique_ptr<BridgeLink> link_;
    std::unique_ptr<RegisterAccess> decorator_;
    std::unique_ptr<TracedRegisterAccess> trace_;
    RegisterAccess* access_ = nullptr;
    std::unique_ptr<MotionChipDriver> driver_;
    mutable std::recursive_mutex mutex_;
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> sequenceRunning_{false};

    std::vector<SessionObserver*> observers_;
    int notifying_ = 0;  // Notify calls under way (an observer's call may publish again)
    std::string statusText_;
    BridgeState state_ = BridgeState::NotUp;
    std::optional<usb::BridgeInfo> chosen_;
    usb::BridgeMatch match_;
    std::size_t foundCount_ = 0;
    std::optional<usb::BridgeAccess> refusedAccess_;
    std::chrono::nanoseconds nextLook_{0};
    bool seenAway_ = false;   // Failed: the part was missing from a look since
    bool wasUp_ = false;      // the bridge was ready once: Missing after that is Gone
    bool attempted_ = false;  // a bring-up has run

    std::optional<MonitorReading> lastReading_;
    int fineRequests_ = 0;
    std::chrono::nanoseconds finePeriod_ = kFineReadingPeriod;
    std::chrono::nanoseconds nextFineAt_{0};
    bool moving_ = false;

    bool stopOnEnd_ = true;
    uint8_t endStopCode_ = CMD_STOP;
    bool ended_ = false;
};

}  // namespace vmx
