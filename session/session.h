#pragma once
// The session's public face: everything a front end (the panel, the plot, the register window,
// vmx7804ctl, the Python module) may do with the chip and its bridge. ChipSession implements
// it in this process; a served session implements the same face in another. A front end takes
// a Session& and never knows which one it has, and it has no other way to the chip: no lock,
// no register access, no driver, no link of its own, so the session's rules (the stop on every
// way out, the re-plug) hold for every caller.
//
// Threads: every operation may be called from any thread; the session runs them one exchange at
// a time. Observers are told on the thread that made the call, and must not call back into the
// session.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chip/monitor_reading.h"
#include "chip/records.h"
#include "chip/register_access.h"
#include "chip/register_map.h"
#include "chip/sequence.h"
#include "session/register_table.h"
#include "usb/clock.h"
#include "usb/device.h"

namespace vmx {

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
    bool ready = false;  // BroughtUp and Back: the bring-up succeeded
    // BroughtUp and Back: the bring-up's text (item 1000); Gone: what item 1000 shows while
    // the bridge is away ("USB1 not responding", as a bring-up that found none).
    std::string statusText;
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

// Whether the stop path reads STATUS after the stop to see where the chip is. The panel's Stop
// buttons write the command alone; every other way out looks.
enum class StopCheck { ReadStatus, WriteOnly };

// What became of a stop. The write is the one exchange a front end can never take back: an
// ERR_WRITE after a cut says "not confirmed", not "not written" (a frame cut after its last
// data byte is latched when chip select rises), so a front end shows `Text()`, never "not
// sent".
struct StopReport {
    uint8_t code = CMD_STOP;
    bool attempted = false;      // a stop was due (false: stop-on-end off, or nothing to stop)
    int32_t result = RESULT_OK;  // the write's result code
    bool broughtBack = false;    // the bridge was gone, found again and brought up first
    bool statusRead = false;     // the STATUS read after it succeeded
    int16_t condition = 0;       // what that read found
    bool confirmed = false;      // the write went out and STATUS shows the chip stopping
    std::string why;             // when not confirmed: why ("bridge gone", "write failed", ...)

    // "stop confirmed", "stop sent" (write-only, no look), or "the stop may not have reached
    // the chip: WHY: the axis may still be moving".
    std::string Text() const;
};

// How a wait of the session ended.
struct WaitOutcome {
    int32_t result = RESULT_OK;  // the failing poll's code, 0 otherwise
    bool timedOut = false;       // the bound passed with the chip still moving
    bool interrupted = false;    // a cancel or the caller's pause ended it first
    std::chrono::nanoseconds took{0};
};

// How the session looks for its bridge again after it went.
inline constexpr std::chrono::seconds kReplugLookPeriod{1};
// A part that is there but failed its bring-up is tried again 1, 2, 4 ... s apart, at most this.
inline constexpr std::chrono::seconds kRetryLongest{30};
// Fine readings while a move runs and a view asked for them (the plot): at least this far
// apart, and at least twice the last reading's round trip.
inline constexpr std::chrono::milliseconds kFineReadingPeriod{10};
// Waits look at the cancel flag at least this often.
inline constexpr std::chrono::milliseconds kCancelSlice{1};

class Session {
  public:
    virtual ~Session() = default;

    // ---- The bridge ----
    // Every bridge the library sees (channel A of each part), opening none.
    virtual std::vector<usb::BridgeInfo> ListBridges() = 0;
    // Chooses the bridge (the one --device names, or the only one there) and brings it up.
    // Returns whether it is ready; statusText() is item 1000's text either way. A cancelled
    // bring-up ends within a few ms, writing nothing to the chip.
    virtual bool BringUp() = 0;
    // Waits up to `bound` for a bridge that fits the choice to be listed. Honours cancel.
    virtual bool WaitForBridge(std::chrono::nanoseconds bound) = 0;
    virtual std::string statusText() const = 0;
    virtual BridgeState state() const = 0;
    virtual bool ready() const = 0;
    // The bridge left the bus since it was last brought up (the axis may still be moving).
    virtual bool bridgeGone() const = 0;
    // What the caption shows beside the program's name (see ChipSession).
    virtual std::string BridgeCaption() const = 0;
    virtual std::optional<usb::BridgeInfo> chosen() const = 0;
    // The chosen part as --device takes it among the parts present: SERIAL, SERIAL@PATH where a
    // clone shares the serial, @PATH for a blank part; empty before one is chosen.
    virtual std::string chosenName() const = 0;
    // Why the bridge did not come up, for a front end's message: empty when it is up.
    virtual std::string WhyNotUp() const = 0;
    // Looks after the bridge between operations (gone, back); cheap unless a look is due.
    // Returns true when the state changed.
    virtual bool Service() = 0;

