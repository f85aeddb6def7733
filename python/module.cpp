// vmx7804._core: the chip session for Python. A thin room over ChipSession, as the panel and
// vmx7804ctl are: every operation takes the session's lock with the GIL released, so calls
// from several Python threads reach the bridge one exchange at a time and a thread that waits
// for another lets the rest of Python run. Waits run on a helper thread while the calling
// thread looks at Python's signals every few milliseconds; Ctrl-C cancels the wait and stops
// the chip before KeyboardInterrupt reaches the caller.

#include <pybind11/eval.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "chip/register_map.h"
#include "chip/result_names.h"
#include "chip/sequence.h"
#include "reading.h"
#include "service/connect.h"
#include "session/bridge_name.h"
#include "session/chip_session.h"
#include "session/register_table.h"
#include "sim/simulated_board.h"
#include "text/outside_text.h"
#include "usb/clock.h"

#ifndef VMX_VERSION
#define VMX_VERSION "unknown"
#endif

namespace py = pybind11;
using namespace std::chrono_literals;

namespace vmx::python {
namespace {

// How often a wait looks at Python's signals.
constexpr std::chrono::milliseconds kSignalSlice{10};
// The pause between two status polls of a wait, as vmx7804ctl polls.
constexpr std::chrono::milliseconds kPollPause{1};
// Bounds on what a caller may ask for: waits and monitor spans, monitor intervals.
constexpr double kLongestSeconds = 86400.0;
constexpr double kShortestInterval = 0.001;
constexpr double kLongestInterval = 60.0;

// The exception classes, made once when the module loads. Never freed: they must outlive
// every session, and Python may be gone by the time static destructors run.
struct ErrorClasses {
    py::object chip;
    py::object timeout;
    py::object bridge;
    py::object cancelled;
    py::object notConfirmed;
};
ErrorClasses& Errors() {
    static ErrorClasses* classes = new ErrorClasses;
    return *classes;
}

constexpr const char* kErrorClassesSource = R"PY(
class ChipError(Exception):
    """A chip operation failed: .code is the driver's signed result code (-1 for ERR_READ),
    .name its constant's name (ERR_READ, ERR_SPEED_RANGE, ...)."""

    def __init__(self, code, name, message=None):
        super().__init__(message if message is not None else f"{name} ({code})")
        self.code = code
        self.name = name

    def __reduce__(self):
        return (type(self), (self.code, self.name, str(self)))


class ChipTimeout(ChipError):
    """A wait or the sequence did not see the chip stop within its bound. The stop (0x31) was
    written before this was raised: .code and .name are that write's result, .timeout the
    bound in seconds."""

    def __init__(self, code, name, message=None, timeout=None):
        super().__init__(code, name, message)
        self.timeout = timeout

    def __reduce__(self):
        return (type(self), (self.code, self.name, str(self), self.timeout))


class BridgeError(Exception):
    """The bridge did not come up, or the session is closed. str() is the bring-up's text
    with the reason; .status_text is the bring-up's text alone, .reason why it is not up."""

    def __init__(self, status_text, reason=""):
        text = status_text if not reason or reason == status_text else f"{status_text}: {reason}"
        super().__init__(text)
        self.status_text = status_text
        self.reason = reason

    def __reduce__(self):
        return (type(self), (self.status_text, self.reason))


class WaitCancelled(Exception):
    """A wait or the sequence was ended by another thread before it saw the chip stop: the
    main thread's Ctrl-C, close(), or the main thread's end by an exception. .cause says
    which; the chip was stopped by whoever cancelled."""

    def __init__(self, message, cause=""):
        super().__init__(message)
        self.cause = cause

    def __reduce__(self):
        return (type(self), (str(self), self.cause))


class StopNotConfirmed(RuntimeWarning):
    """The stop on the way out (close(), the end of a with block, the interpreter's exit, a
    Ctrl-C) was not confirmed by the STATUS read after it: the axis may still be moving."""
)PY";

std::string ResultNameOf(int32_t result) {
    const std::string_view name = ResultName(result);
    return name.empty() ? ResultHex(result) : std::string(name);
}

[[noreturn]] void Raise(const py::object& type, const py::object& instance) {
    PyErr_SetObject(type.ptr(), instance.ptr());
    throw py::error_already_set();
}

// The messages of the module's errors go through the terminal's escape: they are printed
// there in tracebacks, and Python takes them as UTF-8, so a part's string or a name with bytes
// that are no UTF-8 must not turn into a UnicodeDecodeError instead of the error.
[[noreturn]] void RaiseChipError(int32_t result, const std::string& what) {
    Raise(Errors().chip, Errors().chip(result, ResultNameOf(result),
                                       EscapeForTerminal(what + ": " + DescribeResult(result))));
}

[[noreturn]] void RaiseBridgeError(const std::string& statusText, const std::string& reason) {
    Raise(Errors().bridge,
          Errors().bridge(EscapeForTerminal(statusText), EscapeForTerminal(reason)));
}

[[noreturn]] void RaiseClosed() {
    RaiseBridgeError("the session is closed", "");
}

std::string SecondsText(double seconds) {
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "%.3f s", seconds);
    return text.data();
}

double SecondsOf(std::chrono::nanoseconds duration) {
    return std::chrono::duration<double>(duration).count();
}

// A wait that ran out: the stop was written first, and the error carries its result and what
// became of it.
[[noreturn]] void RaiseTimeout(const StopReport& stop, const std::string& message, double bound) {
    Raise(Errors().timeout,
          Errors().timeout(stop.result, ResultNameOf(stop.result),
                           EscapeForTerminal(message + "; " + stop.Text()), bound));
}

[[noreturn]] void RaiseCancelled(const std::string& what, const std::string& cause,
                                 std::chrono::nanoseconds waited) {
    Raise(Errors().cancelled, Errors().cancelled(what + ": cancelled by " + cause + " after " +
                                                     SecondsText(SecondsOf(waited)),
                                                 cause));
}

