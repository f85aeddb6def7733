#include "usb/ftdi_library.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftdi.h>
#include <libusb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "usb/read_loop.h"

namespace vmx::usb {
namespace {

constexpr std::size_t kStringRoom = 128;  // USB string descriptors hold at most 126 characters
constexpr int kMaxPortDepth = 7;          // USB allows seven tiers below the root hub

struct ContextDeleter {
    void operator()(ftdi_context* context) const { ftdi_free(context); }
};
using ContextPtr = std::unique_ptr<ftdi_context, ContextDeleter>;

struct ListDeleter {
    void operator()(ftdi_device_list* list) const { ftdi_list_free(&list); }
};
using ListPtr = std::unique_ptr<ftdi_device_list, ListDeleter>;

bool FitsInInt(uint64_t value) {
    return value <= static_cast<uint64_t>(INT_MAX);
}

std::string DevNode(uint8_t bus, uint8_t address) {
    char node[32];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", unsigned{bus}, unsigned{address});
    return node;
}

// A sysfs attribute's first line, empty when there is none (a part without a serial number
// has no serial attribute).
std::string ReadAttribute(const std::string& file) {
    std::ifstream in(file);
    std::string line;
    if (in) std::getline(in, line);
    return line;
}

// What became of a call that failed, told in one place. libftdi 1.5 does not say "the device
// is gone": ftdi_read_data hands libusb's code up (LIBUSB_ERROR_NO_DEVICE among them), but
// ftdi_write_data, ftdi_tciflush/ftdi_tcoflush, ftdi_set_bitmode and ftdi_usb_reset fold
// every libusb failure into their own -1 or -2, which overlap libusb's codes, and a read fails
// on a mere time-out too (LIBUSB_ERROR_TIMEOUT). So a failure is put to the
// device instead: asking which kernel driver holds the interface is an ioctl on the open
// handle that changes nothing and fails with LIBUSB_ERROR_NO_DEVICE once the kernel has let
// go of the device; should that ask fail otherwise, the device node, which leaves /dev with
// the device, decides. A part that still answers failed this one call: an I/O error.
Status FailureStatus(ftdi_context* context, const std::string& devNode) {
    if (context->usb_dev == nullptr) return Status::IoError;
    const int driver = libusb_kernel_driver_active(context->usb_dev, context->interface);
    if (driver == LIBUSB_ERROR_NO_DEVICE) return Status::DeviceGone;
    if (driver >= 0) return Status::IoError;
    struct stat node {};
    if (stat(devNode.c_str(), &node) != 0 && errno == ENOENT) return Status::DeviceGone;
    return Status::IoError;
}

// The parts of a libftdi list in port order (bus, then the ports from the root hub down), so
// that a listing and the first part an Open takes do not depend on libusb's discovery order.
std::vector<libusb_device*> InPortOrder(ftdi_device_list* list) {
    struct Entry {
        // The bus, then the ports; ports count from 1, so the zeros after a shorter path sort
        // it before the longer paths it begins.
        std::array<uint8_t, 1 + kMaxPortDepth> key{};
        libusb_device* device = nullptr;
    };
    std::vector<Entry> entries;
    for (ftdi_device_list* part = list; part != nullptr; part = part->next) {
        Entry entry;
        entry.device = part->dev;
        entry.key[0] = libusb_get_bus_number(part->dev);
        if (libusb_get_port_numbers(part->dev, entry.key.data() + 1, kMaxPortDepth) < 0) {
            std::fill(entry.key.begin() + 1, entry.key.end(), uint8_t{0});
        }
        entries.push_back(entry);
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.key < b.key; });
    std::vector<libusb_device*> devices;
    for (const Entry& entry : entries) devices.push_back(entry.device);
    return devices;
}

// The indices of a part's string descriptors (0: the part has no such string). Where they are
// not known they are all 1, so that a string sysfs lacks is asked of the part.
struct StringIndices {
    uint8_t manufacturer = 1;
    uint8_t product = 1;
    uint8_t serial = 1;
};

struct StringField {
    const char* attribute;  // its sysfs attribute
    uint8_t index;
    std::string* value;
};

std::array<StringField, 3> StringFields(const StringIndices& indices, BridgeInfo& info) {
    return {{{"manufacturer", indices.manufacturer, &info.manufacturer},
             {"product", indices.product, &info.description},
             {"serial", indices.serial, &info.serial}}};
}

// The kernel read the strings at enumeration and sysfs offers them to anyone: reading them
// there costs no USB traffic, where asking the part costs two control transfers a string (the
// language list, then the string), a frame each. True when a string the part has is not there
// (an older kernel, a part that answered late), to be asked of the part.
bool ReadSysfsStrings(const std::string& dir, const StringIndices& indices, BridgeInfo& info) {
    bool missing = false;
    for (const StringField& field : StringFields(indices, info)) {
        *field.value = ReadAttribute(dir + "/" + field.attribute);
        missing = missing || (field.value->empty() && field.index != 0);
    }
    return missing;
}

// Asks the part for the strings it has that are still empty. ftdi_usb_get_strings opens the
// node with libusb_open only, reads the strings asked for (it skips a null buffer) and closes
// it again: no interface is claimed and no kernel driver detached. It fails when the node
// cannot be opened, or at the first string the part does not give, leaving that one and the
// ones after it empty.
void ReadDescriptorStrings(ftdi_context* context, libusb_device* device,
                           const StringIndices& indices, BridgeInfo& info) {
    const std::array<StringField, 3> fields = StringFields(indices, info);
    std::array<std::array<char, kStringRoom>, 3> read{};
    auto wanted = [&](std::size_t k) {
        return fields[k].value->empty() && fields[k].index != 0 ? read[k].data() : nullptr;
    };
    ftdi_usb_get_strings(context, device, wanted(0), kStringRoom, wanted(1), kStringRoom, wanted(2),
                         kStringRoom);
    for (std::size_t k = 0; k < fields.size(); ++k) {
        if (fields[k].value->empty()) *fields[k].value = read[k].data();
    }
}

// libusb keeps the device descriptor from its enumeration: no transfer.
StringIndices IndicesOf(libusb_device* device) {
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(device, &descriptor) != 0) return {};
    return {descriptor.iManufacturer, descriptor.iProduct, descriptor.iSerialNumber};
}

