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
#include "session/session.h"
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

class ChipSession final : public Session {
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
    ~ChipSession() override;  // End()
    ChipSession(const ChipSession&) = delete;
    ChipSession& operator=(const ChipSession&) = delete;

    // ---- The bridge ----
    std::vector<usb::BridgeInfo> ListBridges() override;
    // Runs the open, the sync check and the set-up on the bridge chosen.
    bool BringUp() override;
    // Looks every 100 ms.
    bool WaitForBridge(std::chrono::nanoseconds bound) override;
    std::string statusText() const override;
    BridgeState state() const override;
    bool ready() const override;
    bool bridgeGone() const override;
    // The bridge's serial (or path), the bridges found when there were several, "bridge gone:
    // the axis may still be moving", a busy or forbidden bridge; empty when there is nothing to
    // say.
    std::string BridgeCaption() const override;
    std::optional<usb::BridgeInfo> chosen() const override;
    std::string chosenName() const override;
    // Several found, busy, no permission with the udev hint, none.
    std::string WhyNotUp() const override;
    // Once the link saw the bridge gone, closes the channel once; then looks for the same
    // bridge once a second and brings it up again when it is back; a bridge missing at the
    // start is looked for the same way. Call it often (every monitor tick): it costs a flag
    // test unless a look is due.
    bool Service() override;

    // ---- Registers ----
    int32_t ReadRegister(const Register& r, uint32_t& value) override;
    int32_t WriteRegister(const Register& r, uint32_t value, std::string_view name) override;
    void ReadRegisters(std::span<RegisterRead> reads) override;
    std::vector<RegisterRow> ReadRegisterTable() override;
    int32_t ReadCounter(int32_t& counter) override;
    int32_t ReadStatusBits(StatusBits& bits) override;

    // ---- The monitor ----
    MonitorReading ReadMonitor() override;
    std::optional<MonitorReading> lastReading() const override;

    // ---- Commands ----
    int32_t SetSpeed(const SpeedProfile& profile, uint8_t startCommand,
                     std::string_view name) override;
    int32_t MovePreset(uint8_t startCommand, int32_t amount, std::string_view name) override;
    int32_t MoveContinuous(uint8_t startCommand, int16_t direction, std::string_view name) override;
    StopReport StopChip(uint8_t code, std::string_view name,
                        StopCheck check = StopCheck::ReadStatus) override;
    void ReportCommand(std::string_view name, int32_t result,
                       std::optional<std::chrono::nanoseconds> at = std::nullopt) override;

    // ---- Waits ----
    WaitOutcome WaitForStop(std::chrono::nanoseconds bound, std::chrono::nanoseconds pause,
                            const PollPause& extra = {}) override;
    SequenceOutcome RunSequence(std::chrono::nanoseconds pause = std::chrono::nanoseconds{0},
                                const PollPause& extra = {},
                                std::chrono::nanoseconds bound = kSequenceWaitBound) override;
    bool sequenceRunning() const override { return sequenceRunning_.load(); }

    // ---- Views ----
    void AddObserver(SessionObserver* observer) override;
    void RemoveObserver(SessionObserver* observer) override;
    void RequestFinePace(bool wanted) override;
    // A view asked, a move runs (the last reading's condition was not 0) and the fine period
    // has passed.
    bool FineTick() override;
    bool fineActive() const override;
    std::chrono::nanoseconds finePeriod() const override;

    // ---- The ends ----
    void SetStopOnEnd(bool stop, uint8_t code = CMD_STOP) override;
    StopReport End() override;
    bool ended() const override;

    void Cancel() override { cancelled_.store(true); }
    void ClearCancel() override { cancelled_.store(false); }
    bool cancelled() const override { return cancelled_.load(); }
    std::atomic<bool>& cancelFlag() override { return cancelled_; }

    usb::Clock& clock() const override { return clock_; }
    void Note(std::string_view text) override;
    bool traceFailed() const override;

    // For tests and benchmarks that look inside, read-only; front ends hold a Session& and
    // never see these.
    const BridgeLink& link() const { return *link_; }
    const MotionChipDriver& driver() const { return *driver_; }

  private:
    bool BringUpLocked();
    // Where a bring-up leaves the state: ready, gone (pulled during it), missing, or failed and
    // tried again later.
    void AfterBringUpLocked(bool ready);
    // The chosen part's name among the parts last listed.
    std::string ChosenName() const;
    // The stop path's look: the bridge was up and is gone; when the same part is listed, it is
    // brought up (ignoring a cancel). Returns whether it is ready now.
    bool BringBackForStop();
    bool OpenChosenLocked();
    void PublishReading(const MonitorReading& reading, std::chrono::nanoseconds at);
    void PublishPoll(const StatusBits& bits, int32_t result, std::chrono::nanoseconds at);
    void PublishCommand(std::string_view name, int32_t result, std::chrono::nanoseconds at);
    void PublishBridge(const BridgeEvent& event);
    void Notify(const std::function<void(SessionObserver&)>& tell);
    bool Choose(std::vector<usb::BridgeInfo> found);
    bool SleepUnlessCancelled(std::chrono::nanoseconds duration);
    // Closes a channel the link saw gone and moves to Gone, telling the views; false when
    // there was nothing to do.
    bool NoticeGoneLocked();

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
    std::vector<usb::BridgeInfo> lastFound_;   // the last listing
    std::vector<usb::BridgeInfo> candidates_;  // the parts the choice found (several: none chosen)
    bool leftDuringBringUp_ = false;
    std::chrono::nanoseconds nextTry_{0};  // Failed: the next bring-up while it stays plugged in
    std::chrono::nanoseconds retryDelay_ = kReplugLookPeriod;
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
    StopReport endReport_;
};

}  // namespace vmx