// Warns with StopNotConfirmed when a stop that was due was not confirmed. Returns false when
// the warning became an exception (a filter set to "error"); it is then pending.
bool WarnIfNotConfirmed(const StopReport& report) {
    if (!report.attempted || report.confirmed) return true;
    return PyErr_WarnEx(Errors().notConfirmed.ptr(), report.Text().c_str(), 1) == 0;
}

std::chrono::nanoseconds DurationOf(double seconds) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(seconds));
}

// A number as Python writes it, without the ".0" of a whole one: 86400, 0.001, 1e-05, nan.
std::string NumberText(double number) {
    std::string text = py::repr(py::float_(number)).cast<std::string>();
    if (text.size() > 2 && text.ends_with(".0")) text.resize(text.size() - 2);
    return text;
}

// A number of seconds a caller gave: finite and within [minimum, maximum] (minimum itself
// only when `minimumAllowed`), else ValueError naming the argument.
double CheckedSeconds(double seconds, const char* what, double minimum, bool minimumAllowed,
                      double maximum) {
    if (!std::isfinite(seconds) || seconds < minimum || (!minimumAllowed && seconds == minimum) ||
        seconds > maximum) {
        const std::string range = (minimumAllowed ? "from " : "more than ") + NumberText(minimum) +
                                  " to " + NumberText(maximum);
        throw py::value_error(std::string(what) + " must be a time in seconds " + range + ", not " +
                              NumberText(seconds));
    }
    return seconds;
}

// One open session: the clock it runs on, the trace file and the session itself. Python
// holds it as vmx7804.Session.
// Set by the interpreter's exit hook, on the thread that runs it, before it closes every
// session. Only daemon threads are left by then (Python joins the others first).
std::atomic<bool> g_exiting{false};
std::thread::id g_exitingThread;

// The GIL let go for a call into the session, taken back when it ends. A daemon thread that
// comes back while the interpreter exits must not take it: Python would end that thread from
// inside PyEval_RestoreThread by a forced unwind, which no frame of ours is made to pass. Its
// session is closed by then, so the thread stays parked until the process ends.
class GilReleased {
  public:
    GilReleased() : state_(PyEval_SaveThread()) {}
    ~GilReleased() noexcept(false) {
        if (g_exiting.load(std::memory_order_acquire) &&
            std::this_thread::get_id() != g_exitingThread) {
            for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
        }
        PyEval_RestoreThread(state_);
    }
    GilReleased(const GilReleased&) = delete;
    GilReleased& operator=(const GilReleased&) = delete;

  private:
    PyThreadState* state_;
};

struct Room;
// Every session not yet closed, for the close at the interpreter's exit.
std::mutex& OpenRoomsMutex() {
    static std::mutex mutex;
    return mutex;
}
std::set<Room*>& OpenRooms() {
    static std::set<Room*> rooms;
    return rooms;
}

StopReport EndSession(Room& room, const std::string& cause);

struct Room {
    Room() {
        const std::lock_guard<std::mutex> guard(OpenRoomsMutex());
        OpenRooms().insert(this);
    }
    // A session dropped without close() stops the chip as close() does, and warns alike. Runs
    // with the GIL held (Python's deallocation, or a failed open()).
    ~Room() {
        if (session && !closed.load()) {
            StopReport report;
            {
                GilReleased released;
                report = EndSession(*this, "the session's deletion");
            }
            if (!WarnIfNotConfirmed(report)) PyErr_WriteUnraisable(Errors().notConfirmed.ptr());
        }
        const std::lock_guard<std::mutex> guard(OpenRoomsMutex());
        OpenRooms().erase(this);
    }
    Room(const Room&) = delete;
    Room& operator=(const Room&) = delete;

    usb::SteadyClock clock;
    std::unique_ptr<std::ostream> traceFile;
    // In this process (open()) or the one vmx7804d serves (connect()).
    std::unique_ptr<Session> session;
    // Moves start the way the last set_speed programmed the profile, as in vmx7804ctl.
    uint8_t startCommand = CMD_START_UD;
    std::atomic<bool> closed{false};
    // The board of a session opened for the tests' faults (_open_unpaced), else none.
    sim::SimulatedBoard* board = nullptr;

    // The session, or BridgeError once it is closed.
    Session& Open() {
        if (closed.load()) RaiseClosed();
        return *session;
    }

    // ---- The waits of every thread ----
    // Waits of several threads go one at a time (as the session runs them), and a cancel (a
    // signal in the main thread's wait, close(), the main thread's end by an exception) ends
    // every one under way or queued, each told why. The session's own cancel flag ends the
    // one that holds the session within its cancel slice; a queued one ends without a poll.

    uint64_t cancels() const { return cancels_.load(std::memory_order_acquire); }
    // Waits under way or queued, on every thread (for the tests' conditions).
    std::atomic<int> waits{0};

    void CancelWaits(const std::string& cause) {
        {
            const std::lock_guard<std::mutex> lock(waitMutex_);
            cause_ = cause;
            cancels_.fetch_add(1, std::memory_order_acq_rel);
        }
        waitFree_.notify_all();
        session->Cancel();
    }

    // Why the waits were cancelled since `seen` was read from cancels(); nothing if they
    // were not.
    std::optional<std::string> CancelledSince(uint64_t seen) const {
        if (cancels() == seen) return std::nullopt;
        const std::lock_guard<std::mutex> lock(waitMutex_);
        return cause_;
    }

    // A wait's turn: taken when no other wait runs, or refused when the waits are cancelled
    // first.
    class WaitTurn {
      public:
        WaitTurn(Room& room, uint64_t seen) : room_(room) {
            std::unique_lock<std::mutex> lock(room_.waitMutex_);
            room_.waitFree_.wait(
                lock, [this, seen] { return !room_.waitBusy_ || room_.cancels() != seen; });
            taken_ = room_.cancels() == seen;
            if (taken_) room_.waitBusy_ = true;
        }
        ~WaitTurn() {
            if (!taken_) return;
            {
                const std::lock_guard<std::mutex> lock(room_.waitMutex_);
                room_.waitBusy_ = false;
            }
            room_.waitFree_.notify_all();
        }
        WaitTurn(const WaitTurn&) = delete;
        WaitTurn& operator=(const WaitTurn&) = delete;
        explicit operator bool() const { return taken_; }

