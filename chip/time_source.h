#pragma once
// Time as the driver-level helpers see it: a call that returns the time since a fixed origin.
// The front ends pass their clock's Now(), so tests step time exactly and nothing in chip/
// depends on the device layer.

#include <chrono>
#include <functional>

namespace vmx {

using TimeSource = std::function<std::chrono::nanoseconds()>;

}  // namespace vmx
