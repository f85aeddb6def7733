#include "usb/read_loop.h"

#include <algorithm>

namespace vmx::usb {

ReadOutcome ReadWithDeadline(std::span<uint8_t> buffer, std::chrono::nanoseconds timeout,
                             Clock& clock, const ReadSome& readSome,
                             std::chrono::nanoseconds idlePause) {
    ReadOutcome outcome;
    if (buffer.empty()) return outcome;

    const auto deadline = clock.Now() + std::max(timeout, std::chrono::nanoseconds::zero());
    // A pause that moves no time would spin for ever on a manual clock.
    const auto pause = std::max(idlePause, std::chrono::nanoseconds(1));
    // Each pass either moves bytes (at most buffer.size() passes) or pauses on the clock
    // (bounded by the deadline), so the loop always ends.
    for (;;) {
        const auto room = buffer.subspan(outcome.received);
        // A source that waits gets only the time left: one that stops sending part-way through
        // must not carry the read past its deadline.
        const auto timeLeft = std::max(deadline - clock.Now(), std::chrono::nanoseconds::zero());
        const int got = readSome(room, timeLeft);
        if (got < 0 || static_cast<std::size_t>(got) > room.size()) {
            outcome.end = ReadEnd::Failed;
            return outcome;
        }
        outcome.received += static_cast<std::size_t>(got);
        if (outcome.received == buffer.size()) {
            outcome.end = ReadEnd::Complete;
            return outcome;
        }
        const auto now = clock.Now();
        if (now >= deadline) {
            outcome.end = ReadEnd::TimedOut;
            return outcome;
        }
        if (got == 0) clock.SleepFor(std::min(pause, deadline - now));
    }
}

}  // namespace vmx::usb