      private:
        Room& room_;
        bool taken_ = false;
    };

  private:
    mutable std::mutex waitMutex_;
    std::condition_variable waitFree_;
    bool waitBusy_ = false;
    std::atomic<uint64_t> cancels_{0};
    std::string cause_;
};

// A failed write's ChipError, with who controls a shared rig when that refused it.
[[noreturn]] void RaiseWriteError(Room& room, int32_t result, const std::string& what) {
    const std::string refusal = room.session->lastRefusal();
    RaiseChipError(result, refusal.empty() ? what : what + ": " + refusal);
}

// Runs `operation` on the session under its lock, the GIL released meanwhile.
template <class Operation>
auto Locked(Room& room, Operation operation) {
    Session& session = room.Open();
    GilReleased released;
    return operation(session);
}

// Stops the chip and closes the bridge, once; returns what became of the stop (nothing was
// due on a later call). A wait of another thread may hold the session: it ends within a
// millisecond of the cancel, so the stop goes out now, not when that wait would have run out.
// Whoever holds the session lock never waits for the GIL.
StopReport EndSession(Room& room, const std::string& cause) {
    if (room.closed.exchange(true)) return {};
    room.CancelWaits(cause);
    StopReport report = room.session->End();
    room.session->ClearCancel();
    return report;
}

// The stop after a signal's exception ended a call (Ctrl-C): `stop` runs with the GIL
// released, and a stop that was not confirmed is told as a warning. The signal's exception
// goes on to the caller either way, so a warning that a filter turns into an error is
// printed, not raised.
template <class StopOperation>
void StopForSignal(Room& room, StopOperation stop) {
    StopReport report;
    {
        GilReleased released;
        room.session->ClearCancel();
        report = stop(*room.session);
    }
    if (!WarnIfNotConfirmed(report)) PyErr_WriteUnraisable(Errors().notConfirmed.ptr());
}

StopReport StopAfterSignal(Session& session) {
    return session.StopChip(CMD_STOP, "stop", StopCheck::ReadStatus);
}

// Runs `job` on a helper thread while this thread looks at Python's signals every
// kSignalSlice. When a signal handler raises (KeyboardInterrupt on Ctrl-C), every wait of the
// room is cancelled, the job ends within the session's cancel slice, `interrupted` runs
// (stopping the chip) and the handler's exception goes to the caller. Signals are seen on
// Python's main thread only, as Python runs their handlers there.
template <class Job, class OnInterrupt>
auto Interruptible(Room& room, Job job, OnInterrupt interrupted) {
    using Result = decltype(job());
    struct Shared {
        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;
        std::optional<Result> result;
        std::exception_ptr error;
    } shared;

    // A jthread: should the interpreter end this thread while it waits (a daemon thread at
    // exit), the worker is joined on the way out, never left running behind a dead frame.
    std::jthread worker([&shared, &job] {
        std::optional<Result> result;
        std::exception_ptr error;
        try {
            result.emplace(job());
        } catch (...) {
            error = std::current_exception();
        }
        const std::lock_guard<std::mutex> lock(shared.mutex);
        shared.result = std::move(result);
        shared.error = error;
        shared.done = true;
        shared.finished.notify_all();
    });
    const auto join = [&worker] {
        GilReleased released;
        worker.join();
    };
    for (;;) {
        bool done = false;
        {
            GilReleased released;
            std::unique_lock<std::mutex> lock(shared.mutex);
            done = shared.finished.wait_for(lock, kSignalSlice, [&shared] { return shared.done; });
        }
        if (done) break;
        if (PyErr_CheckSignals() != 0) {
            py::error_already_set pending;  // takes the handler's exception off the thread
            room.CancelWaits(py::str(pending.type().attr("__name__")).cast<std::string>() +
                             " in the main thread");
            join();
            StopForSignal(room, interrupted);
            throw pending;
        }
    }
    join();
    if (shared.error) std::rethrow_exception(shared.error);
    return std::move(*shared.result);
}

// Sleeps `duration` on the room's clock with the GIL released, looking at Python's signals
// every kSignalSlice; a handler's exception ends the sleep.
void SleepWatchingSignals(Room& room, std::chrono::nanoseconds duration) {
    const auto deadline = room.clock.Now() + duration;
    for (;;) {
        const auto left = deadline - room.clock.Now();
        if (left <= 0ns) return;
        {
            GilReleased released;
            room.clock.SleepFor(std::min<std::chrono::nanoseconds>(left, kSignalSlice));
        }
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
}

// ---- Arguments ----------------------------------------------------------------------------

bool SameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string RegisterList() {
    std::string names;
    for (const Register& r : kRegisterTable) {
        if (!names.empty()) names += ", ";
        names += r.name;
    }
    return names;
}

// A register by its name in any case or its number, from the register table.
Register RegisterOf(const py::handle& which) {
    if (py::isinstance<py::str>(which)) {
        const std::string name = which.cast<std::string>();
        for (const Register& r : kRegisterTable) {
            if (SameIgnoringCase(name, r.name)) return r;
        }
        throw py::value_error("unknown register '" + name + "'; registers: " + RegisterList());
    }
    if (py::isinstance<py::int_>(which) && !py::isinstance<py::bool_>(which)) {
        const auto number = which.cast<py::int_>();
        const long long value = PyLong_AsLongLong(number.ptr());
        if (value == -1 && PyErr_Occurred()) PyErr_Clear();
        if (value >= 0 && value <= 0xFF) {
            if (const std::optional<Register> r = FindRegister(static_cast<uint8_t>(value))) {
                return *r;
            }
        }
        throw py::value_error("no register number " + py::repr(which).cast<std::string>() +
                              " in the register table; registers: " + RegisterList());
    }
    throw py::type_error("a register is a name (str) or a number (int), not " +
                         std::string(py::str(py::type::handle_of(which).attr("__name__"))));
}

// TypeError unless `value` is an int (a bool is not taken for one).
void RequireInt(const py::handle& value, const char* what) {
    if (!py::isinstance<py::int_>(value) || py::isinstance<py::bool_>(value)) {
        throw py::type_error(std::string(what) + " must be an int, not " +
                             std::string(py::str(py::type::handle_of(value).attr("__name__"))));
    }
}

// A Python int as a 64-bit integer, or ValueError when it is larger than any register takes.
int64_t WholeNumber(const py::handle& value, const char* what) {
    RequireInt(value, what);
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow != 0) {
        throw py::value_error(std::string(what) + " " + py::repr(value).cast<std::string>() +
                              " is out of range");
    }
    return number;
}

