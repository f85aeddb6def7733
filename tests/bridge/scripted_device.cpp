/*
 * Plays a USB device library from a script. Open hands out a channel that holds a reference to its
 * device, so the script, the call list, the call counter and the receive buffer are shared by all
 * channels of one device, which must outlive them. Each channel call goes through Log first, which
 * records it and picks its status, and a call that fails moves no data. The read time-out alone is
 * kept per channel.
 */
#include "tests/bridge/scripted_device.h"

#include <algorithm>

namespace vmx::test {

std::string Hex(const uint8_t* data, std::size_t size) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        if (i != 0) out += ' ';
        // High half first, two digits a byte: 0x0A, 0xFF gives "0A FF", and no bytes give an empty
        // string.
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0xF];
    }
    return out;
}

namespace {

class ScriptedChannel final : public usb::Channel {
  public:
    explicit ScriptedChannel(ScriptedDevice& device) : device_(device) {}

    usb::Status Reset() override { return Log("Reset"); }
    usb::Status Purge(uint32_t mask) override {
        const usb::Status status = Log("Purge " + std::to_string(mask));
        if (status == usb::Status::Ok && (mask & usb::kPurgeRx) != 0) device_.waiting.clear();
        return status;
    }
    usb::Status SetBitMode(uint8_t lineMask, uint8_t mode) override {
        return Log("SetBitMode " + std::to_string(lineMask) + " " + std::to_string(mode));
    }
    usb::Status SetTimeouts(uint32_t readMs, uint32_t writeMs) override {
        const usb::Status status =
            Log("SetTimeouts " + std::to_string(readMs) + " " + std::to_string(writeMs));
        if (status == usb::Status::Ok) readTimeout_ = std::chrono::milliseconds(readMs);
        return status;
    }
    usb::Status Write(std::span<const uint8_t> data, uint32_t& written) override {
        // Zeroed before Log, so a failed write reports nothing written and leaves its scripted
        // count for the next write.
        written = 0;
        const usb::Status status = Log("Write " + Hex(data.data(), data.size()));
        if (status != usb::Status::Ok) return status;
        written = static_cast<uint32_t>(data.size());
        // A scripted count is reported as it stands: 3 for a 5-byte write gives Ok with 3 written,
        // while the recorded line still shows all 5 bytes.
        if (!device_.script.writeCounts.empty()) {
            written = device_.script.writeCounts.front();
            device_.script.writeCounts.pop_front();
        }
        return usb::Status::Ok;
    }
    usb::Status Read(std::span<uint8_t> buffer, uint32_t& received) override {
        received = 0;
        const usb::Status status = Log("Read " + std::to_string(buffer.size()));
        if (status != usb::Status::Ok) return status;
        std::deque<uint8_t>& waiting = device_.waiting;
        // The answer queues behind older bytes. With 2 waiting, a 4-byte answer and room for 5,
        // the read returns the 2 old bytes and 3 new ones and leaves 1 waiting.
        if (!device_.script.readAnswers.empty()) {
            const std::vector<uint8_t>& answer = device_.script.readAnswers.front();
            waiting.insert(waiting.end(), answer.begin(), answer.end());
            device_.script.readAnswers.pop_front();
        }
        const std::size_t n = std::min(waiting.size(), buffer.size());
        std::copy_n(waiting.begin(), n, buffer.begin());
        waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(n));
        received = static_cast<uint32_t>(n);
        if (n < buffer.size() && device_.clock != nullptr) device_.clock->SleepFor(readTimeout_);
        return usb::Status::Ok;
    }
    usb::Status Close() override { return Log("Close"); }

  private:
    usb::Status Log(std::string line) {
        // Runs before the script is consulted, so a hook that sets goneAtCall or failCalls can
        // still decide this very call.
        if (device_.onCall) device_.onCall(line);
        device_.calls.push_back(std::move(line));
        const int call = device_.channelCalls++;
        const int gone = device_.script.goneAtCall;
        // Gone wins over a listed failure: with goneAtCall 3 and call 5 in failCalls, call 5
        // reports DeviceGone.
        if (gone >= 0 && call >= gone) return usb::Status::DeviceGone;
        const std::vector<int>& fail = device_.script.failCalls;
        return std::find(fail.begin(), fail.end(), call) != fail.end() ? usb::Status::IoError
                                                                       : usb::Status::Ok;
    }
    ScriptedDevice& device_;
    std::chrono::nanoseconds readTimeout_{0};
};

}  // namespace

usb::Status ScriptedDevice::Open(std::string_view description, uint32_t flags,
                                 std::unique_ptr<usb::Channel>& channel) {
    const std::string line = "Open " + std::string(description) + " " + std::to_string(flags);
    // Recorded like a channel call but not counted in channelCalls, so opening does not shift the
    // numbers in goneAtCall and failCalls.
    if (onCall) onCall(line);
    calls.push_back(line);
    if (script.openStatus != usb::Status::Ok) return script.openStatus;
    channel = std::make_unique<ScriptedChannel>(*this);
    return usb::Status::Ok;
}

std::string ScriptedDevice::Trace() const {
    std::string out;
    for (const std::string& call : calls) {
        if (!out.empty()) out += "; ";
        out += call;
    }
    return out;
}

}  // namespace vmx::test