    // ---- Registers ----
    virtual int32_t ReadRegister(const Register& r, uint32_t& value) = 0;
    // A register written by hand (the register window, a script's `write`), published as the
    // command `name`.
    virtual int32_t WriteRegister(const Register& r, uint32_t value, std::string_view name) = 0;
    // Several reads in one exchange where the bridge allows, each with its own result.
    virtual void ReadRegisters(std::span<RegisterRead> reads) = 0;
    // Every register of the table, read as one batch.
    virtual std::vector<RegisterRow> ReadRegisterTable() = 0;
    virtual int32_t ReadCounter(int32_t& counter) = 0;
    virtual int32_t ReadStatusBits(StatusBits& bits) = 0;

    // ---- The monitor ----
    // One monitor reading, published to every observer.
    virtual MonitorReading ReadMonitor() = 0;
    virtual std::optional<MonitorReading> lastReading() const = 0;

    // ---- Commands ----
    // Each returns the driver's result code and is published with it.
    virtual int32_t SetSpeed(const SpeedProfile& profile, uint8_t startCommand,
                             std::string_view name) = 0;
    virtual int32_t MovePreset(uint8_t startCommand, int32_t amount, std::string_view name) = 0;
    virtual int32_t MoveContinuous(uint8_t startCommand, int16_t direction,
                                   std::string_view name) = 0;
    // The one stop path (0x31, or 0x32 for a decelerating stop). When the bridge was up and has
    // gone, it looks for the same part once at once and, when it is there, brings it up first;
    // then it writes the stop and, with StopCheck::ReadStatus, reads STATUS once. It runs even
    // while a cancel is set (a signal's stop must not be cancelled by the signal).
    virtual StopReport StopChip(uint8_t code, std::string_view name,
                                StopCheck check = StopCheck::ReadStatus) = 0;
    // Publishes a command a front end issued as a whole (the sequence), at `at` or now.
    virtual void ReportCommand(std::string_view name, int32_t result,
                               std::optional<std::chrono::nanoseconds> at = std::nullopt) = 0;

    // ---- Waits ----
    // Polls STATUS until condition 0, each poll published, `pause` between polls (0: back to
    // back), at most `bound`. `extra` is asked between polls too; false ends the wait
    // (interrupted), as does a cancel.
    virtual WaitOutcome WaitForStop(std::chrono::nanoseconds bound, std::chrono::nanoseconds pause,
                                    const PollPause& extra = {}) = 0;
    // The out-and-back test, its polls published; `pause` and `extra` as for WaitForStop. A
    // cancel or `extra` ending it sets `interrupted` (and not `timedOut`).
    virtual SequenceOutcome RunSequence(
        std::chrono::nanoseconds pause = std::chrono::nanoseconds{0}, const PollPause& extra = {},
        std::chrono::nanoseconds bound = kSequenceWaitBound) = 0;
    virtual bool sequenceRunning() const = 0;

    // ---- Views ----
    virtual void AddObserver(SessionObserver* observer) = 0;
    virtual void RemoveObserver(SessionObserver* observer) = 0;
    // A view that wants finer readings while a move runs (the plot, while open); counted.
    virtual void RequestFinePace(bool wanted) = 0;
    // Takes a fine reading when one is due; true when it took one.
    virtual bool FineTick() = 0;
    virtual bool fineActive() const = 0;
    virtual std::chrono::nanoseconds finePeriod() const = 0;

    // ---- The ends ----
    // Whether End() stops the chip, and with which code (the panel's stop mode).
    virtual void SetStopOnEnd(bool stop, uint8_t code = CMD_STOP) = 0;
    // Stops the chip through StopChip (when stop-on-end is set and a bridge was ever up) and
    // closes the bridge; runs once. Later calls return the first call's report.
    virtual StopReport End() = 0;
    virtual bool ended() const = 0;

    // The cancel flag: set from any thread or a signal handler (lock-free); every wait and
    // bring-up notices it within kCancelSlice and ends. Clear it to go on.
    virtual void Cancel() = 0;
    virtual void ClearCancel() = 0;
    virtual bool cancelled() const = 0;
    virtual std::atomic<bool>& cancelFlag() = 0;

    // ---- Time and the trace ----
    virtual usb::Clock& clock() const = 0;
    std::chrono::nanoseconds Now() const { return clock().Now(); }
    // A note in the trace ("# text"), when there is a trace.
    virtual void Note(std::string_view text) = 0;
    // Whether a trace write failed.
    virtual bool traceFailed() const = 0;

    // ---- A shared rig ----
    // Why the last write was refused for another client's control of a shared rig ("the rig is
    // controlled by uid 1000, vmx7804ctl pid 4242, since 10:02:03"); empty after a write that
    // went through, and always in a session of its own.
    virtual std::string lastRefusal() const { return {}; }
    // Who controls a shared rig when another client does (the same words); empty otherwise.
    virtual std::string leaseHolder() const { return {}; }

    // Convenience: the stop with its result code alone (the panel's Stop buttons).
    int32_t Stop(uint8_t code, std::string_view name) {
        return StopChip(code, name, StopCheck::WriteOnly).result;
    }
};

}  // namespace vmx