std::string Hex(uint32_t value, int digits) {
    std::array<char, 16> text{};
    std::snprintf(text.data(), text.size(), "%0*x", digits, value);
    return text.data();
}

// ---- Session operations --------------------------------------------------------------------

py::object Read(Room& room, const py::handle& which) {
    const Register r = RegisterOf(which);
    uint32_t value = 0;
    const int32_t result = Locked(room, [&](Session& session) {
        session.Service();
        return session.ReadRegister(r, value);
    });
    if (result != RESULT_OK) RaiseChipError(result, "read " + std::string(r.name));
    if (r.number == reg::COUNTER.number) return py::int_(static_cast<int32_t>(value));
    return py::int_(value);
}

void Write(Room& room, const py::handle& which, const py::handle& value) {
    const Register r = RegisterOf(which);
    RequireInt(value, "value");
    // The register table's one rule, on the int's decimal text: the same range and the same
    // refusal as vmx7804ctl's write and the register window.
    const std::string digits = py::str(py::int_(py::reinterpret_borrow<py::object>(value)));
    const RegisterValueCheck check = ParseRegisterValue(r, digits);
    if (!check.value) throw py::value_error(check.error);
    const uint32_t word = *check.value;
    const std::string what =
        "write " + std::string(r.name) + " 0x" + Hex(word, 2 * static_cast<int>(r.width));
    const int32_t result = Locked(room, [&](Session& session) {
        session.Service();
        return session.WriteRegister(r, word, what);
    });
    if (result != RESULT_OK) RaiseWriteError(room, result, what);
}

py::dict Registers(Room& room) {
    // The register window's batch: every register but the write-only COMMAND.
    const std::vector<RegisterRow> rows = Locked(room, [](Session& session) {
        session.Service();
        return session.ReadRegisterTable();
    });
    py::dict values;
    std::string failed;
    int32_t failure = RESULT_OK;
    for (const RegisterRow& row : rows) {
        const std::string name(row.reg.name);
        if (row.result != RESULT_OK) {
            failed += (failed.empty() ? "" : ", ") + name;
            if (failure == RESULT_OK) failure = row.result;
        } else if (row.reg.number == reg::COUNTER.number) {
            values[name.c_str()] = py::int_(static_cast<int32_t>(row.value));
        } else {
            values[name.c_str()] = py::int_(row.value);
        }
    }
    if (failure != RESULT_OK) RaiseChipError(failure, "registers: reading " + failed);
    return values;
}

void SetSpeed(Room& room, double fl, std::optional<double> fh, std::optional<double> acc,
              std::optional<double> dec, bool sCurve, const std::string& start) {
    if (start != "ud" && start != "fl") {
        throw py::value_error(
            "start must be 'ud' (ramp from fl up to fh and down) or 'fl' (run "
            "at fl), not '" +
            start + "'");
    }
    const bool ramped = start == "ud";
    const std::array<std::pair<const char*, std::optional<double>>, 3> ramp{
        {{"fh", fh}, {"acc", acc}, {"dec", dec}}};
    for (const auto& [name, value] : ramp) {
        if (ramped && !value) {
            throw py::value_error(std::string("start='ud' needs ") + name +
                                  "; give fh, acc and dec, or start='fl' for a run at fl");
        }
        if (!ramped && value) {
            throw py::value_error(std::string(name) +
                                  " has no effect with start='fl', which runs at fl alone");
        }
    }
    if (!ramped && sCurve) {
        throw py::value_error("s_curve has no effect with start='fl', which runs at fl alone");
    }
    SpeedProfile profile;
    const std::array<std::pair<const char*, double>, 4> numbers{
        {{"fl", fl}, {"fh", fh.value_or(0)}, {"acc", acc.value_or(0)}, {"dec", dec.value_or(0)}}};
    for (const auto& [name, value] : numbers) {
        if (!std::isfinite(value)) {
            throw py::value_error(std::string(name) + " must be a finite number");
        }
    }
    profile.fl = fl;
    profile.fh = fh.value_or(0);
    profile.accelTime = acc.value_or(0);
    profile.decelTime = dec.value_or(0);
    profile.curve = sCurve ? 1 : 0;
    const uint8_t startCommand = ramped ? CMD_START_UD : CMD_START_FL;
    const int32_t result = Locked(room, [&](Session& session) {
        session.Service();
        return session.SetSpeed(profile, startCommand, "set-speed");
    });
    if (result != RESULT_OK) RaiseWriteError(room, result, "set_speed");
    room.startCommand = startCommand;
}

void Move(Room& room, const py::handle& pulses) {
    const int64_t amount = WholeNumber(pulses, "pulses");
    if (amount < std::numeric_limits<int32_t>::min() ||
        amount > std::numeric_limits<int32_t>::max()) {
        throw py::value_error("pulses must be from -2147483648 to 2147483647, not " +
                              std::to_string(amount));
    }
    const std::string what = "move " + std::to_string(amount);
    const uint8_t startCommand = room.startCommand;
    const int32_t result = Locked(room, [&](Session& session) {
        session.Service();
        return session.MovePreset(startCommand, static_cast<int32_t>(amount), what);
    });
    if (result != RESULT_OK) RaiseWriteError(room, result, what);
}

