#pragma once
// A USB device library for bridge tests: records every call as a line of text and answers
// reads from a script, so a test can state the exact traffic and feed any answer.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "usb/clock.h"
#include "usb/device.h"

namespace vmx::test {

struct DeviceScript {
    usb::Status openStatus = usb::Status::Ok;
    std::deque<std::vector<uint8_t>> readAnswers;  // one entry per Read; missing: nothing new
    std::deque<uint32_t> writeCounts;              // one entry per Write; missing: all written
    // From this channel call on (counted from 0 over all channels), every call reports
    // DeviceGone and moves nothing, as on a part pulled from the bus. Negative: never.
    int goneAtCall = -1;
    // Channel calls (counted as goneAtCall counts them) that fail with IoError and move nothing.
    std::vector<int> failCalls;
};

class ScriptedDevice final : public usb::DeviceLibrary {
  public:
    DeviceScript script;
    std::vector<std::string> calls;
    // The receive buffer: a Read hands over what waits here before its scripted answer, and
    // what it has no room for stays here (a late or stray byte); Purge 1 empties it.
    std::deque<uint8_t> waiting;
    // When set, a Read that brings fewer bytes than asked has waited out the read time-out
    // on it, as on a real channel.
    usb::Clock* clock = nullptr;
    // Called with each call's line as the call is made, before it acts.
    std::function<void(const std::string&)> onCall;
    int channelCalls = 0;

    usb::Status Open(std::string_view description, uint32_t flags,
                     std::unique_ptr<usb::Channel>& channel) override;

    // The calls as one string, "; " between calls, for readable assertions.
    std::string Trace() const;
};

std::string Hex(const uint8_t* data, std::size_t size);

// A manual clock that sets a cancel flag the first time it is read at or after `cancelAt`,
// and notes when that was.
class CancellingClock final : public usb::Clock {
  public:
    explicit CancellingClock(std::atomic<bool>& flag) : flag_(flag) {}
    std::chrono::nanoseconds Now() const override {
        if (now_ >= cancelAt && !flag_.exchange(true)) setAt = now_;
        return now_;
    }
    void SleepFor(std::chrono::nanoseconds duration) override {
        if (duration.count() > 0) now_ += duration;
    }

    std::chrono::nanoseconds cancelAt = std::chrono::nanoseconds::max();
    mutable std::optional<std::chrono::nanoseconds> setAt;

  private:
    std::atomic<bool>& flag_;
    std::chrono::nanoseconds now_{0};
};

}  // namespace vmx::test