std::string PathOf(libusb_device* device) {
    std::array<uint8_t, kMaxPortDepth> ports{};
    const int depth = libusb_get_port_numbers(device, ports.data(), kMaxPortDepth);
    return PortPath(libusb_get_bus_number(device),
                    std::span<const uint8_t>(ports).first(
                        static_cast<std::size_t>(std::clamp(depth, 0, kMaxPortDepth))));
}

// One part as libusb lists it. `withAccess` also tries its node and sysfs.
BridgeInfo Describe(ftdi_context* context, libusb_device* device, const std::string& sysfsRoot,
                    bool withAccess) {
    BridgeInfo info;
    info.vendorId = kBridgeVendorId;
    info.productId = kBridgeProductId;
    info.path = PathOf(device);
    const StringIndices indices = IndicesOf(device);
    if (ReadSysfsStrings(sysfsRoot + "/" + info.path, indices, info)) {
        ReadDescriptorStrings(context, device, indices, info);
    }
    if (withAccess) {
        info.access =
            ProbeAccess(DevNode(libusb_get_bus_number(device), libusb_get_device_address(device)),
                        sysfsRoot + "/" + info.path + ":1.0");
    }
    return info;
}

// A part as sysfs lists it, with what it takes to sort it and to look at it further.
struct SysfsPart {
    std::array<uint8_t, 1 + kMaxPortDepth> key{};  // as in InPortOrder
    BridgeInfo info;
    StringIndices indices;
    std::string devNode;
    bool missing = false;  // a string sysfs lacks, to be asked of the part
};

// A whole number of `base` that fits in `T`, and nothing else.
template <class T>
std::optional<T> ParseWhole(std::string_view text, int base) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
        value > std::numeric_limits<T>::max()) {
        return std::nullopt;
    }
    return static_cast<T>(value);
}

// The sort key of a device's sysfs name, "BUS-PORT[.PORT]..."; nothing for any other entry (a
// root hub's "usb1", an interface's "1-2:1.0").
std::optional<std::array<uint8_t, 1 + kMaxPortDepth>> PortKey(std::string_view name) {
    std::array<uint8_t, 1 + kMaxPortDepth> key{};
    const std::size_t dash = name.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto bus = ParseWhole<uint8_t>(name.substr(0, dash), 10);
    if (!bus) return std::nullopt;
    key[0] = *bus;
    std::string_view rest = name.substr(dash + 1);
    for (std::size_t depth = 1;; ++depth) {
        const std::size_t dot = rest.find('.');
        const auto port = ParseWhole<uint8_t>(rest.substr(0, dot), 10);
        if (!port || *port == 0 || depth > kMaxPortDepth) return std::nullopt;
        key[depth] = *port;
        if (dot == std::string_view::npos) return key;
        rest = rest.substr(dot + 1);
    }
}