void Jog(Room& room, const std::string& direction) {
    if (direction != "plus" && direction != "minus") {
        throw py::value_error("direction must be 'plus' or 'minus', not '" + direction + "'");
    }
    const std::string what = "jog " + direction;
    const int16_t code = direction == "plus" ? 0 : 1;
    const uint8_t startCommand = room.startCommand;
    const int32_t result = Locked(room, [&](Session& session) {
        session.Service();
        return session.MoveContinuous(startCommand, code, what);
    });
    if (result != RESULT_OK) RaiseWriteError(room, result, what);
}

// The stop of the panel's Stop buttons and vmx7804ctl's `stop`, with one look at STATUS after
// it; a stop that was not confirmed (the bridge gone and not back, a failed write, STATUS
// still showing motion) is a BridgeError with what became of it.
void Stop(Room& room, bool decelerate) {
    const char* what = decelerate ? "stop --decelerate" : "stop";
    const StopReport report = Locked(room, [&](Session& session) {
        return session.StopChip(decelerate ? CMD_SD_STOP : CMD_STOP, what, StopCheck::ReadStatus);
    });
    if (!report.confirmed) RaiseBridgeError(report.Text(), "");
}

// How a wait or the sequence of a Python call ended.
struct WaitResult {
    int32_t result = RESULT_OK;
    bool timedOut = false;                   // the bound passed: `stop` was written then
    std::optional<std::string> cancelledBy;  // another thread's cancel ended it, and why
    StopReport stop;
    SequenceStep step = SequenceStep::Done;
    std::chrono::nanoseconds took{0};
};

// Runs a wait of the session in its turn among the room's waits. `run(session, extra)` runs
// it with `extra` as its pause between polls (false once the waits are cancelled) and
// returns a WaitResult with result, timedOut, step and whether it was interrupted. After a
// time-out the chip is stopped; after a cancel, the canceller stops it.
template <class Run>
WaitResult RunWait(Room& room, Run run) {
    Session& session = room.Open();
    const uint64_t seen = room.cancels();
    ++room.waits;
    const std::unique_ptr<Room, void (*)(Room*)> counted(&room, [](Room* r) { --r->waits; });
    return Interruptible(
        room,
        [&room, &session, seen, &run] {
            const auto begin = session.Now();
            WaitResult o;
            const Room::WaitTurn turn(room, seen);
            bool interrupted = true;
            if (turn) {
                interrupted =
                    run(session, PollPause([&room, seen] { return room.cancels() == seen; }), o);
            }
            o.took = session.Now() - begin;
            if (interrupted) {
                o.cancelledBy = room.CancelledSince(seen).value_or("a cancel of the session");
                o.timedOut = false;
            } else if (o.timedOut) {
                o.stop = session.StopChip(CMD_STOP, "stop", StopCheck::ReadStatus);
            }
            return o;
        },
        StopAfterSignal);
}

double Wait(Room& room, double timeout) {
    CheckedSeconds(timeout, "timeout", 0.0, false, kLongestSeconds);
    const auto bound = DurationOf(timeout);
    const WaitResult outcome =
        RunWait(room, [bound](Session& session, const PollPause& extra, WaitResult& o) {
            const vmx::WaitOutcome w = session.WaitForStop(bound, kPollPause, extra);
            o.result = w.result;
            o.timedOut = w.timedOut;
            return w.interrupted;
        });
    if (outcome.cancelledBy) RaiseCancelled("wait", *outcome.cancelledBy, outcome.took);
    if (outcome.result != RESULT_OK)
        RaiseWriteError(room, outcome.result, "wait: a status poll failed");
    if (outcome.timedOut) {
        RaiseTimeout(outcome.stop,
                     "wait: the chip did not reach condition 0 within " + SecondsText(timeout),
                     timeout);
    }
    return SecondsOf(outcome.took);
}

double Sequence(Room& room) {
    const WaitResult outcome =
        RunWait(room, [](Session& session, const PollPause& extra, WaitResult& o) {
            const SequenceOutcome s = session.RunSequence(kPollPause, extra, kSequenceWaitBound);
            o.result = s.result;
            o.timedOut = s.timedOut;
            o.step = s.step;
            return s.interrupted;
        });
    const std::string step(SequenceStepName(outcome.step));
    if (outcome.cancelledBy)
        RaiseCancelled("sequence: " + step, *outcome.cancelledBy, outcome.took);
    const double bound = SecondsOf(kSequenceWaitBound);
    if (outcome.timedOut) {
        RaiseTimeout(outcome.stop,
                     "sequence: " + step + " found no condition 0 within " + SecondsText(bound),
                     bound);
    }
    if (outcome.result != RESULT_OK)
        RaiseWriteError(room, outcome.result, "sequence: " + step + " failed");
    return SecondsOf(outcome.took);
}

Reading Status(Room& room) {
    return Locked(room, [](Session& session) {
        session.Service();
        return Reading{session.ReadMonitor()};
    });
}

void Close(Room& room) {
    StopReport report;
    {
        GilReleased released;
        report = EndSession(room, "close()");
    }
    if (!WarnIfNotConfirmed(report)) throw py::error_already_set();
}

// Ends every session still open, `cause` told to their waits, with the GIL held so no other
// thread drops a session meanwhile; then warns of each stop that was not confirmed.
void EndEveryRoom(const std::string& cause) {
    std::vector<StopReport> reports;
    {
        const std::lock_guard<std::mutex> guard(OpenRoomsMutex());
        for (Room* room : OpenRooms()) reports.push_back(EndSession(*room, cause));
    }
    for (const StopReport& report : reports) {
        if (!WarnIfNotConfirmed(report)) PyErr_WriteUnraisable(Errors().notConfirmed.ptr());
    }
}

// At the interpreter's exit, before its daemon threads are stopped: every session still open
// stops the chip and closes its bridge.
void CloseEveryRoom() {
    g_exitingThread = std::this_thread::get_id();
    g_exiting.store(true, std::memory_order_release);
    EndEveryRoom("the interpreter's exit");
}

