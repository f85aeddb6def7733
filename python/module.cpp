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

[[noreturn]] void RaiseTimeout(int32_t stopResult, const std::string& message, double bound) {
    Raise(Errors().timeout,
          Errors().timeout(
              stopResult, ResultNameOf(stopResult),
              EscapeForTerminal(message + "; stop sent: " + DescribeResult(stopResult)), bound));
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

std::chrono::nanoseconds DurationOf(double seconds) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(seconds));
}

// A number of seconds a caller gave: finite and within [minimum, maximum] (minimum itself
// only when `minimumAllowed`), else ValueError naming the argument.
double CheckedSeconds(double seconds, const char* what, double minimum, bool minimumAllowed,
                      double maximum) {
    if (!std::isfinite(seconds) || seconds < minimum || (!minimumAllowed && seconds == minimum) ||
        seconds > maximum) {
        const std::string range = (minimumAllowed ? "from " : "more than ") +
                                  std::to_string(minimum) + " to " + std::to_string(maximum);
        throw py::value_error(std::string(what) + " must be a time in seconds " + range + ", not " +
                              py::repr(py::float_(seconds)).cast<std::string>());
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

struct Room {
    Room() {
        const std::lock_guard<std::mutex> guard(OpenRoomsMutex());
        OpenRooms().insert(this);
    }
    ~Room() {
        const std::lock_guard<std::mutex> guard(OpenRoomsMutex());
        OpenRooms().erase(this);
    }
    Room(const Room&) = delete;
    Room& operator=(const Room&) = delete;

    usb::SteadyClock clock;
    std::unique_ptr<std::ostream> traceFile;
    std::unique_ptr<ChipSession> session;
    // Moves start the way the last set_speed programmed the profile, as in vmx7804ctl.
    uint8_t startCommand = CMD_START_UD;
    std::atomic<bool> closed{false};

    // The session, or BridgeError once it is closed.
    Session& Open() {
        if (closed.load()) RaiseClosed();
        return *session;
    }
};

// Runs `operation` on the session under its lock, the GIL released meanwhile.
template <class Operation>
auto Locked(Room& room, Operation operation) {
    Session& session = room.Open();
    GilReleased released;
    return operation(session);
}

// Runs `job` on a helper thread while this thread looks at Python's signals every
// kSignalSlice. When a signal handler raises (KeyboardInterrupt on Ctrl-C), the session is
// cancelled, the job ends within the session's cancel slice, `interrupted` runs (stopping
// the chip) and the handler's exception goes to the caller. Signals are seen on Python's main
// thread only, as Python runs their handlers there.
template <class Job, class OnInterrupt>
auto Interruptible(Session& session, Job job, OnInterrupt interrupted) {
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
            session.Cancel();
            join();
            {
                GilReleased released;
                session.ClearCancel();
                interrupted(session);
            }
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

void StopAfterInterrupt(Session& session) {
    session.Stop(CMD_STOP, "stop");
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

// A Python int as a 64-bit integer, or ValueError when it is larger than any register takes.
int64_t WholeNumber(const py::handle& value, const char* what) {
    if (!py::isinstance<py::int_>(value) || py::isinstance<py::bool_>(value)) {
        throw py::type_error(std::string(what) + " must be an int, not " +
                             std::string(py::str(py::type::handle_of(value).attr("__name__"))));
    }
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
    const int64_t number = WholeNumber(value, "value");
    const int bits = 8 * r.width;
    const int64_t top = (int64_t{1} << bits) - 1;
    const int64_t bottom = -(int64_t{1} << (bits - 1));
    if (number > top || number < bottom) {
        throw py::value_error(std::to_string(number) + " does not fit " + std::string(r.name) +
                              " (" + std::to_string(r.width) + " bytes): values from " +
                              std::to_string(bottom) + " to 0x" +
                              Hex(static_cast<uint32_t>(top), 1));
    }
    // A negative value goes as its two's complement in the register's width.
    const auto word =
        static_cast<uint32_t>(static_cast<uint64_t>(number) & static_cast<uint64_t>(top));
    const std::string what =
        "write " + std::string(r.name) + " 0x" + Hex(word, 2 * static_cast<int>(r.width));
    const int32_t result = Locked(room, [&](Session& session) {
        session.Service();
        return session.WriteRegister(r, word, what);
    });
    if (result != RESULT_OK) RaiseChipError(result, what);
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
    if (result != RESULT_OK) RaiseChipError(result, "set_speed");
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
    if (result != RESULT_OK) RaiseChipError(result, what);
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
    if (result != RESULT_OK) RaiseChipError(result, what);
}

void Stop(Room& room, bool decelerate) {
    const char* what = decelerate ? "stop --decelerate" : "stop";
    const int32_t result = Locked(room, [&](Session& session) {
        return session.Stop(decelerate ? CMD_SD_STOP : CMD_STOP, what);
    });
    if (result != RESULT_OK) RaiseChipError(result, what);
}

struct WaitResult {
    int32_t result = RESULT_OK;
    bool timedOut = false;
    int32_t stopResult = RESULT_OK;  // the stop written after a time-out
    SequenceStep step = SequenceStep::Done;
    std::chrono::nanoseconds took{0};
};

double Wait(Room& room, double timeout) {
    CheckedSeconds(timeout, "timeout", 0.0, false, kLongestSeconds);
    Session& session = room.Open();
    const auto bound = DurationOf(timeout);
    const WaitResult outcome = Interruptible(
        session,
        [&session, bound] {
            WaitResult o;
            const vmx::WaitOutcome w = session.WaitForStop(bound, kPollPause);
            o.result = w.result;
            o.timedOut = w.timedOut || w.interrupted;
            o.took = w.took;
            if (o.timedOut && !session.cancelled()) o.stopResult = session.Stop(CMD_STOP, "stop");
            return o;
        },
        StopAfterInterrupt);
    if (outcome.result != RESULT_OK) RaiseChipError(outcome.result, "wait: a status poll failed");
    if (outcome.timedOut) {
        RaiseTimeout(outcome.stopResult,
                     "wait: the chip did not reach condition 0 within " + SecondsText(timeout),
                     timeout);
    }
    return SecondsOf(outcome.took);
}

double Sequence(Room& room) {
    Session& session = room.Open();
    const WaitResult outcome = Interruptible(
        session,
        [&session] {
            WaitResult o;
            const auto begin = session.Now();
            const SequenceOutcome s = session.RunSequence(kPollPause, {}, kSequenceWaitBound);
            o.took = session.Now() - begin;
            o.result = s.result;
            o.timedOut = s.timedOut || s.interrupted;
            o.step = s.step;
            if (o.timedOut && !session.cancelled()) o.stopResult = session.Stop(CMD_STOP, "stop");
            return o;
        },
        StopAfterInterrupt);
    const double bound = SecondsOf(kSequenceWaitBound);
    if (outcome.timedOut) {
        RaiseTimeout(outcome.stopResult,
                     "sequence: " + std::string(SequenceStepName(outcome.step)) +
                         " found no condition 0 within " + SecondsText(bound),
                     bound);
    }
    if (outcome.result != RESULT_OK) {
        RaiseChipError(outcome.result,
                       "sequence: " + std::string(SequenceStepName(outcome.step)) + " failed");
    }
    return SecondsOf(outcome.took);
}

Reading Status(Room& room) {
    return Locked(room, [](Session& session) {
        session.Service();
        return Reading{session.ReadMonitor()};
    });
}

// Stops the chip and closes the bridge, once. A wait of another thread may hold the session:
// it ends within a millisecond of the cancel, so the stop goes out now, not when that wait
// would have run out. Whoever holds the session lock never waits for the GIL.
void EndSession(Room& room) {
    if (room.closed.exchange(true)) return;
    room.session->Cancel();
    room.session->End();
    room.session->ClearCancel();
}

void Close(Room& room) {
    GilReleased released;
    EndSession(room);
}

// At the interpreter's exit, before its daemon threads are stopped: every session still open
// stops the chip and closes its bridge. The GIL stays held, so no other thread drops a
// session meanwhile.
void CloseEveryRoom() {
    g_exitingThread = std::this_thread::get_id();
    g_exiting.store(true, std::memory_order_release);
    const std::lock_guard<std::mutex> guard(OpenRoomsMutex());
    for (Room* room : OpenRooms()) EndSession(*room);
}

// A part's string as str: its bytes that are no UTF-8 as lone surrogates, as os.fsdecode
// gives a file name, so any string decodes and os.fsencode gives its bytes back.
py::str PartString(const std::string& text) {
    PyObject* decoded =
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
    if (decoded == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(decoded);
}

// A bridge as vmx7804ctl's JSON `found` line has it, with `name` as --device takes it.
py::object BridgeDict(const usb::BridgeInfo& info, const std::string& name) {
    py::dict bridge;
    bridge["name"] = PartString(name);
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
                    finished_ = true;
                    if (!room_.closed.load()) {
                        GilReleased released;
                        StopAfterInterrupt(*room_.session);
                    }
                    throw;
                }
            }
        }
        Reading reading = Status(room_);
        lastEnd_ = room_.clock.Now();
        return reading;
    }

  private:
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
    ChipSession& session = *room->session;
    const bool ready = Interruptible(
        session, [&session] { return session.BringUp(); }, [](Session& s) { s.End(); });
    if (ready && choice.unplugAfter && *board != nullptr) {
        (*board)->InjectFault({sim::Fault::UnplugAfter, *choice.unplugAfter, 0});
    }
    if (!ready) {
        const std::string text = session.statusText();
        const std::string reason = session.WhyNotUp();
        {
            GilReleased released;
            session.End();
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
    module.attr("ChipError") = Errors().chip;
    module.attr("ChipTimeout") = Errors().timeout;
    module.attr("BridgeError") = Errors().bridge;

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
             "Stops the chip (0x31) and closes the bridge. Later calls do nothing; other "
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
                const std::optional<usb::BridgeInfo> chosen =
                    Locked(room, [&name](Session& session) {
                        name = session.chosenName();
                        return session.chosen();
                    });
                return chosen ? BridgeDict(*chosen, name) : py::none();
            },
            "The bridge the session chose (as list_bridges() shows it), or None when its device "
            "library lists none.")
        .def("read", &Read, py::arg("register"),
             "Reads a register by name (any case) or number; the width comes from the register "
             "table.\nCOUNTER is signed, the others are not.")
        .def("write", &Write, py::arg("register"), py::arg("value"),
             "Writes a register by name or number; value must fit its width (a negative value "
             "is written\nas its two's complement).")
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
             "Stops at once (0x31), or with decelerate=True slows to fl first (0x32).")
        .def("wait", &Wait, py::arg("timeout") = 60.0,
             "Waits until the chip reports condition 0, polling every millisecond; returns the "
             "seconds\nwaited. After timeout seconds the chip is stopped and ChipTimeout "
             "raised.")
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
    // The simulated board without the bridge's pace, for the benchmarks; and one that is
    // unplugged after `transactions` more SPI transactions, for the tests of failed reads.
    module.def(
        "_open_unpaced",
        [](py::object trace, std::optional<uint32_t> unplugAfter) {
            return OpenSession(true, std::nullopt, trace, BoardChoice{false, unplugAfter});
        },
        py::arg("trace") = py::none(), py::arg("unplug_after") = py::none());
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
