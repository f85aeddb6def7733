#pragma once
// The emulated dual-channel USB bridge as a USB device: its descriptors, its vendor control
// requests, and its bulk endpoints with the timing a host sees. Channel A carries the
// simulated MPSSE engine wired to the simulated motion chip; channel B is an idle UART.
//
// The device works on USB request blocks (URBs) as the kernel's usbdevfs hands them over: a
// URB is submitted, completes at a time the model computes, and is reaped. What the model
// assumes about the bus and the bridge:
//  - time runs in frames (1 ms at full speed, 125 us microframes at high speed); a control
//    transfer completes at the next frame boundary, a bulk OUT transfer at the boundary after
//    the frames its packets need (19 packets of 64 bytes per frame at full speed, 13 of 512
//    per microframe at high speed, the bulk maximum of the bus);
//  - every bulk IN packet starts with the two modem-status bytes; the bridge sends a packet at
//    a frame boundary when its payload is full, when a send-immediate command (0x87) has come
//    since the last short packet, or when the latency timer has run out since the last packet
//    (then with what it has, possibly only the status bytes); a short packet ends the transfer;
//  - the engine acts at once on the bytes of an OUT transfer, so an answer is there for the
//    next IN transfer; it acts only once MPSSE bit mode is set;
//  - reset (vendor request 0, value 0) resets the engine; purge value 2 (bytes to the host)
//    drops its answers; purge value 1 (bytes from the host) keeps a half-received command,
//    the case a host must survive, since the silicon's behaviour is not documented: only
//    leaving MPSSE mode (set bit mode 0) drops it, and releases chip select without clocking.
// Timing::Zero() drops every delay: transfers complete as soon as they are reaped.
//
// Thread-safe: the host's ioctls arrive on umockdev's worker thread, tests look from theirs.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/mpsse_engine.h"
#include "sim/sim_chip.h"
#include "usb/bridge_identity.h"
#include "usb/clock.h"

namespace vmx::emu {

enum class Speed {
    Full,  // the 2232C/D: bcdDevice 0x0500, 64-byte packets, 1 ms frames
    High,  // the 2232H: bcdDevice 0x0700, 512-byte packets, 125 us microframes
};

struct Timing {
    std::chrono::nanoseconds frame{0};  // 0: no frame timing, transfers complete at once
    uint32_t packetsPerFrame = 1;       // bulk packets the bus carries in one frame
    bool latencyTimer = false;          // hold short IN packets until the latency timer expires

    static Timing For(Speed speed);  // the bus timing of the speed
    static Timing Zero();            // every delay zero: what the emulation itself costs
};

struct DeviceConfig {
    Speed speed = Speed::Full;
    std::optional<Timing> timing;  // the speed's own timing unless given
    std::string product = std::string(usb::kBridgeProduct);
    std::string manufacturer = "FTDI";
    std::string serial = "VMX00001";
};

// Faults of the USB device a user's bench can show.
enum class UsbFault {
    None,
    Unplugged,        // the device is gone: every request fails with ENODEV
    UnplugAfter,      // the device goes after `count` further bulk OUT transfers
    StatusOnly,       // IN packets carry only the two status bytes, never data
    StalledEndpoint,  // channel A's bulk endpoints answer every transfer with a stall (EPIPE)
    // The next bulk OUT transfer on channel A is cut on the bus: only its first `count` bytes
    // reach the engine, and it fails (EPROTO) with nothing reported sent. Once only.
    CutOut,
};

// One URB as the model sees it. For a control URB `data` holds the 8-byte setup packet and,
// for an OUT request, the data stage; `length` is the buffer length (setup included).
struct UrbIn {
    uint64_t id = 0;
    uint8_t type = 0;  // USBDEVFS_URB_TYPE_CONTROL or USBDEVFS_URB_TYPE_BULK
    uint8_t endpoint = 0;
    uint32_t length = 0;
    std::vector<uint8_t> data;
};

struct UrbOut {
    uint64_t id = 0;
    int status = 0;             // 0 or a negative errno
    std::vector<uint8_t> data;  // what the device puts in the buffer (setup excluded)
    uint32_t actualLength = 0;  // bytes transferred (setup excluded for control)
    bool control = false;       // data goes after the 8 setup bytes
};

class Ft2232Device {
  public:
    static constexpr uint16_t kVendorId = usb::kBridgeVendorId;
    static constexpr uint16_t kProductId = usb::kBridgeProductId;
    static constexpr std::array<uint8_t, 2> kModemStatus{0x31, 0x60};  // CTS, DSR; THRE, TEMT

    // `clock` paces the transfers and the chip's motion; it must outlive the device.
    Ft2232Device(const DeviceConfig& config, usb::Clock& clock);
    ~Ft2232Device();
    Ft2232Device(const Ft2232Device&) = delete;
    Ft2232Device& operator=(const Ft2232Device&) = delete;