// Before Python joins the non-daemon threads, when the main thread ended by an uncaught
// exception (a Ctrl-C's KeyboardInterrupt among them): every session ends now, its waits on
// every thread cancelled, so the stop does not wait for a thread's wait to run out. A normal
// end (sys.exit() too) leaves the threads to finish as Python promises.
void EndEveryRoomAfterMainDied() {
    EndEveryRoom("the main thread's end by an exception");
}

// A part's string as str: its bytes that are no UTF-8 as lone surrogates, as os.fsdecode
// gives a file name, so any string decodes and os.fsencode gives its bytes back.
py::str PartString(const std::string& text) {
    PyObject* decoded =
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
    if (decoded == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(decoded);
}

py::object BridgeDict(const usb::BridgeInfo& info, const std::string& name) {
    py::dict bridge;
    bridge["name"] = PartString(name);  // as --device and open(device=...) take it
    bridge["serial"] = PartString(info.serial);
    bridge["description"] = PartString(info.description);
    bridge["path"] = PartString(info.path);
    switch (info.access) {
        case usb::BridgeAccess::Ok:
            bridge["state"] = "ok";
            break;
        case usb::BridgeAccess::Busy:
            bridge["state"] = "busy";
            break;
        case usb::BridgeAccess::NoPermission:
            bridge["state"] = "no-permission";
            break;
    }
    return bridge;
}

// ---- The monitor -------------------------------------------------------------------------

// Readings on a schedule: the first at once, then one every interval; a reading that came
// late moves the schedule on instead of bunching the next ones, as vmx7804ctl's monitor does.
class Monitor {
  public:
    Monitor(py::object owner, Room& room, double interval, std::optional<double> duration)
        : owner_(std::move(owner)),
          room_(room),
          interval_(DurationOf(interval)),
          duration_(duration ? std::optional(DurationOf(*duration)) : std::nullopt) {}

    Reading Next() {
        if (finished_) throw py::stop_iteration();
        if (!started_) {
            started_ = true;
            begin_ = next_ = room_.clock.Now();
        } else {
            next_ = std::max(next_ + interval_, lastEnd_);
            if (duration_ && next_ - begin_ > *duration_) {
                finished_ = true;
                throw py::stop_iteration();
            }
            const auto now = room_.clock.Now();
            if (next_ > now) {
                try {
                    SleepWatchingSignals(room_, next_ - now);
                } catch (py::error_already_set&) {
                    // Ctrl-C between two readings ends the monitor with the chip stopped, as
                    // vmx7804ctl's monitor does.
                    StopAfterSignal();
                    throw;
                }
            }
        }
        Reading reading = Status(room_);
        lastEnd_ = room_.clock.Now();
        // A Ctrl-C during the reading is seen here, not in the caller's loop after it: the
        // reading is dropped and the chip stopped, as between two readings.
        if (PyErr_CheckSignals() != 0) {
            py::error_already_set pending;
            StopAfterSignal();
            throw pending;
        }
        return reading;
    }

  private:
    void StopAfterSignal() {
        finished_ = true;
        if (!room_.closed.load()) StopForSignal(room_, &python::StopAfterSignal);
    }

    py::object owner_;  // keeps the session alive while the monitor runs
    Room& room_;
    std::chrono::nanoseconds interval_;
    std::optional<std::chrono::nanoseconds> duration_;
    bool started_ = false;
    bool finished_ = false;
    std::chrono::nanoseconds begin_{0};
    std::chrono::nanoseconds next_{0};
    std::chrono::nanoseconds lastEnd_{0};
};

// The hook that ends every session before Python joins the non-daemon threads, when the main
// thread ended by an uncaught exception. That end is told by sys.last_value (sys.last_exc
// from Python 3.12), which the interpreter sets when it prints an uncaught exception's
// traceback, whatever sys.excepthook is; an interactive interpreter sets it for every error it
// shows without ending, so there it says nothing.
constexpr const char* kExitHooksSource = R"PY(
def install_exit_hooks(end_every_session):
    import sys
    import threading

    def main_thread_died():
        if sys.flags.interactive or hasattr(sys, "ps1"):
            return False
        return getattr(sys, "last_exc", None) is not None or getattr(sys, "last_value", None) is not None

    def before_threads_join():
        if main_thread_died():
            end_every_session()

    # threading._register_atexit runs its functions before the non-daemon threads are joined,
    # where atexit's run only after. It is private (since Python 3.9); without it, sessions end
    # at atexit as before.
    register = getattr(threading, "_register_atexit", None)
    if register is not None:
        register(before_threads_join)
)PY";

// ---- Opening -------------------------------------------------------------------------------

// The simulated board as the benchmarks and tests may ask for it besides open()'s: without
// the bridge's pace, and unplugged after a number of SPI transactions once it is up.
struct BoardChoice {
    bool paced = true;
    std::optional<uint32_t> unplugAfter;
};

std::unique_ptr<Room> OpenSession(bool simulate, const std::optional<std::string>& device,
                                  const py::object& trace, const BoardChoice& choice = {}) {
    if (device && device->empty()) {
        throw py::value_error(
            "device is a serial number or a port path such as '1-1.2'; "
            "None takes the only bridge");
    }
    auto room = std::make_unique<Room>();
    SessionOptions options;
    options.board = simulate ? BoardKind::Simulated : BoardKind::Usb;
    options.device = device.value_or("");
    options.errors = &std::cerr;
    options.programName = "vmx7804 (Python)";
    if (!trace.is_none()) {
        // str, bytes or os.PathLike, as open() takes them; as the file system's bytes, so a
        // name that is no UTF-8 is opened as it is.
        const std::string path =
            py::module_::import("os").attr("fsencode")(trace).cast<std::string>();
        if (path.empty()) throw py::value_error("trace is a file, or '-' for standard error");
        std::string error;
        options.trace = OpenTrace(path, std::cerr, room->traceFile, error);
        if (options.trace == nullptr) {
            PyErr_SetString(PyExc_OSError, EscapeForTerminal(error).c_str());
            throw py::error_already_set();
        }
        options.tracePath = path;
    }
    ChipSession::LibraryFactory factory = &ChipSession::DefaultLibrary;
    auto board = std::make_shared<sim::SimulatedBoard*>(nullptr);
    if (simulate && !choice.paced) {
        factory = [board](BoardKind, usb::Clock& clock) -> std::unique_ptr<usb::DeviceLibrary> {
            auto made = std::make_unique<sim::SimulatedBoard>(clock);
            *board = made.get();
            return made;
        };
    }
    room->session = std::make_unique<ChipSession>(options, room->clock, factory);
    Session& session = *room->session;
    const bool ready = Interruptible(
        *room, [&session] { return session.BringUp(); }, [](Session& s) { return s.End(); });
    room->board = *board;
    if (ready && choice.unplugAfter && room->board != nullptr) {
        room->board->InjectFault({sim::Fault::UnplugAfter, *choice.unplugAfter, 0});
    }
    if (!ready) {
        const std::string text = session.statusText();
        const std::string reason = session.WhyNotUp();
        {
            GilReleased released;
            EndSession(*room, "open()'s failure");
        }
        RaiseBridgeError(text, reason);
    }
    return room;
}

