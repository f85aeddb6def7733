#pragma once
// A USB device library for bridge tests: records every call as a line of text and answers
// reads from a script, so a test can state the exact traffic and feed any answer.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "usb/device.h"

namespace vmx::test {

struct DeviceScript {
    usb::Status openStatus = usb::Status::Ok;
    std::deque<std::vector<uint8_t>> readAnswers;  // one entry per Read; missing entries: nothing
    std::deque<uint32_t> writeCounts;              // one entry per Write; missing: all written
};

class ScriptedDevice final : public usb::DeviceLibrary {
  public:
    DeviceScript script;
    std::vector<std::string> calls;

    usb::Status Open(std::string_view description, uint32_t flags,
                     std::unique_ptr<usb::Channel>& channel) override;

    // The calls as one string, "; " between calls, for readable assertions.
    std::string Trace() const;
};

std::string Hex(const uint8_t* data, std::size_t size);

}  // namespace vmx::test