    // The sysfs attributes of the device: the device descriptor followed by the one
    // configuration (two vendor interfaces, endpoints 0x81/0x02 for A, 0x83/0x04 for B).
    std::vector<uint8_t> Descriptors() const;
    uint16_t bcdDevice() const;
    int speedMbps() const;  // 12 or 480
    uint16_t packetSize() const;

    void InjectFault(UsbFault fault, uint32_t count = 0);
    bool present() const;  // false once unplugged
    // The part is plugged in again after an unplug, as after power-on: no claims and no
    // transfers, the engine in its default mode with empty buffers, the latency timers at
    // their default, the unplug fault lifted. The chip behind it has its own supply and runs
    // on with its registers. No effect while present.
    void Replug();
    const std::string& serial() const;
    const std::string& product() const;
    const std::string& manufacturer() const;

    // usbdevfs requests. Each returns 0 or a negative errno.
    int Claim(uint32_t interface, const void* owner);
    int Release(uint32_t interface, const void* owner);
    int Submit(const UrbIn& urb, const void* owner);
    int Discard(uint64_t id, const void* owner);
    // The next URB of `owner` that has completed by now; when none has, waits (on the clock)
    // up to `hold` for one, so a host that polls the node is not spun on. Nothing when none.
    std::optional<UrbOut> Reap(const void* owner, std::chrono::nanoseconds hold);
    // The host handle went away: its URBs and claims go with it.
    void Forget(const void* owner);

    // What a test may look at (each takes the lock).
    bool claimed(uint32_t interface) const;
    int releaseCount() const;  // interface releases so far, failed ones included
    uint8_t latencyTimer(uint32_t interface) const;
    uint64_t bulkInPackets() const;  // packets sent to the host on channel A
    int stringRequests() const;      // string descriptors asked for so far
    // Shows `observer` what channel A's engine drives on the chip's lines (MpsseEngine::
    // Observe); it is called under the device's lock, so read it through WithChip.
    void ObserveSpi(sim::SpiTarget* observer);
    // Runs `action` on the chip under the device's lock (the worker thread reads it too).
    template <class Action>
    auto WithChip(Action&& action) {
        std::lock_guard lock(mutex_);
        return action(chip_);
    }
    // Lets `look` see channel A's serial engine (its mode, lines, divisor) under the lock.
    template <class Look>
    auto WithEngine(Look&& look) const {
        std::lock_guard lock(mutex_);
        return look(std::as_const(engine_));
    }

  private:
    struct Pending {
        UrbIn urb;
        const void* owner = nullptr;
        std::chrono::nanoseconds due{0};     // OUT and control: when it completes
        std::chrono::nanoseconds cursor{0};  // IN: the next frame boundary to run
        bool complete = false;
        UrbOut result;
        bool discarded = false;
    };
    struct ChannelState {
        uint8_t latencyMs = 16;
        std::chrono::nanoseconds lastPacket{0};
        const void* owner = nullptr;  // the handle that claimed the interface
    };

    std::chrono::nanoseconds NextFrame(std::chrono::nanoseconds t, uint32_t frames = 1) const;
    UrbOut Control(const UrbIn& urb);
    int VendorOut(uint8_t request, uint16_t value, uint16_t index);
    std::optional<std::vector<uint8_t>> VendorIn(uint8_t request, uint16_t value, uint16_t index,
                                                 uint16_t length);
    std::optional<std::vector<uint8_t>> StandardIn(uint8_t request, uint16_t value,
                                                   uint16_t length) const;
    std::vector<uint8_t> StringDescriptor(uint8_t index) const;
    // Runs the IN side of an URB up to now; true when it has completed.
    bool AdvanceIn(Pending& pending, std::chrono::nanoseconds now);
    // When the IN URB can next make progress (a frame boundary at or after now).
    std::chrono::nanoseconds NextInEvent(const Pending& pending,
                                         std::chrono::nanoseconds now) const;
    std::optional<UrbOut> TakeCompleted(const void* owner, std::chrono::nanoseconds now);
    ChannelState* ChannelOf(uint16_t index);
    bool GoneAfterOut();

    const DeviceConfig config_;
    const Timing timing_;
    usb::Clock& clock_;

    mutable std::mutex mutex_;
    sim::SimChip chip_;
    sim::MpsseEngine engine_;
    std::array<ChannelState, 2> channels_{};
    std::deque<Pending> pending_;  // in submission order
    UsbFault fault_ = UsbFault::None;
    uint32_t outsLeft_ = 0;
    bool present_ = true;
    int releases_ = 0;
    uint64_t seenSendImmediates_ = 0;
    uint64_t inPackets_ = 0;
    mutable int stringRequests_ = 0;
};

}  // namespace vmx::emu