// A path as the file system's bytes (str, bytes or os.PathLike), or nullopt for None.
std::optional<std::string> PathArgument(const py::object& path, const char* name) {
    if (path.is_none()) return std::nullopt;
    const std::string bytes = py::module_::import("os").attr("fsencode")(path).cast<std::string>();
    if (bytes.empty()) throw py::value_error(std::string(name) + " is a file's path; None: none");
    return bytes;
}

std::unique_ptr<Room> ConnectSession(const py::object& socket,
                                     const std::optional<std::string>& device,
                                     const py::object& tlsCert, const py::object& tlsKey,
                                     const py::object& tlsCa) {
    if (device && device->empty()) {
        throw py::value_error(
            "device is a serial number or a port path such as '1-1.2'; "
            "None takes the daemon of the only bridge served");
    }
    service::ConnectOptions options;
    options.target = PathArgument(socket, "socket").value_or("");
    options.device = device.value_or("");
    options.tlsCert = PathArgument(tlsCert, "tls_cert").value_or("");
    options.tlsKey = PathArgument(tlsKey, "tls_key").value_or("");
    options.tlsCa = PathArgument(tlsCa, "tls_ca").value_or("");
    options.remote.programName = "vmx7804 (Python)";
    auto room = std::make_unique<Room>();
    std::string error;
    {
        GilReleased released;
        room->session = service::Connect(options, error);
    }
    if (!room->session) {
        room->closed.store(true);
        RaiseBridgeError(error, "");
    }
    Session& session = *room->session;
    const bool ready = Interruptible(
        *room, [&session] { return session.BringUp(); }, [](Session& s) { return s.End(); });
    if (!ready) {
        const std::string text = session.statusText();
        const std::string reason = session.WhyNotUp();
        {
            GilReleased released;
            EndSession(*room, "connect()'s failure");
        }
        RaiseBridgeError(text, reason);
    }
    return room;
}

py::list ListBridges() {
    std::vector<usb::BridgeInfo> found;
    {
        GilReleased released;
        usb::SteadyClock clock;
        SessionOptions options;
        ChipSession session(options, clock);
        found = session.ListBridges();
    }
    py::list bridges;
    for (const usb::BridgeInfo& info : found)
        bridges.append(BridgeDict(info, NameAmong(info, found)));
    return bridges;
}

}  // namespace

