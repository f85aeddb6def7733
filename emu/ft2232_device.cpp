/*
 * Simulates the USB side of a two-channel FT2232: its descriptors, control requests, bulk
 * transfers and their timing on the clock it is given. Submit queues a request with either a due
 * time or, for bulk IN, a cursor that steps through the frames; Reap hands a finished one back to
 * the owner that submitted it. Bytes sent to channel A run through the engine at submission, and
 * its replies are cut into packets that start with two status bytes. One mutex guards the changing
 * state: helpers such as TakeCompleted, AdvanceIn and Control expect it to be held already.
 */
#include "emu/ft2232_device.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <set>
#include <utility>

#include "usb/device.h"

namespace vmx::emu {
namespace {

using std::chrono::nanoseconds;

// Endpoints: A reads from 0x81 and writes to 0x02, B from 0x83 and to 0x04.
constexpr uint8_t kInA = 0x81;
constexpr uint8_t kOutA = 0x02;
constexpr uint8_t kInB = 0x83;
constexpr uint8_t kOutB = 0x04;

// Setup packet fields.
constexpr uint8_t kDirIn = 0x80;
constexpr uint8_t kTypeMask = 0x60;
constexpr uint8_t kTypeStandard = 0x00;
constexpr uint8_t kTypeVendor = 0x40;
constexpr uint8_t kGetStatus = 0x00;
constexpr uint8_t kGetDescriptor = 0x06;

// The bridge's vendor requests.
constexpr uint8_t kReset = 0x00;  // value 0 reset, 1 purge bytes from the host, 2 to the host
constexpr uint8_t kModemCtrl = 0x01;
constexpr uint8_t kFlowCtrl = 0x02;
constexpr uint8_t kBaudRate = 0x03;
constexpr uint8_t kSetData = 0x04;
constexpr uint8_t kPollModemStatus = 0x05;
constexpr uint8_t kEventChar = 0x06;
constexpr uint8_t kErrorChar = 0x07;
constexpr uint8_t kSetLatency = 0x09;
constexpr uint8_t kGetLatency = 0x0A;
constexpr uint8_t kSetBitMode = 0x0B;
constexpr uint8_t kReadPins = 0x0C;
constexpr uint8_t kReadEeprom = 0x90;
constexpr uint8_t kWriteEeprom = 0x91;
constexpr uint8_t kEraseEeprom = 0x92;

constexpr uint16_t kResetSio = 0;
constexpr uint16_t kPurgeFromHost = 1;
constexpr uint16_t kPurgeToHost = 2;

// Marks a channel that has sent no packet yet. AdvanceIn tests for it before doing arithmetic with
// lastPacket, so the first IN packet goes out without waiting for the latency timer.
constexpr nanoseconds kNever = nanoseconds::min();

// The caller guarantees that at + 1 is inside the vector; for setup packets the 8-byte check in
// Submit does so.
uint16_t Le16(const std::vector<uint8_t>& d, std::size_t at) {
    return static_cast<uint16_t>(d[at] | (d[at + 1] << 8));
}

// Appends byte by byte: GCC's -O3 flow analysis misreads vector::insert of short lists here.
void Put(std::vector<uint8_t>& d, std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) d.push_back(b);
}

void PutLe16(std::vector<uint8_t>& d, uint16_t v) {
    d.push_back(static_cast<uint8_t>(v));
    d.push_back(static_cast<uint8_t>(v >> 8));
}

// Answers false for unknown endpoints as well as for B's. Submit refuses unknown ones first, so
// AdvanceIn may read false as channel B.
bool IsChannelA(uint8_t endpoint) {
    return endpoint == kInA || endpoint == kOutA;
}

}  // namespace

// Frame length, bulk packets per frame, and whether the latency timer runs. High speed moves 13
// packets of 512 bytes in 125 us, which is 6656 bytes; full speed moves 19 of 64 in 1 ms, 1216
// bytes. Status bytes count towards both.
Timing Timing::For(Speed speed) {
    if (speed == Speed::High) return {std::chrono::microseconds(125), 13, true};
    return {std::chrono::milliseconds(1), 19, true};
}

