#pragma once
// A manual clock that several threads may read and move: the emulated device moves it on its
// own worker thread while the host side reads it (and "sleeps" on it) on another. Time only
// ever moves forward, so tests that run on it are exact and never wait.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "usb/clock.h"

namespace vmx::emu {

class VirtualClock final : public usb::Clock {
  public:
    std::chrono::nanoseconds Now() const override {
        return std::chrono::nanoseconds(now_.load(std::memory_order_acquire));
    }
    void SleepFor(std::chrono::nanoseconds duration) override { Advance(duration); }
    void Advance(std::chrono::nanoseconds duration) {
        if (duration.count() > 0) now_.fetch_add(duration.count(), std::memory_order_acq_rel);
    }

  private:
    std::atomic<int64_t> now_{0};
};

}  // namespace vmx::emu
