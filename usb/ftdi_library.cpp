#include "usb/ftdi_library.h"

#include <ftdi.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <span>
#include <utility>

#include "usb/read_loop.h"

namespace vmx::usb {
namespace {

constexpr int kOpenNoSuchDevice = -3;  // ftdi_usb_open_desc: no device matched

struct ContextDeleter {
    void operator()(ftdi_context* context) const { ftdi_free(context); }
};
using ContextPtr = std::unique_ptr<ftdi_context, ContextDeleter>;

bool FitsInInt(uint64_t value) {
    return value <= static_cast<uint64_t>(INT_MAX);
}

Status FromResult(int result) {
    return result < 0 ? Status::IoError : Status::Ok;
}

// One open channel. Owns the libftdi context; closing frees it, after which every call
// reports InvalidHandle.
class FtdiChannel final : public Channel {
  public:
    FtdiChannel(ContextPtr context, Clock& clock)
        : context_(std::move(context)),
          clock_(clock),
          readTimeout_(std::chrono::milliseconds(context_->usb_read_timeout)) {}
    ~FtdiChannel() override { Close(); }
    FtdiChannel(const FtdiChannel&) = delete;
    FtdiChannel& operator=(const FtdiChannel&) = delete;

    Status Reset() override {
        if (!context_) return Status::InvalidHandle;
        return FromResult(ftdi_usb_reset(context_.get()));
    }

    Status Purge(uint32_t mask) override {
        if (!context_) return Status::InvalidHandle;
        if ((mask & ~(kPurgeRx | kPurgeTx)) != 0) return Status::InvalidParameter;
        Status status = Status::Ok;
        // The tc*flush calls clear the buffer they name; the older purge calls do not.
        if ((mask & kPurgeRx) != 0 && ftdi_tciflush(context_.get()) < 0) status = Status::IoError;
        if ((mask & kPurgeTx) != 0 && ftdi_tcoflush(context_.get()) < 0) status = Status::IoError;
        return status;
    }

    Status SetBitMode(uint8_t lineMask, uint8_t mode) override {
        if (!context_) return Status::InvalidHandle;
        return FromResult(ftdi_set_bitmode(context_.get(), lineMask, mode));
    }

    Status SetTimeouts(uint32_t readTimeoutMs, uint32_t writeTimeoutMs) override {
        if (!context_) return Status::InvalidHandle;
        if (!FitsInInt(readTimeoutMs) || !FitsInInt(writeTimeoutMs)) {
            return Status::InvalidParameter;
        }
        // libusb reads a time-out of 0 as "wait for ever"; keep every transfer bounded.
        context_->usb_read_timeout = std::max(static_cast<int>(readTimeoutMs), 1);
        context_->usb_write_timeout = std::max(static_cast<int>(writeTimeoutMs), 1);
        readTimeout_ = std::chrono::milliseconds(readTimeoutMs);
        return Status::Ok;
    }

    Status Write(std::span<const uint8_t> data, uint32_t& written) override {
        written = 0;
        if (!context_) return Status::InvalidHandle;
        if (!FitsInInt(data.size())) return Status::InvalidParameter;
        if (data.empty()) return Status::Ok;
        const int result =
            ftdi_write_data(context_.get(), data.data(), static_cast<int>(data.size()));
        if (result < 0) return Status::IoError;
        written = static_cast<uint32_t>(result);
        return Status::Ok;
    }

    Status Read(std::span<uint8_t> buffer, uint32_t& received) override {
        received = 0;
        if (!context_) return Status::InvalidHandle;
        if (!FitsInInt(buffer.size())) return Status::InvalidParameter;
        ftdi_context* context = context_.get();
        const int configured = context->usb_read_timeout;
        // ftdi_read_data hands back what one bulk transfer brought, often nothing, and a
        // transfer waits up to usb_read_timeout: give each call only the time left to the
        // deadline, rounded up to whole milliseconds and at least 1 (0 would wait for ever).
        const ReadOutcome outcome = ReadWithDeadline(
            buffer, readTimeout_, clock_,
            [context](std::span<uint8_t> into, std::chrono::nanoseconds timeLeft) {
                const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeLeft).count();
                context->usb_read_timeout = static_cast<int>(std::clamp<int64_t>(ms, 1, INT_MAX));
                return ftdi_read_data(context, into.data(), static_cast<int>(into.size()));
            });
        context->usb_read_timeout = configured;
        received = static_cast<uint32_t>(outcome.received);
        return outcome.end == ReadEnd::Failed ? Status::IoError : Status::Ok;
    }

    Status Close() override {
        if (!context_) return Status::InvalidHandle;
        const int result = ftdi_usb_close(context_.get());
        context_.reset();
        return FromResult(result);
    }

  private:
    ContextPtr context_;
    Clock& clock_;
    std::chrono::nanoseconds readTimeout_;
};

Clock& DefaultClock() {
    static SteadyClock clock;
    return clock;
}

}  // namespace

std::optional<ChannelDescription> ParseChannelDescription(std::string_view description) {
    // At least one character of product string, the blank, the letter.
    if (description.size() < 3 || description[description.size() - 2] != ' ') return {};
    ChannelDescription parsed;
    switch (description.back()) {
        case 'A':
            parsed.channel = BridgeChannel::A;
            break;
        case 'B':
            parsed.channel = BridgeChannel::B;
            break;
        default:
            return {};
    }
    parsed.productString = std::string(description.substr(0, description.size() - 2));
    // libftdi compares C strings; an embedded NUL would silently shorten the match.
    if (parsed.productString.find('\0') != std::string::npos) return {};
    return parsed;
}

FtdiLibrary::FtdiLibrary() : clock_(DefaultClock()) {}

FtdiLibrary::FtdiLibrary(Clock& clock) : clock_(clock) {}

Status FtdiLibrary::Open(std::string_view description, uint32_t flags,
                         std::unique_ptr<Channel>& channel) {
    channel.reset();
    if (flags != kOpenByDescription) return Status::InvalidParameter;
    const auto parsed = ParseChannelDescription(description);
    if (!parsed) return Status::DeviceNotFound;

    // ftdi_new fails when libusb cannot start (no USB access at all).
    ContextPtr context(ftdi_new());
    if (!context) return Status::DeviceNotOpened;
    // The channel is chosen before opening; libftdi claims that interface on open.
    const ftdi_interface interface =
        parsed->channel == BridgeChannel::A ? INTERFACE_A : INTERFACE_B;
    if (ftdi_set_interface(context.get(), interface) < 0) return Status::DeviceNotOpened;

    const int opened = ftdi_usb_open_desc(context.get(), kBridgeVendorId, kBridgeProductId,
                                          parsed->productString.c_str(), nullptr);
    if (opened < 0) {
        return opened == kOpenNoSuchDevice ? Status::DeviceNotFound : Status::DeviceNotOpened;
    }
    if (ftdi_set_latency_timer(context.get(), kLatencyTimerMs) < 0) {
        ftdi_usb_close(context.get());
        return Status::DeviceNotOpened;
    }
    channel = std::make_unique<FtdiChannel>(std::move(context), clock_);
    return Status::Ok;
}

}  // namespace vmx::usb