// With a zero frame NextFrame returns its argument, so requests are due at once, and a bulk IN
// ends after one packet even if that holds only status bytes. The packet count must stay above
// zero because Submit divides by it.
Timing Timing::Zero() {
    return {nanoseconds(0), 1, false};
}

Ft2232Device::Ft2232Device(const DeviceConfig& config, usb::Clock& clock)
    : config_(config),
      timing_(config.timing.value_or(Timing::For(config.speed))),
      clock_(clock),
      chip_(clock),
      engine_(chip_) {
    for (ChannelState& c : channels_) c.lastPacket = kNever;
}

Ft2232Device::~Ft2232Device() = default;

// Host drivers tell the chip type from this number: 0x0700 stands for the 2232H, 0x0500 for the
// 2232C/D.
uint16_t Ft2232Device::bcdDevice() const {
    return config_.speed == Speed::High ? 0x0700 : 0x0500;
}

int Ft2232Device::speedMbps() const {
    return config_.speed == Speed::High ? 480 : 12;
}

uint16_t Ft2232Device::packetSize() const {
    return config_.speed == Speed::High ? 512 : 64;
}

// Returns the device descriptor with the whole configuration right behind it, in one run.
// StandardIn cuts this at byte 18, so the first part must keep that length.
std::vector<uint8_t> Ft2232Device::Descriptors() const {
    std::vector<uint8_t> d;
    // Device descriptor.
    Put(d, {18, 0x01});
    PutLe16(d, 0x0200);          // USB 2.0
    Put(d, {0x00, 0x00, 0x00});  // class in the interfaces
    d.push_back(config_.speed == Speed::High ? uint8_t{64} : uint8_t{8});  // EP0 packet size
    PutLe16(d, kVendorId);
    PutLe16(d, kProductId);
    PutLe16(d, bcdDevice());
    // Manufacturer, product and serial number strings (none for a blank serial); 1 config.
    Put(d, {0x01, 0x02, config_.serial.empty() ? uint8_t{0} : uint8_t{0x03}, 0x01});

    // Configuration: two vendor-specific interfaces with one bulk pair each.
    const uint16_t total = 9 + 2 * (9 + 7 + 7);
    Put(d, {9, 0x02});
    // 9 + 2 * 23 = 55 bytes: the configuration header, then per interface 9 bytes and two
    // endpoints of 7. It must match what is appended from here on, as hosts read the block by this
    // length.
    PutLe16(d, total);
    // The current is given in units of 2 mA, so 0x32 (50) means 100 mA.
    Put(d, {0x02, 0x01, 0x00, 0x80, 0x32});  // 2 interfaces, value 1, 100 mA
    const uint16_t maxPacket = packetSize();
    const uint8_t endpoints[2][2] = {{kInA, kOutA}, {kInB, kOutB}};
    for (uint8_t i = 0; i < 2; ++i) {
        // Interface i, alternate setting 0, two endpoints, vendor-specific class. The last byte
        // points to string 2, so both interfaces carry the product name.
        Put(d, {9, 0x04, i, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 0x02});
        for (uint8_t ep : endpoints[i]) {
            Put(d, {7, 0x05, ep, 0x02});  // bulk
            PutLe16(d, maxPacket);
            d.push_back(0x00);
        }
    }
    return d;
}

// The count means something different per fault: for UnplugAfter it is the number of OUT transfers
// that still succeed, for CutOut the number of bytes that still reach the engine. Unplugged acts
// right here, and injecting another fault later does not bring the part back; Replug does.
void Ft2232Device::InjectFault(UsbFault fault, uint32_t count) {
    std::lock_guard lock(mutex_);
    fault_ = fault;
    if (fault == UsbFault::Unplugged) present_ = false;
    outsLeft_ = count;
}

void Ft2232Device::Replug() {
    std::lock_guard lock(mutex_);
    if (present_) return;
    present_ = true;
    // Only the unplug faults end here. Another one, such as StalledEndpoint, stays in force on the
    // replugged part.
    if (fault_ == UsbFault::Unplugged || fault_ == UsbFault::UnplugAfter) fault_ = UsbFault::None;
    outsLeft_ = 0;
    pending_.clear();
    // Drops the claims and latency settings of the old handles. The reset also overwrites
    // lastPacket, so the kNever mark has to be set again.
    channels_ = {};
    for (ChannelState& c : channels_) c.lastPacket = kNever;
    engine_.SetBitMode(0, usb::kBitModeReset);
    engine_.ResetDevice();
    engine_.PurgeRx();
    engine_.PurgeTx();
    // The engine's count is not assumed to restart. Taking its present value as seen keeps an old
    // send-immediate from flushing the first read after the replug.
    seenSendImmediates_ = engine_.sendImmediateCount();
}