// The string indices from the device descriptor at the head of the sysfs "descriptors"
// attribute, where it can be read.
StringIndices SysfsIndices(const std::string& dir) {
    std::ifstream in(dir + "/descriptors", std::ios::binary);
    std::array<char, 18> descriptor{};
    if (!in.read(descriptor.data(), descriptor.size()) || descriptor[1] != 0x01) return {};
    return {static_cast<uint8_t>(descriptor[14]), static_cast<uint8_t>(descriptor[15]),
            static_cast<uint8_t>(descriptor[16])};
}

// The parts with the bridge's ids, from sysfs alone, in port order. False when `root` cannot be
// read (no sysfs): libusb lists the bus then. A part that leaves while it is read is left out.
bool ScanSysfs(const std::string& root, std::vector<SysfsPart>& parts) {
    DIR* dir = opendir(root.c_str());
    if (dir == nullptr) return false;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        const auto key = PortKey(name);
        if (!key) continue;
        const std::string device = root + "/" + name;
        const auto vendor = ParseWhole<uint16_t>(ReadAttribute(device + "/idVendor"), 16);
        const auto product = ParseWhole<uint16_t>(ReadAttribute(device + "/idProduct"), 16);
        if (vendor != kBridgeVendorId || product != kBridgeProductId) continue;
        const auto bus = ParseWhole<uint8_t>(ReadAttribute(device + "/busnum"), 10);
        const auto address = ParseWhole<uint8_t>(ReadAttribute(device + "/devnum"), 10);
        if (!bus || !address) continue;
        SysfsPart part;
        part.key = *key;
        part.info.vendorId = *vendor;
        part.info.productId = *product;
        part.info.path = name;
        part.indices = SysfsIndices(device);
        part.missing = ReadSysfsStrings(device, part.indices, part.info);
        part.devNode = DevNode(*bus, *address);
        parts.push_back(std::move(part));
    }
    closedir(dir);
    std::sort(parts.begin(), parts.end(),
              [](const SysfsPart& a, const SysfsPart& b) { return a.key < b.key; });
    return true;
}

// One open channel. Owns the libftdi context; closing frees it, after which every call
// reports InvalidHandle.
class FtdiChannel final : public Channel {
  public:
    FtdiChannel(ContextPtr context, Clock& clock, std::string devNode)
        : context_(std::move(context)),
          clock_(clock),
          devNode_(std::move(devNode)),
          readTimeout_(std::chrono::milliseconds(context_->usb_read_timeout)) {}
    ~FtdiChannel() override { Close(); }
    FtdiChannel(const FtdiChannel&) = delete;
    FtdiChannel& operator=(const FtdiChannel&) = delete;

    Status Reset() override {
        if (!context_) return Status::InvalidHandle;
        return Result(ftdi_usb_reset(context_.get()));
    }

    Status Purge(uint32_t mask) override {
        if (!context_) return Status::InvalidHandle;
        if ((mask & ~(kPurgeRx | kPurgeTx)) != 0) return Status::InvalidParameter;
        // The tc*flush calls clear the buffer they name; the older purge calls do not.
        if ((mask & kPurgeRx) != 0 && ftdi_tciflush(context_.get()) < 0) return Failed();
        if ((mask & kPurgeTx) != 0 && ftdi_tcoflush(context_.get()) < 0) return Failed();
        return Status::Ok;
    }

    Status SetBitMode(uint8_t lineMask, uint8_t mode) override {
        if (!context_) return Status::InvalidHandle;
        return Result(ftdi_set_bitmode(context_.get(), lineMask, mode));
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
        if (result < 0) return Failed();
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
            },
            kIdleReadPause);
        context->usb_read_timeout = configured;
        received = static_cast<uint32_t>(outcome.received);
        return outcome.end == ReadEnd::Failed ? Failed() : Status::Ok;
    }

    Status Close() override {
        if (!context_) return Status::InvalidHandle;
        // libftdi releases the interface and closes the handle even when the part has gone;
        // what it passes up then is the failed release.
        const int result = ftdi_usb_close(context_.get());
        const Status status = result < 0 && !NodeExists()
                                  ? Status::DeviceGone
                                  : (result < 0 ? Status::IoError : Status::Ok);
        context_.reset();
        return status;
    }

  private:
    Status Failed() { return FailureStatus(context_.get(), devNode_); }
    Status Result(int result) { return result < 0 ? Failed() : Status::Ok; }
    bool NodeExists() const {
        struct stat node {};
        return stat(devNode_.c_str(), &node) == 0 || errno != ENOENT;
    }

    ContextPtr context_;
    Clock& clock_;
    std::string devNode_;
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

