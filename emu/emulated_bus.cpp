#include "emu/emulated_bus.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace vmx::emu {
namespace {

constexpr const char* kSysPath = "/sys/devices/usb1/1-1";
constexpr const char* kDevNode = "/dev/bus/usb/001/002";
// libusb polls the node, which as a plain file is always ready, and then reaps without
// waiting; an empty reap holds this long so that the poll loop does not spin.
constexpr std::chrono::microseconds kEmptyReapHold{1000};

std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string text;
    char pair[3];
    for (uint8_t b : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", b);
        text += pair;
    }
    return text;
}

template <class T>
struct GObjectDeleter {
    void operator()(T* object) const {
        if (object) g_object_unref(object);
    }
};

}  // namespace

bool PreloadActive() {
    // umockdev_in_mock_environment() answers only once a testbed exists; look for the library.
    std::FILE* maps = std::fopen("/proc/self/maps", "r");
    if (!maps) return false;
    char line[4096];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, maps)) {
        found = std::strstr(line, "libumockdev-preload") != nullptr;
    }
    std::fclose(maps);
    return found;
}

// The usbdevfs side: one URB table per handle, everything else goes to the device model.
class EmulatedBus::Handler {
  public:
    explicit Handler(Ft2232Device& device) : device_(device) {
        testbed_.reset(umockdev_testbed_new());
        if (!testbed_) throw std::runtime_error("umockdev: cannot create a testbed");
        ioctl_.reset(umockdev_ioctl_base_new());
        g_signal_connect(ioctl_.get(), "handle-ioctl", G_CALLBACK(&Handler::OnIoctl), this);
        // The handler must be in place before the device appears: libusb may open it at once.
        GError* error = nullptr;
        if (!umockdev_testbed_attach_ioctl(testbed_.get(), kDevNode, ioctl_.get(), &error)) {
            const std::string message = error ? error->message : "unknown error";
            g_clear_error(&error);
            throw std::runtime_error("umockdev: cannot attach the ioctl handler: " + message);
        }
        char speed[8];
        std::snprintf(speed, sizeof speed, "%d", device.speedMbps());
        const std::string description = std::string(
                                            "P: /devices/usb1/1-1\n"
                                            "N: bus/usb/001/002\n"
                                            "E: SUBSYSTEM=usb\n"
                                            "E: DRIVER=usb\n"
                                            "E: BUSNUM=001\n"
                                            "E: DEVNUM=002\n"
                                            "E: DEVNAME=/dev/bus/usb/001/002\n"
                                            "E: DEVTYPE=usb_device\n"
                                            "A: busnum=1\\n\n"
                                            "A: devnum=2\\n\n"
                                            "A: bConfigurationValue=1\\n\n"
                                            "A: speed=") +
                                        speed + "\\n\nH: descriptors=" + Hex(device.Descriptors()) +
                                        "\n";
        if (!umockdev_testbed_add_from_string(testbed_.get(), description.c_str(), &error)) {
            const std::string message = error ? error->message : "unknown error";
            g_clear_error(&error);
            throw std::runtime_error("umockdev: cannot add the device: " + message);
        }
    }

    ~Handler() {
        umockdev_testbed_detach_ioctl(testbed_.get(), kDevNode, nullptr);
        std::lock_guard lock(mutex_);
        for (auto& [key, urb] : urbs_) Drop(urb);
        for (auto& [client, known] : clients_) g_object_unref(client);
    }

    void Unplug() {
        device_.InjectFault(UsbFault::Unplugged);
        RemoveDevice();
    }

    void DenyAccess() { chmod(NodePath().c_str(), 0); }

    std::string rootDir() const {
        gchar* dir = umockdev_testbed_get_root_dir(testbed_.get());
        std::string text = dir;
        g_free(dir);
        return text;
    }

    int unknownRequests() const { return unknown_.load(); }

  private:
    struct Urb {
        UMockdevIoctlData* urb = nullptr;     // the client's struct usbdevfs_urb
        UMockdevIoctlData* buffer = nullptr;  // its buffer
    };
    using Key = std::pair<const void*, uint64_t>;