const std::string& Ft2232Device::serial() const {
    return config_.serial;
}

const std::string& Ft2232Device::product() const {
    return config_.product;
}

const std::string& Ft2232Device::manufacturer() const {
    return config_.manufacturer;
}

bool Ft2232Device::present() const {
    std::lock_guard lock(mutex_);
    return present_;
}

// Returns 0 or a negated errno. Claiming again with the same owner succeeds; a different owner
// gets -EBUSY until the first one releases or is forgotten.
int Ft2232Device::Claim(uint32_t interface, const void* owner) {
    std::lock_guard lock(mutex_);
    if (!present_) return -ENODEV;
    if (interface >= channels_.size()) return -ENOENT;
    ChannelState& c = channels_[interface];
    if (c.owner != nullptr && c.owner != owner) return -EBUSY;
    c.owner = owner;
    return 0;
}

// Counts each call, including those that fail, so releaseCount tells how often a release was
// tried.
int Ft2232Device::Release(uint32_t interface, const void* owner) {
    std::lock_guard lock(mutex_);
    ++releases_;
    if (!present_) return -ENODEV;
    if (interface >= channels_.size() || channels_[interface].owner != owner) return -EINVAL;
    channels_[interface].owner = nullptr;
    return 0;
}

// Gives a frame boundary strictly after t, because the division rounds down. With 125 us frames
// and frames = 1, both 250 us and 300 us give 375 us; with frames = 2 they give 500 us.
nanoseconds Ft2232Device::NextFrame(nanoseconds t, uint32_t frames) const {
    if (timing_.frame.count() == 0) return t;
    return (t / timing_.frame + frames) * timing_.frame;
}

// Called once per bulk OUT on either channel, with the mutex held. With a count of 2, two
// transfers pass and the third makes the part vanish.
bool Ft2232Device::GoneAfterOut() {
    if (fault_ != UsbFault::UnplugAfter) return false;
    if (outsLeft_ > 0) {
        --outsLeft_;
        return false;
    }
    present_ = false;
    return true;
}

// Returns a negated errno when the request is refused, and 0 once it is queued; a failure after
// that arrives as the status of the reaped result. A control request takes effect here, only its
// answer is held back to the next frame.
int Ft2232Device::Submit(const UrbIn& urb, const void* owner) {
    std::lock_guard lock(mutex_);
    if (!present_) return -ENODEV;
    const nanoseconds now = clock_.Now();
    Pending p;
    p.urb = urb;
    p.owner = owner;
    p.result.id = urb.id;

    if (urb.type == USBDEVFS_URB_TYPE_CONTROL) {
        // The length includes the 8 setup bytes. Control reads all eight and subtracts 8 from the
        // unsigned length, which would wrap around for a smaller one.
        if (urb.data.size() < 8 || urb.length < 8) return -EINVAL;
        p.result = Control(urb);
        p.result.id = urb.id;
        p.due = NextFrame(now);
    } else if (urb.type == USBDEVFS_URB_TYPE_BULK) {
        const uint8_t ep = urb.endpoint;
        if (ep != kInA && ep != kOutA && ep != kInB && ep != kOutB) return -ENOENT;
        // The nonzero status also steers the later steps: Reap and TakeCompleted then go by the
        // due time, and a stalled IN never reaches AdvanceIn.
        if (fault_ == UsbFault::StalledEndpoint && IsChannelA(ep)) {
            p.result.status = -EPIPE;
            p.due = NextFrame(now);
        } else if ((ep & kDirIn) == 0) {
            // Comes before the write, so no byte of the transfer that finds the part gone reaches
            // the engine.
            if (GoneAfterOut()) return -ENODEV;
            // Strikes once. With a count of 100 and a transfer of 512 bytes, the engine runs the
            // first 100 and the transfer ends with -EPROTO.
            if (ep == kOutA && fault_ == UsbFault::CutOut) {
                fault_ = UsbFault::None;
                const std::size_t reached = std::min<std::size_t>(outsLeft_, urb.data.size());
                engine_.Write(std::span<const uint8_t>(urb.data.data(), reached));
                p.result.status = -EPROTO;
                p.due = NextFrame(now);
                pending_.push_back(std::move(p));
                return 0;
            }
            if (ep == kOutA) {
                engine_.Write(urb.data);
                // A reader waiting for the latency timer looks again at the next frame.
                for (Pending& in : pending_) {
                    if (in.urb.endpoint == kInA) in.cursor = std::min(in.cursor, NextFrame(now));
                }
            }  // channel B's UART bytes go nowhere
            p.result.actualLength = static_cast<uint32_t>(urb.data.size());
            // An empty transfer still costs one packet, hence the minimum of 1.
            const uint32_t packets =
                std::max<uint32_t>(1, (urb.length + packetSize() - 1) / packetSize());
            // Rounds up to whole frames. At high speed 65536 bytes are 128 packets, at 13 per
            // frame 10 frames, so the transfer is due at the tenth boundary from now.
            p.due =
                NextFrame(now, (packets + timing_.packetsPerFrame - 1) / timing_.packetsPerFrame);
        } else {
            // A bulk IN has no due time yet, as that depends on the data. The cursor is the next
            // frame AdvanceIn has to play through.
            p.cursor = NextFrame(now);
        }
    } else {
        return -EINVAL;
    }
    pending_.push_back(std::move(p));
    return 0;
}

