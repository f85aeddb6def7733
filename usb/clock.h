#pragma once
// Time as the device layer and the simulated board see it. The application runs on the
// steady clock; tests use a manual clock that moves only when told to (or when someone
// "sleeps" on it), so time-outs and motion are exact and nothing really waits.

#include <chrono>

namespace vmx::usb {

class Clock {
  public:
    virtual ~Clock() = default;
    // Time since an arbitrary, fixed origin.
    virtual std::chrono::nanoseconds Now() const = 0;
    // Blocks (steady clock) or moves time on (manual clock) by the duration.
    virtual void SleepFor(std::chrono::nanoseconds duration) = 0;
};

class SteadyClock final : public Clock {
  public:
    std::chrono::nanoseconds Now() const override;
    void SleepFor(std::chrono::nanoseconds duration) override;
};

class ManualClock final : public Clock {
  public:
    std::chrono::nanoseconds Now() const override { return now_; }
    void SleepFor(std::chrono::nanoseconds duration) override { Advance(duration); }
    void Advance(std::chrono::nanoseconds duration) {
        if (duration.count() > 0) now_ += duration;
    }

  private:
    std::chrono::nanoseconds now_{0};
};

}  // namespace vmx::usb