std::string PortPath(uint8_t bus, std::span<const uint8_t> ports) {
    std::string path = std::to_string(bus);
    for (std::size_t i = 0; i < ports.size(); ++i) {
        path += i == 0 ? '-' : '.';
        path += std::to_string(ports[i]);
    }
    return path;
}

BridgeAccess ProbeAccess(const std::string& devNode, const std::string& interfaceDir) {
    const int fd = open(devNode.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && (errno == EACCES || errno == EPERM)) return BridgeAccess::NoPermission;
    if (fd >= 0) close(fd);
    // A program that claimed the interface through libusb has it bound to usbfs.
    std::array<char, 256> target{};
    const ssize_t length =
        readlink((interfaceDir + "/driver").c_str(), target.data(), target.size() - 1);
    if (length > 0) {
        const std::string link(target.data(), static_cast<std::size_t>(length));
        const std::size_t slash = link.rfind('/');
        if (link.substr(slash == std::string::npos ? 0 : slash + 1) == "usbfs") {
            return BridgeAccess::Busy;
        }
    }
    return BridgeAccess::Ok;
}

FtdiLibrary::FtdiLibrary() : clock_(DefaultClock()) {}

FtdiLibrary::FtdiLibrary(Clock& clock) : clock_(clock) {}

FtdiLibrary::FtdiLibrary(Clock& clock, std::string sysfsDevices)
    : clock_(clock), sysfsRoot_(std::move(sysfsDevices)) {}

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

    ftdi_device_list* found = nullptr;
    if (ftdi_usb_find_all(context.get(), &found, kBridgeVendorId, kBridgeProductId) < 0) {
        return Status::DeviceNotOpened;
    }
    const ListPtr parts(found);
    libusb_device* chosen = nullptr;
    for (libusb_device* part : InPortOrder(parts.get())) {
        const BridgeInfo info = Describe(context.get(), part, sysfsRoot_, false);
        if (info.description == parsed->productString && match_.Matches(info)) {
            chosen = part;
            break;
        }
    }
    if (chosen == nullptr) return Status::DeviceNotFound;

    // The handle keeps its own reference to the device once the list is freed.
    if (ftdi_usb_open_dev(context.get(), chosen) < 0) return Status::DeviceNotOpened;
    if (ftdi_set_latency_timer(context.get(), kLatencyTimerMs) < 0) {
        ftdi_usb_close(context.get());
        return Status::DeviceNotOpened;
    }
    std::string node = DevNode(libusb_get_bus_number(chosen), libusb_get_device_address(chosen));
    channel = std::make_unique<FtdiChannel>(std::move(context), clock_, std::move(node));
    return Status::Ok;
}

Status FtdiLibrary::List(std::vector<BridgeInfo>& found) {
    found.clear();
    std::vector<SysfsPart> parts;
    if (!ScanSysfs(sysfsRoot_, parts)) return ListThroughLibusb(found);
    // Only a part with a string that sysfs lacks costs a libusb enumeration and transfers.
    if (std::any_of(parts.begin(), parts.end(), [](const SysfsPart& p) { return p.missing; })) {
        ContextPtr context(ftdi_new());
        ftdi_device_list* listed = nullptr;
        if (context &&
            ftdi_usb_find_all(context.get(), &listed, kBridgeVendorId, kBridgeProductId) >= 0) {
            const ListPtr devices(listed);
            for (ftdi_device_list* device = listed; device != nullptr; device = device->next) {
                const std::string path = PathOf(device->dev);
                for (SysfsPart& part : parts) {
                    if (part.missing && part.info.path == path) {
                        ReadDescriptorStrings(context.get(), device->dev, part.indices, part.info);
                    }
                }
            }
        }
    }
    for (SysfsPart& part : parts) {
        part.info.access = ProbeAccess(part.devNode, sysfsRoot_ + "/" + part.info.path + ":1.0");
        found.push_back(std::move(part.info));
    }
    return Status::Ok;
}

Status FtdiLibrary::ListThroughLibusb(std::vector<BridgeInfo>& found) {
    ContextPtr context(ftdi_new());
    if (!context) return Status::DeviceNotOpened;
    ftdi_device_list* listed = nullptr;
    if (ftdi_usb_find_all(context.get(), &listed, kBridgeVendorId, kBridgeProductId) < 0) {
        return Status::DeviceNotOpened;
    }
    const ListPtr parts(listed);
    for (libusb_device* part : InPortOrder(parts.get())) {
        found.push_back(Describe(context.get(), part, sysfsRoot_, true));
    }
    return Status::Ok;
}

void FtdiLibrary::Select(const BridgeMatch& match) {
    match_ = match;
}

}  // namespace vmx::usb