// Only marks the request. It still has to be reaped, and comes back with -ENOENT; a second discard
// of it gets -EINVAL.
int Ft2232Device::Discard(uint64_t id, const void* owner) {
    std::lock_guard lock(mutex_);
    for (Pending& p : pending_) {
        if (p.urb.id == id && p.owner == owner && !p.discarded) {
            p.discarded = true;
            return 0;
        }
    }
    return -EINVAL;
}

// Removes the owner's requests without completing them and frees its interfaces, whether or not
// the part is present. Owners are compared by address alone, so this must happen before an address
// can serve a new handle.
void Ft2232Device::Forget(const void* owner) {
    std::lock_guard lock(mutex_);
    std::erase_if(pending_, [owner](const Pending& p) { return p.owner == owner; });
    for (ChannelState& c : channels_) {
        if (c.owner == owner) c.owner = nullptr;
    }
}

// Sleeps through one wait at most, so an empty result means either that nothing is queued or that
// nothing has finished yet; the caller has to ask again.
std::optional<UrbOut> Ft2232Device::Reap(const void* owner, nanoseconds hold) {
    std::unique_lock lock(mutex_);
    if (auto done = TakeCompleted(owner, clock_.Now())) return done;

    // Nothing yet: wait for the earliest event of this handle's URBs, at most `hold`.
    const nanoseconds now = clock_.Now();
    std::optional<nanoseconds> next;
    std::set<uint8_t> heads;
    for (const Pending& p : pending_) {
        if (p.owner != owner) continue;
        nanoseconds at = p.due;
        if (p.urb.type == USBDEVFS_URB_TYPE_BULK && (p.urb.endpoint & kDirIn) != 0 &&
            p.result.status == 0) {
            if (!heads.insert(p.urb.endpoint).second) continue;  // waits for the one before
            at = p.cursor;
        }
        if (!next || at < *next) next = at;
    }
    if (!next) return std::nullopt;
    const nanoseconds wait = std::min(*next - now, hold);
    // Other threads can submit, discard or unplug during the sleep. The queue may have changed
    // afterwards, so it is searched afresh instead of going back to the request found above.
    lock.unlock();
    clock_.SleepFor(wait);
    lock.lock();
    return TakeCompleted(owner, clock_.Now());
}

