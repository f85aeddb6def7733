// vmx7804ctl: the motion chip from the command line and from scripts. Everything but the
// steady clock and the signal handlers lives in the vmx_cli library.

#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "cli/program.h"

namespace {

// Set by the first signal, and with it the session's cancel flag once there is a session:
// every wait of the run looks at it within a millisecond.
std::atomic<bool> cancelRequested{false};
std::atomic<std::atomic<bool>*> sessionCancel{nullptr};
std::atomic<int> signalsSeen{0};
std::atomic<long long> firstSignalAtNs{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
                  std::atomic<long long>::is_always_lock_free &&
                  std::atomic<std::atomic<bool>*>::is_always_lock_free,
              "the signal handler touches only lock-free atomics");

constexpr long long kAbsorbNs =
    std::chrono::duration_cast<std::chrono::nanoseconds>(vmx::cli::kSignalAbsorbWindow).count();

long long MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);  // async-signal-safe
    return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

// The first SIGINT, SIGTERM or SIGHUP ends the command under way and stops the chip; a second
// within kAbsorbNs is absorbed; any later one ends the program at once, by that signal.
void OnSignal(int signal) {
    // Signals to the process may run this on two threads at once (libusb and umockdev have
    // threads of their own), so the first signal's time is taken before it is counted: a
    // second signal never sees a count of 2 without the time of the first.
    const long long now = MonotonicNs();
    long long none = 0;
    firstSignalAtNs.compare_exchange_strong(none, now);
    const int seen = signalsSeen.fetch_add(1) + 1;
    if (seen == 1) {
        cancelRequested.store(true);
        if (std::atomic<bool>* flag = sessionCancel.load()) flag->store(true);
        return;
    }
    if (seen == 2 && now - firstSignalAtNs.load() < kAbsorbNs) return;
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

void CatchSignals() {
    struct sigaction action {};
    action.sa_handler = OnSignal;
    // One handler at a time: a second signal that interrupted the first handler before it
    // noted its time would not be taken for an echo of it.
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&action.sa_mask, signal);
    // Interrupted writes and reads go on: the handler only sets the flag.
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(signal, &action, nullptr);
    // A closed output pipe is a failed write that the run reports and ends on, with the chip
    // stopped, not a death before the stop.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    CatchSignals();
    vmx::usb::SteadyClock clock;
    vmx::cli::ProgramEnvironment env{std::cin,
                                     std::cout,
                                     std::cerr,
                                     clock,
                                     &vmx::ChipSession::DefaultLibrary,
                                     [] { return cancelRequested.load(); },
                                     [](std::atomic<bool>* flag) {
                                         sessionCancel.store(flag);
                                         // A signal that came before the session did still counts.
                                         if (flag != nullptr && cancelRequested.load())
                                             flag->store(true);
                                     }};
    return vmx::cli::RunProgram(args, env);
}