void DefineModule(py::module_& module) {
    // The classes are vmx7804's to the user (the package re-exports them): named so in their
    // __module__ and in every signature and docstring made below.
    const py::object coreName = module.attr("__name__");
    module.attr("__name__") = "vmx7804";
    module.doc() = "The VMX7804 chip session (see the vmx7804 package).";
    module.attr("__version__") = VMX_VERSION;
    py::module_::import("atexit").attr("register")(py::cpp_function(&CloseEveryRoom));

    py::dict scope;
    scope["__name__"] = "vmx7804";
    py::exec(kErrorClassesSource, scope);
    Errors().chip = scope["ChipError"];
    Errors().timeout = scope["ChipTimeout"];
    Errors().bridge = scope["BridgeError"];
    Errors().cancelled = scope["WaitCancelled"];
    Errors().notConfirmed = scope["StopNotConfirmed"];
    module.attr("ChipError") = Errors().chip;
    module.attr("ChipTimeout") = Errors().timeout;
    module.attr("BridgeError") = Errors().bridge;
    module.attr("WaitCancelled") = Errors().cancelled;
    module.attr("StopNotConfirmed") = Errors().notConfirmed;
    py::exec(kExitHooksSource, scope);
    scope["install_exit_hooks"](py::cpp_function(&EndEveryRoomAfterMainDied));

    BindReading(module);

    py::class_<Monitor>(module, "Monitor",
                        "Monitor readings on a schedule; made by Session.monitor().")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &Monitor::Next);

    py::class_<Room>(module, "Session",
                     "An open chip session; made by vmx7804.open(). A context manager: the "
                     "chip is stopped and the\nbridge closed when the with block ends, however "
                     "it ends.")
        .def("__enter__", [](py::object self) { return self; })
        .def(
            "__exit__",
            [](Room& room, const py::args&) {
                Close(room);
                return false;
            },
            "Stops the chip and closes the bridge; an exception goes on.")
        .def("close", &Close,
             "Stops the chip (0x31), reads STATUS once and closes the bridge; warns "
             "StopNotConfirmed when\nthe stop was not confirmed. Later calls do nothing; other "
             "operations raise BridgeError.")
        .def_property_readonly(
            "closed", [](const Room& room) { return room.closed.load(); },
            "Whether the session is closed.")
        .def_property_readonly(
            "status_text",
            [](Room& room) {
                GilReleased released;
                return EscapeForTerminal(room.session->statusText());  // as BridgeError has it
            },
            "The bring-up's text, as the panel shows it.")
        .def_property_readonly(
            "bridge",
            [](Room& room) -> py::object {
                std::string name;
                const std::optional<usb::BridgeInfo> chosen = Locked(room, [&name](Session& s) {
                    name = s.chosenName();
                    return s.chosen();
                });
                return chosen ? BridgeDict(*chosen, name) : py::none();
            },
            "The bridge the session chose (as list_bridges() shows it), or None when its device "
            "library lists none.")
        .def("read", &Read, py::arg("register"),
             "Reads a register by name (any case) or number; the width comes from the register "
             "table.\nCOUNTER is signed, the others are not.")
        .def("write", &Write, py::arg("register"), py::arg("value"),
             "Writes a register by name or number that takes writes; value must be in its range, "
             "0 up to\nits width's all-ones (COUNTER, the one signed register, also takes a "
             "negative value).")
        .def("registers", &Registers,
             "Reads every register but COMMAND in one exchange: a dict name -> value.")
        .def("set_speed", &SetSpeed, py::arg("fl"), py::arg("fh") = py::none(),
             py::arg("acc") = py::none(), py::arg("dec") = py::none(),
             py::arg("s_curve").noconvert() = false, py::arg("start") = "ud",
             "Programs the speed profile: fl and fh in Hz, acc and dec in seconds. start='ud' "
             "ramps from fl up\nto fh and down and needs fh, acc and dec; start='fl' runs at fl "
             "and takes none of them.\nLater moves start in this mode.")
        .def("move", &Move, py::arg("pulses"),
             "Starts a preset move of pulses (negative: minus); returns once it is sent.")
        .def("jog", &Jog, py::arg("direction"),
             "Starts a continuous move, 'plus' or 'minus'; returns once it is sent.")
        .def("stop", &Stop, py::arg("decelerate").noconvert() = false,
             "Stops at once (0x31), or with decelerate=True slows to fl first (0x32), then "
             "reads STATUS\nonce; a bridge that went and came back is brought up for it. "
             "Raises BridgeError when the\nstop was not confirmed.")
        .def("wait", &Wait, py::arg("timeout") = 60.0,
             "Waits until the chip reports condition 0, polling every millisecond; returns the "
             "seconds\nwaited. After timeout seconds the chip is stopped and ChipTimeout "
             "raised; a wait ended\nby another thread's Ctrl-C or close() raises "
             "WaitCancelled.")
        .def("sequence", &Sequence,
             "Runs the out-and-back test (+1600 pulses, wait, -1600, wait; each wait bounded "
             "by 20 s);\nreturns the seconds it took.")
        .def("status", &Status, "One monitor reading.")
        .def(
            "monitor",
            [](py::object self, double interval, std::optional<double> duration) {
                CheckedSeconds(interval, "interval", kShortestInterval, true, kLongestInterval);
                if (duration) CheckedSeconds(*duration, "duration", 0.0, true, kLongestSeconds);
                Room& room = self.cast<Room&>();
                room.Open();
                return Monitor(self, room, interval, duration);
            },
            py::arg("interval") = 0.1, py::arg("duration") = py::none(),
            "Monitor readings, the first at once, then one every interval seconds, until "
            "duration\nseconds have passed (None: until the caller stops iterating).");

    module.def(
        "open",
        [](bool simulate, std::optional<std::string> device, py::object trace) {
            return OpenSession(simulate, device, trace);
        },
        py::arg("simulate").noconvert() = false, py::arg("device") = py::none(),
        py::arg("trace") = py::none(),
        "Opens a session: the USB bridge (device: a serial number or a port path; None takes "
        "the only\none), or the simulated board. trace: a file for a line per register access, "
        "'-' for standard\nerror. Raises BridgeError when the bridge does not come up.");
    module.def(
        "connect",
        [](py::object socket, std::optional<std::string> device, py::object tlsCert,
           py::object tlsKey,
           py::object tlsCa) { return ConnectSession(socket, device, tlsCert, tlsKey, tlsCa); },
        py::arg("socket") = py::none(), py::kw_only(), py::arg("device") = py::none(),
        py::arg("tls_cert") = py::none(), py::arg("tls_key") = py::none(),
        py::arg("tls_ca") = py::none(),
        "Connects to the session vmx7804d serves: socket is its Unix socket (a path, or "
        "'unix:PATH'), 'tcp:HOST:PORT'\nwith the TLS files, or None for the daemon serving "
        "device's bridge (or the only one) in the\nruntime folder. The same Session as "
        "open()'s; a write while another client controls the rig\nraises ChipError saying "
        "who. Raises BridgeError when no daemon answers.");
    // The simulated board without the bridge's pace, for the benchmarks; and one that is
    // unplugged after `transactions` more SPI transactions, for the tests of failed reads.
    module.def(
        "_open_unpaced",
        [](py::object trace, std::optional<uint32_t> unplugAfter) {
            return OpenSession(true, std::nullopt, trace, BoardChoice{false, unplugAfter});
        },
        py::arg("trace") = py::none(), py::arg("unplug_after") = py::none());
    // The board of an _open_unpaced session pulled out and put back, for the tests of the
    // re-plug; only while no other call of the session runs.
    const auto boardOf = [](Room& room) -> sim::SimulatedBoard& {
        if (room.board == nullptr) throw py::value_error("not a session of _open_unpaced()");
        return *room.board;
    };
    module.def("_unplug", [boardOf](Room& room) { boardOf(room).Unplug(); });
    module.def("_replug", [boardOf](Room& room) { boardOf(room).Replug(); });
    module.def("_waits", [](const Room& room) { return room.waits.load(); });
    module.def("list_bridges", &ListBridges,
               "Every bridge on the bus, opening none: dicts with name (as device= takes it), "
               "serial,\ndescription, path and state ('ok', 'busy' or 'no-permission').");
    module.def(
        "register_names",
        [] {
            py::tuple names(kRegisterTable.size());
            for (std::size_t i = 0; i < kRegisterTable.size(); ++i) {
                names[i] = py::str(std::string(kRegisterTable[i].name));
            }
            return names;
        },
        "The names of the register table, in register order.");
    module.attr("__name__") = coreName;
}

}  // namespace vmx::python

PYBIND11_MODULE(_core, module) {
    vmx::python::DefineModule(module);
}