// Scans in submission order and removes the first finished request of this owner. A discarded
// request reports -ENOENT even when the part is gone too.
std::optional<UrbOut> Ft2232Device::TakeCompleted(const void* owner, nanoseconds now) {
    std::set<uint8_t> heads;
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        Pending& p = *it;
        if (p.owner != owner) continue;
        bool done = false;
        if (p.discarded) {
            p.result.status = -ENOENT;
            done = true;
        } else if (!present_) {
            // Without the part nothing waits for its due time, and IN data gathered so far is
            // thrown away.
            p.result.status = -ENODEV;
            p.result.actualLength = 0;
            p.result.data.clear();
            done = true;
        } else if (p.urb.type == USBDEVFS_URB_TYPE_BULK && (p.urb.endpoint & kDirIn) != 0 &&
                   p.result.status == 0) {
            // Only the oldest live IN request per endpoint may draw bytes from the engine;
            // otherwise a later one could take data that belongs in front of it.
            if (!heads.insert(p.urb.endpoint).second) continue;
            done = AdvanceIn(p, now);
        } else {
            done = p.due <= now;
        }
        if (done) {
            UrbOut out = std::move(p.result);
            pending_.erase(it);
            return out;
        }
    }
    return std::nullopt;
}

// Plays the frames from the cursor up to now and returns true once the request is complete. Data
// gathered in one call stays in p.result for the next. Channel B, and A under StatusOnly, yield
// packets with the status bytes alone.
bool Ft2232Device::AdvanceIn(Pending& p, nanoseconds now) {
    ChannelState& channel = channels_[IsChannelA(p.urb.endpoint) ? 0 : 1];
    const bool engineSide = IsChannelA(p.urb.endpoint) && fault_ != UsbFault::StatusOnly;
    // 510 bytes at high speed, 62 at full speed: the status bytes take the first two of each
    // packet.
    const std::size_t payload = packetSize() - 2u;
    std::vector<uint8_t>& data = p.result.data;
    const auto latency = std::chrono::milliseconds(channel.latencyMs);

    while (p.cursor <= now) {
        const nanoseconds t = p.cursor;
        for (uint32_t k = 0; k < timing_.packetsPerFrame; ++k) {
            // A packet needs room for at least its status bytes. A request for 0 or 1 byte
            // therefore completes empty.
            const std::size_t room = p.urb.length > data.size() ? p.urb.length - data.size() : 0;
            if (room < 2) {
                p.complete = true;
                break;
            }
            const std::size_t waiting = engineSide ? engine_.pending() : 0;
            const bool flush = engineSide && engine_.sendImmediateCount() != seenSendImmediates_;
            const bool expired = !timing_.latencyTimer || channel.lastPacket == kNever ||
                                 t >= channel.lastPacket + latency;
            const bool full = waiting >= payload && room >= packetSize();
            if (!full && !flush && !expired) break;  // nothing goes out in this frame
            // With 1000 bytes waiting at high speed and a 1024-byte request, the first packet
            // takes 510. The other 490 do not fill a packet and go out on a send-immediate or when
            // the latency timer runs out; that short packet ends the transfer at 512 + 492 = 1004
            // bytes.
            const std::size_t count = std::min({waiting, payload, room - 2});
            data.insert(data.end(), kModemStatus.begin(), kModemStatus.end());
            const std::size_t at = data.size();
            data.resize(at + count);
            if (count > 0) engine_.Read(std::span<uint8_t>(data.data() + at, count));
            channel.lastPacket = t;
            if (IsChannelA(p.urb.endpoint)) ++inPackets_;
            // A short packet ends the transfer, and so does a full buffer. Send-immediate
            // flushes all that came before it, so it holds until a short packet has gone.
            if (count + 2 < packetSize() || data.size() >= p.urb.length) {
                if (engineSide && count + 2 < packetSize()) {
                    seenSendImmediates_ = engine_.sendImmediateCount();
                }
                p.complete = true;
                break;
            }
        }
        // A zero frame must end here: the cursor could not move forward and the loop would never
        // finish.
        if (p.complete || timing_.frame.count() == 0) {
            p.result.actualLength = static_cast<uint32_t>(data.size());
            return true;
        }
        // Skip the frames in which nothing can happen: with the payload not full and no
        // send-immediate, the next packet goes out when the latency timer runs out.
        nanoseconds next = t + timing_.frame;
        if (timing_.latencyTimer && channel.lastPacket != kNever) {
            // NextFrame is strictly later than its argument, so 1 ns is taken off to let a
            // boundary exactly at the expiry count. With 1 ms frames, a last packet at 5 ms and 16
            // ms latency, the next look is at 21 ms and not 22.
            const std::size_t waiting = engineSide ? engine_.pending() : 0;
            if (waiting < payload)
                next = std::max(next, NextFrame(channel.lastPacket + latency - nanoseconds(1)));
        }
        // May lie many frames ahead. Submit pulls it back when new bytes go to the engine, since
        // these can produce a reply or a send-immediate before then.
        p.cursor = next;
    }
    return false;
}

