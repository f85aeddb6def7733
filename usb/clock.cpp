/*
 * Backs clock reads with the monotonic system clock and waits by blocking the calling thread.
 */
#include "usb/clock.h"

#include <thread>

namespace vmx::usb {

std::chrono::nanoseconds SteadyClock::Now() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
}

void SteadyClock::SleepFor(std::chrono::nanoseconds duration) {
    // Zero or negative durations return at once, just as ManualClock ignores them.
    if (duration.count() > 0) std::this_thread::sleep_for(duration);
}

}  // namespace vmx::usb