    std::string NodePath() const { return rootDir() + kDevNode; }

    void RemoveDevice() {
        if (removed_.exchange(true)) return;
        const std::string node = NodePath();
        umockdev_testbed_remove_device(testbed_.get(), kSysPath);
        unlink(node.c_str());
    }

    static void Drop(Urb& urb) {
        if (urb.buffer) g_object_unref(urb.buffer);
        if (urb.urb) g_object_unref(urb.urb);
        urb = {};
    }

    static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        return static_cast<Handler*>(self)->Handle(client) ? TRUE : FALSE;
    }

    // umockdev does not tell when a handle closes; a client that is no longer connected has
    // closed, and its URBs and claims go.
    void ForgetVanished() {
        for (auto it = clients_.begin(); it != clients_.end();) {
            UMockdevIoctlClient* client = it->first;
            if (umockdev_ioctl_client_get_connected(client)) {
                ++it;
                continue;
            }
            device_.Forget(client);
            for (auto u = urbs_.begin(); u != urbs_.end();) {
                if (u->first.first == client) {
                    Drop(u->second);
                    u = urbs_.erase(u);
                } else {
                    ++u;
                }
            }
            g_object_unref(client);
            it = clients_.erase(it);
        }
    }

    static void Complete(UMockdevIoctlClient* client, int result) {
        if (result < 0) {
            umockdev_ioctl_client_complete(client, -1, -result);
        } else {
            umockdev_ioctl_client_complete(client, result, 0);
        }
    }

    bool Handle(UMockdevIoctlClient* client) {
        std::lock_guard lock(mutex_);
        ForgetVanished();
        if (clients_.emplace(client, true).second) g_object_ref(client);
        const gulong request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        const bool present = device_.present();

        switch (request) {
            case USBDEVFS_GET_CAPABILITIES: {
                UMockdevIoctlData* caps =
                    umockdev_ioctl_data_resolve(arg, 0, sizeof(guint32), nullptr);
                const guint32 value = USBDEVFS_CAP_BULK_CONTINUATION |
                                      USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                      USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_ZERO_PACKET;
                std::memcpy(caps->data, &value, sizeof value);
                g_object_unref(caps);
                Complete(client, present ? 0 : -ENODEV);
                return true;
            }
            case USBDEVFS_CLAIMINTERFACE:
            case USBDEVFS_RELEASEINTERFACE: {
                UMockdevIoctlData* number =
                    umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned int), nullptr);
                unsigned int interface = 0;
                std::memcpy(&interface, number->data, sizeof interface);
                g_object_unref(number);
                Complete(client, request == USBDEVFS_CLAIMINTERFACE
                                     ? device_.Claim(interface, client)
                                     : device_.Release(interface, client));
                return true;
            }
            case USBDEVFS_GETDRIVER:
            case USBDEVFS_IOCTL:
                // No kernel driver is bound to either interface (and so none to disconnect).
                Complete(client, present ? -ENODATA : -ENODEV);
                return true;
            case USBDEVFS_CLEAR_HALT:
            case USBDEVFS_RESETEP:
            case USBDEVFS_RESET:
                Complete(client, present ? 0 : -ENODEV);
                return true;
            case USBDEVFS_SUBMITURB:
                Complete(client, Submit(client, arg));
                return true;
            case USBDEVFS_REAPURB:
            case USBDEVFS_REAPURBNDELAY:
                Complete(client, Reap(client, arg));
                return true;
            case USBDEVFS_DISCARDURB: {
                gulong address = 0;
                std::memcpy(&address, arg->data,
                            std::min(sizeof address, static_cast<std::size_t>(arg->data_len)));
                Complete(client, device_.Discard(address, client));
                return true;
            }
            default:
                ++unknown_;
                return false;
        }
    }

    int Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        UMockdevIoctlData* urbData =
            umockdev_ioctl_data_resolve(arg, 0, sizeof(struct usbdevfs_urb), nullptr);
        if (!urbData) return -EFAULT;
        auto* urb = reinterpret_cast<struct usbdevfs_urb*>(urbData->data);
        UMockdevIoctlData* buffer = nullptr;
        if (urb->buffer_length > 0) {
            buffer =
                umockdev_ioctl_data_resolve(urbData, G_STRUCT_OFFSET(struct usbdevfs_urb, buffer),
                                            static_cast<gsize>(urb->buffer_length), nullptr);
            if (!buffer) {
                g_object_unref(urbData);
                return -EFAULT;
            }
        }
        UrbIn in;
        in.id = urbData->client_addr;
        in.type = urb->type;
        in.endpoint = urb->endpoint;
        in.length = static_cast<uint32_t>(std::max(urb->buffer_length, 0));
        const bool sends = urb->type == USBDEVFS_URB_TYPE_CONTROL || (urb->endpoint & 0x80) == 0;
        if (buffer && sends) in.data.assign(buffer->data, buffer->data + buffer->data_len);
        const int result = device_.Submit(in, client);
        if (result == -ENODEV) RemoveDevice();  // unplugged just now, in the middle of a run
        if (result < 0) {
            if (buffer) g_object_unref(buffer);
            g_object_unref(urbData);
            return result;
        }
        Urb& slot = urbs_[Key{client, in.id}];
        Drop(slot);
        slot = {urbData, buffer};
        return 0;
    }

    int Reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        // The worker thread is ours while we hold it; let go of the lock meanwhile so tests
        // can look at the device.
        mutex_.unlock();
        std::optional<UrbOut> done = device_.Reap(client, kEmptyReapHold);
        mutex_.lock();
        if (!done) return device_.present() ? -EAGAIN : -ENODEV;
        auto it = urbs_.find(Key{client, done->id});
        if (it == urbs_.end()) return -EAGAIN;  // discarded and forgotten meanwhile
        Urb urb = it->second;
        urbs_.erase(it);

        auto* raw = reinterpret_cast<struct usbdevfs_urb*>(urb.urb->data);
        raw->status = done->status;
        raw->actual_length = static_cast<int>(done->actualLength);
        if (urb.buffer && !done->data.empty()) {
            const std::size_t offset = done->control ? 8 : 0;
            const auto length = static_cast<std::size_t>(std::max(urb.buffer->data_len, gint{0}));
            const std::size_t room = length > offset ? length - offset : 0;
            std::memcpy(urb.buffer->data + offset, done->data.data(),
                        std::min(room, done->data.size()));
        }
        UMockdevIoctlData* pointer = umockdev_ioctl_data_resolve(arg, 0, sizeof(gpointer), nullptr);
        umockdev_ioctl_data_set_ptr(pointer, 0, urb.urb);
        g_object_unref(pointer);
        Drop(urb);
        return 0;
    }

    Ft2232Device& device_;
    std::unique_ptr<UMockdevTestbed, GObjectDeleter<UMockdevTestbed>> testbed_;
    std::unique_ptr<UMockdevIoctlBase, GObjectDeleter<UMockdevIoctlBase>> ioctl_;
    std::mutex mutex_;
    std::map<Key, Urb> urbs_;
    std::map<UMockdevIoctlClient*, bool> clients_;
    std::atomic<bool> removed_{false};
    std::atomic<int> unknown_{0};
};

EmulatedBus::EmulatedBus(Ft2232Device& device) : handler_(std::make_unique<Handler>(device)) {}

EmulatedBus::~EmulatedBus() = default;

void EmulatedBus::Unplug() {
    handler_->Unplug();
}

void EmulatedBus::DenyAccess() {
    handler_->DenyAccess();
}

std::string EmulatedBus::rootDir() const {
    return handler_->rootDir();
}

std::string EmulatedBus::devNode() const {
    return kDevNode;
}

int EmulatedBus::unknownRequests() const {
    return handler_->unknownRequests();
}

}  // namespace vmx::emu