// Relies on the length check in Submit and on the mutex being held. The data stage of an OUT
// request is not looked at, only its setup fields.
UrbOut Ft2232Device::Control(const UrbIn& urb) {
    UrbOut out;
    out.control = true;
    const uint8_t requestType = urb.data[0];
    const uint8_t request = urb.data[1];
    const uint16_t value = Le16(urb.data, 2);
    const uint16_t index = Le16(urb.data, 4);
    const uint16_t length = Le16(urb.data, 6);
    const bool in = (requestType & kDirIn) != 0;
    const uint8_t type = requestType & kTypeMask;

    if (in) {
        std::optional<std::vector<uint8_t>> answer;
        if (type == kTypeStandard) answer = StandardIn(request, value, length);
        if (type == kTypeVendor) answer = VendorIn(request, value, index, length);
        if (!answer) {
            // usbfs reports a stalled control request as -EPIPE, which is how the part turns down
            // requests it does not know.
            out.status = -EPIPE;
            return out;
        }
        // The host may ask for less than there is: a 9-byte read of the configuration gets the
        // first 9 of its 55 bytes, enough to learn the total length.
        const std::size_t room = std::min<std::size_t>(length, urb.length - 8u);
        if (answer->size() > room) answer->resize(room);
        out.data = std::move(*answer);
        out.actualLength = static_cast<uint32_t>(out.data.size());
        return out;
    }
    // Standard OUT requests are all refused here; only vendor ones are carried out.
    const int status = type == kTypeVendor ? VendorOut(request, value, index) : -EPIPE;
    out.status = status;
    out.actualLength = status == 0 ? length : 0;
    return out;
}

// The low byte alone picks the channel, because the 2232H baud rate request carries divisor bits
// in the high one. The pointer leads into channels_, so it may be used only under the mutex.
Ft2232Device::ChannelState* Ft2232Device::ChannelOf(uint16_t index) {
    // Interface numbers as the requests give them: 1 for A, 2 for B; some requests of the
    // 2232C/D (the baud rate) come with 0 for A.
    switch (index & 0xFF) {
        case 0:
        case 1:
            return &channels_[0];
        case 2:
            return &channels_[1];
        default:
            return nullptr;
    }
}

// Requests for channel B are checked like those for A, but only the latency setting has an effect
// there, as the engine belongs to A.
int Ft2232Device::VendorOut(uint8_t request, uint16_t value, uint16_t index) {
    ChannelState* channel = ChannelOf(index);
    if (channel == nullptr) return -EPIPE;
    const bool a = channel == &channels_[0];
    switch (request) {
        case kReset:
            if (value == kResetSio) {
                if (a) {
                    engine_.ResetDevice();
                    engine_.PurgeRx();
                }
            } else if (value == kPurgeFromHost) {
                // The engine names its directions from the host's side: Tx is what the host sent,
                // Rx what it has yet to read.
                if (a) engine_.PurgeTx();
            } else if (value == kPurgeToHost) {
                if (a) engine_.PurgeRx();
            } else {
                return -EPIPE;
            }
            return 0;
        case kBaudRate:  // the engine's clock does not depend on it
        case kModemCtrl:
        case kFlowCtrl:
        case kSetData:
        case kEventChar:
        case kErrorChar:
        // EEPROM writes and erases are accepted and dropped; reads go on returning blank words.
        case kWriteEeprom:
        case kEraseEeprom:
            return 0;
        case kSetLatency:
            channel->latencyMs = static_cast<uint8_t>(value & 0xFF);
            return 0;
        // The low byte is the pin direction mask and the high byte the mode: 0x020B sets mask 0x0B
        // and mode 0x02.
        case kSetBitMode:
            if (a)
                engine_.SetBitMode(static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8));
            return 0;
        default:
            return -EPIPE;
    }
}

