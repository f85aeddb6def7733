#pragma once
// Gathers a wanted number of bytes from a source that hands back whatever has arrived so far
// (possibly nothing), within a deadline taken from an injected clock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "usb/clock.h"

namespace vmx::usb {

// Fills the front of `into` with what has arrived and returns the byte count, 0 when nothing
// has arrived yet, or a negative value on an error. A source that blocks may wait up to
// `timeLeft`, the time to the deadline (zero on a last poll), and no longer.
using ReadSome = std::function<int(std::span<uint8_t> into, std::chrono::nanoseconds timeLeft)>;

enum class ReadEnd {
    Complete,  // every byte wanted has arrived
    TimedOut,  // the deadline passed first; `received` holds what came
    Failed,    // the source reported an error (or claimed more bytes than it was given room for)
};

struct ReadOutcome {
    std::size_t received = 0;
    ReadEnd end = ReadEnd::Complete;
};

// Pause between two polls after a poll that brought nothing, so an idle source is not spun on.
inline constexpr std::chrono::nanoseconds kIdlePollPause = std::chrono::milliseconds(1);

// Calls `readSome` until `buffer` is full, the source fails, or `timeout` has passed since the
// call began. The source is always polled at least once, so a zero time-out means "take what
// is there". Bytes land in `buffer` in arrival order. An empty buffer completes at once.
ReadOutcome ReadWithDeadline(std::span<uint8_t> buffer, std::chrono::nanoseconds timeout,
                             Clock& clock, const ReadSome& readSome,
                             std::chrono::nanoseconds idlePause = kIdlePollPause);

}  // namespace vmx::usb