std::optional<std::vector<uint8_t>> Ft2232Device::VendorIn(uint8_t request, uint16_t value,
                                                           uint16_t index, uint16_t length) {
    static_cast<void>(value);
    static_cast<void>(length);
    ChannelState* channel = ChannelOf(index);
    // An EEPROM read uses the index as a word address, not a channel, so word 5 must not be
    // refused. No other request gets past this line with a null channel.
    if (channel == nullptr && request != kReadEeprom) return std::nullopt;
    switch (request) {
        case kPollModemStatus:
            return std::vector<uint8_t>(kModemStatus.begin(), kModemStatus.end());
        case kGetLatency:
            return std::vector<uint8_t>{channel->latencyMs};
        case kReadPins:
            return std::vector<uint8_t>{channel == &channels_[0] ? engine_.lowValue()
                                                                 : uint8_t{0xFF}};
        case kReadEeprom:
            return std::vector<uint8_t>{0xFF, 0xFF};  // a blank EEPROM word
        default:
            return std::nullopt;
    }
}

std::optional<std::vector<uint8_t>> Ft2232Device::StandardIn(uint8_t request, uint16_t value,
                                                             uint16_t length) const {
    static_cast<void>(length);
    if (request == kGetStatus) return std::vector<uint8_t>{0x00, 0x00};
    if (request != kGetDescriptor) return std::nullopt;
    const std::vector<uint8_t> all = Descriptors();
    switch (value >> 8) {
        case 0x01:
            return std::vector<uint8_t>(all.begin(), all.begin() + 18);
        case 0x02:
            // The configuration index in the low byte is ignored, as there is just one
            // configuration.
            return std::vector<uint8_t>(all.begin() + 18, all.end());
        case 0x03:
            // Counts reads of the language list (index 0) and of unknown strings too.
            ++stringRequests_;
            return StringDescriptor(static_cast<uint8_t>(value));
        default:
            return std::nullopt;
    }
}

// An unknown index gets an empty string, just the two header bytes, instead of a stall.
std::vector<uint8_t> Ft2232Device::StringDescriptor(uint8_t index) const {
    std::vector<uint8_t> d;
    if (index == 0) return {4, 0x03, 0x09, 0x04};  // English (US)
    const std::string* text = nullptr;
    if (index == 1) text = &config_.manufacturer;
    if (index == 2) text = &config_.product;
    if (index == 3) text = &config_.serial;
    if (text == nullptr) return {2, 0x03};
    // The length must fit in one byte: 126 characters give 2 + 252 = 254, while 127 would give 256
    // and wrap to 0. Longer texts are cut.
    const std::size_t chars = std::min<std::size_t>(text->size(), 126);
    d.push_back(static_cast<uint8_t>(2 + 2 * chars));
    d.push_back(0x03);
    // Each byte becomes one UTF-16 unit. The cast to unsigned prevents sign extension, so 0xE9
    // becomes 0x00E9 and not 0xFFE9.
    for (std::size_t i = 0; i < chars; ++i) PutLe16(d, static_cast<uint8_t>((*text)[i]));
    return d;
}

// A claim outlives an unplug: it stays until Forget or Replug, since Release fails while the part
// is away.
bool Ft2232Device::claimed(uint32_t interface) const {
    std::lock_guard lock(mutex_);
    return interface < channels_.size() && channels_[interface].owner != nullptr;
}
int Ft2232Device::releaseCount() const {
    std::lock_guard lock(mutex_);
    return releases_;
}
// Gives 0 for an interface that does not exist, which a latency set to 0 also gives.
uint8_t Ft2232Device::latencyTimer(uint32_t interface) const {
    std::lock_guard lock(mutex_);
    return interface < channels_.size() ? channels_[interface].latencyMs : 0;
}
void Ft2232Device::ObserveSpi(sim::SpiTarget* observer) {
    std::lock_guard lock(mutex_);
    engine_.Observe(observer);
}

// Counts channel A's packets only, including those with nothing but status bytes. Replug does not
// reset it.
uint64_t Ft2232Device::bulkInPackets() const {
    std::lock_guard lock(mutex_);
    return inPackets_;
}
int Ft2232Device::stringRequests() const {
    std::lock_guard lock(mutex_);
    return stringRequests_;
}

}  // namespace vmx::emu
