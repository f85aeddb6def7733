#include "emu/emulated_bus.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vmx::emu {
namespace {

constexpr int kFirstDevnum = 2;  // device 1 is the root hub
// The PCI host controller the emulated bus hangs from, as udev's ID_PATH names it: a common
// place for a machine's USB controller.
constexpr std::string_view kHostController = "pci-0000:00:14.0";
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

using Fields = std::vector<std::pair<std::string, std::string>>;

// umockdev's description lines: "E: KEY=VALUE" for udev properties, "A: NAME=VALUE" for sysfs
// attributes (which, as the kernel's, end with a line break).
std::string Properties(const Fields& fields) {
    std::string text;
    for (const auto& [key, value] : fields) text += "E: " + key + "=" + value + "\n";
    return text;
}

std::string Attributes(const Fields& fields) {
    std::string text;
    for (const auto& [name, value] : fields) text += "A: " + name + "=" + value + "\\n\n";
    return text;
}

std::string Hex4(uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", unsigned{value});
    return text;
}

// A string as udev's usb_id puts it in ID_VENDOR, ID_MODEL and ID_SERIAL_SHORT: blanks at the
// ends dropped, every other blank and every character outside letters, digits and "#+-.:=@_"
// an underscore.
std::string UdevSafe(std::string_view text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    text = text.substr(first, text.find_last_not_of(' ') - first + 1);
    std::string safe;
    for (const char c : text) {
        const bool kept = std::isalnum(static_cast<unsigned char>(c)) != 0 ||
                          std::string_view("#+-.:=@_").find(c) != std::string_view::npos;
        safe.push_back(kept ? c : '_');
    }
    return safe;
}

// The string as udev's ID_VENDOR_ENC and ID_MODEL_ENC carry it: blanks and backslashes as \xHH.
std::string UdevEncoded(std::string_view text) {
    std::string encoded;
    for (const char c : text) {
        if (c == ' ' || c == '\\') {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x",
                          unsigned{static_cast<unsigned char>(c)});
            encoded += escape;
        } else {
            encoded.push_back(c);
        }
    }
    return encoded;
}

// The path udev's path_id gives a device on the emulated root hub ("1-2") or one of its
// interfaces ("1-2:1.0"): the host controller, then the ports and the interface.
std::string UdevPath(const std::string& sysName) {
    return std::string(kHostController) + "-usb-0:" + sysName.substr(sysName.find('-') + 1);
}

std::string UdevTag(std::string path) {
    for (char& c : path) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '-') c = '_';
    }
    return path;
}

// What udev's usb_id says of the part, on the device and on each interface alike.
Fields UdevIdentity(const Ft2232Device& device) {
    const std::string vendor = UdevSafe(device.manufacturer());
    const std::string model = UdevSafe(device.product());
    const std::string serial = UdevSafe(device.serial());
    Fields fields = {{"ID_BUS", "usb"},
                     {"ID_VENDOR", vendor},
                     {"ID_VENDOR_ENC", UdevEncoded(device.manufacturer())},
                     {"ID_VENDOR_ID", Hex4(Ft2232Device::kVendorId)},
                     {"ID_MODEL", model},
                     {"ID_MODEL_ENC", UdevEncoded(device.product())},
                     {"ID_MODEL_ID", Hex4(Ft2232Device::kProductId)},
                     {"ID_REVISION", Hex4(device.bcdDevice())},
                     {"ID_SERIAL", vendor + "_" + model + (serial.empty() ? "" : "_" + serial)},
                     {"ID_USB_INTERFACES", ":ffffff:"}};
    // A blank EEPROM has no serial number string: udev sets no ID_SERIAL_SHORT then.
    if (!serial.empty()) fields.emplace_back("ID_SERIAL_SHORT", serial);
    return fields;
}

// The device's sysfs attributes as the kernel writes them; the strings only where the part
// has them.
Fields SysfsAttributes(const Ft2232Device& device, int devnum) {
    Fields fields = {{"busnum", "1"},
                     {"devnum", std::to_string(devnum)},
                     {"idVendor", Hex4(Ft2232Device::kVendorId)},
                     {"idProduct", Hex4(Ft2232Device::kProductId)},
                     {"bcdDevice", Hex4(device.bcdDevice())},
                     {"bConfigurationValue", "1"},
                     {"speed", std::to_string(device.speedMbps())}};
    for (const auto& [name, text] :
         {std::pair{"manufacturer", &device.manufacturer()},
          std::pair{"product", &device.product()}, std::pair{"serial", &device.serial()}}) {
        if (!text->empty()) fields.emplace_back(name, *text);
    }
    return fields;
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
// Every time a part is plugged in it appears under a device number of its own with an ioctl
// handler of its own (a Plug); a handle belongs to the plug whose node it opened, so that a
// handle from before an unplug keeps failing after the re-plug, as on a real bus.
class EmulatedBus::Handler {
  public:
    explicit Handler(const std::vector<Ft2232Device*>& devices) : devices_(devices) {
        testbed_.reset(umockdev_testbed_new());
        if (!testbed_) throw std::runtime_error("umockdev: cannot create a testbed");
        current_.assign(devices_.size(), nullptr);
        latest_.assign(devices_.size(), nullptr);
        for (std::size_t part = 0; part < devices_.size(); ++part) PlugIn(part);
    }

    ~Handler() {
        std::lock_guard lock(mutex_);
        for (auto& plug : plugs_) {
            umockdev_testbed_detach_ioctl(testbed_.get(), plug->devNode.c_str(), nullptr);
        }
        for (auto& [key, urb] : urbs_) Drop(urb);
        for (auto& [client, plug] : clients_) g_object_unref(client);
    }

    // The testbed is changed outside the lock: umockdev's worker thread may be waiting for it
    // in Handle meanwhile.
    void Unplug(std::size_t part) {
        Plug* plug = nullptr;
        {
            std::lock_guard lock(mutex_);
            plug = current_.at(part);
            if (!plug) return;
            devices_[part]->InjectFault(UsbFault::Unplugged);
            if (!MarkGone(*plug)) return;
        }
        RemoveFromTestbed(*plug);
    }

    void Replug(std::size_t part) {
        {
            std::lock_guard lock(mutex_);
            if (current_.at(part)) return;
        }
        devices_[part]->Replug();
        PlugIn(part);
    }

    bool plugged(std::size_t part) const {
        std::lock_guard lock(mutex_);
        return current_.at(part) != nullptr;
    }

    void DenyAccess(std::size_t part) { chmod((rootDir() + devNode(part)).c_str(), 0); }

    std::string rootDir() const {
        gchar* dir = umockdev_testbed_get_root_dir(testbed_.get());
        std::string text = dir;
        g_free(dir);
        return text;
    }

    std::string devNode(std::size_t part) const {
        std::lock_guard lock(mutex_);
        const Plug* plug = latest_.at(part);
        return plug ? plug->devNode : std::string();
    }

    static std::string PortPath(std::size_t part) { return "1-" + std::to_string(part + 1); }

    int unknownRequests() const { return unknown_.load(); }

  private:
    struct Urb {
        UMockdevIoctlData* urb = nullptr;     // the client's struct usbdevfs_urb
        UMockdevIoctlData* buffer = nullptr;  // its buffer
    };
    using Key = std::pair<const void*, uint64_t>;

    // One appearance of a part on the bus.
    struct Plug {
        Handler* handler = nullptr;
        std::size_t part = 0;
        std::string sysPath;  // /sys/devices/usb1/1-1
        std::string devNode;  // /dev/bus/usb/001/002
        std::unique_ptr<UMockdevIoctlBase, GObjectDeleter<UMockdevIoctlBase>> ioctl;
        bool live = true;  // false once it has left the bus
    };

    // Not under the lock (see Unplug).
    void PlugIn(std::size_t part) {
        Ft2232Device& device = *devices_[part];
        auto plug = std::make_unique<Plug>();
        plug->handler = this;
        plug->part = part;
        int devnum = 0;
        {
            std::lock_guard lock(mutex_);
            devnum = nextDevnum_++;
        }
        const std::string port = PortPath(part);
        plug->sysPath = "/sys/devices/usb1/" + port;
        char node[32];
        std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", devnum);
        plug->devNode = node;
        plug->ioctl.reset(umockdev_ioctl_base_new());
        g_signal_connect(plug->ioctl.get(), "handle-ioctl", G_CALLBACK(&Handler::OnIoctl),
                         plug.get());
        // The handler must be in place before the device appears: libusb may open it at once.
        GError* error = nullptr;
        if (!umockdev_testbed_attach_ioctl(testbed_.get(), plug->devNode.c_str(), plug->ioctl.get(),
                                           &error)) {
            const std::string message = error ? error->message : "unknown error";
            g_clear_error(&error);
            throw std::runtime_error("umockdev: cannot attach the ioctl handler: " + message);
        }
        char number[8];
        std::snprintf(number, sizeof number, "%03d", devnum);
        std::string description = "P: /devices/usb1/" + port + "\nN: bus/usb/001/" + number + "\n";
        description += Properties({{"SUBSYSTEM", "usb"},
                                   {"DRIVER", "usb"},
                                   {"BUSNUM", "001"},
                                   {"DEVNUM", number},
                                   {"DEVNAME", plug->devNode},
                                   {"DEVTYPE", "usb_device"},
                                   {"ID_PATH", UdevPath(port)},
                                   {"ID_PATH_TAG", UdevTag(UdevPath(port))}});
        description += Properties(UdevIdentity(device));
        description += Attributes(SysfsAttributes(device, devnum));
        description += "H: descriptors=" + Hex(device.Descriptors()) + "\n";
        if (!umockdev_testbed_add_from_string(testbed_.get(), description.c_str(), &error)) {
            const std::string message = error ? error->message : "unknown error";
            g_clear_error(&error);
            throw std::runtime_error("umockdev: cannot add the device: " + message);
        }
        // Adding the device sent its "add" uevent. Its two interfaces, as the kernel lists them;
        // the one a program claims through usbfs shows the usbfs driver (see SyncDrivers).
        for (int i = 0; i < 2; ++i) {
            const std::string name = port + ":1." + std::to_string(i);
            const std::string interfaceNumber = "0" + std::to_string(i);
            std::string entry = "P: /devices/usb1/" + port + "/" + name + "\n";
            entry += Properties({{"SUBSYSTEM", "usb"},
                                 {"DEVTYPE", "usb_interface"},
                                 {"ID_USB_INTERFACE_NUM", interfaceNumber},
                                 {"ID_PATH", UdevPath(name)},
                                 {"ID_PATH_TAG", UdevTag(UdevPath(name))}});
            entry += Properties(UdevIdentity(device));
            entry += Attributes({{"bInterfaceNumber", interfaceNumber}, {"bInterfaceClass", "ff"}});
            if (!umockdev_testbed_add_from_string(testbed_.get(), entry.c_str(), &error)) {
                const std::string message = error ? error->message : "unknown error";
                g_clear_error(&error);
                throw std::runtime_error("umockdev: cannot add an interface: " + message);
            }
        }
        std::lock_guard lock(mutex_);
        current_[part] = plug.get();
        latest_[part] = plug.get();
        plugs_.push_back(std::move(plug));
    }

    // The part of `plug` leaves the bus (under the lock); true the first time.
    bool MarkGone(Plug& plug) {
        if (!plug.live) return false;
        plug.live = false;
        if (current_[plug.part] == &plug) current_[plug.part] = nullptr;
        return true;
    }

    // Points each interface's driver link at usbfs while a handle holds it claimed, as the
    // kernel does, and takes it away when released (under the lock).
    void SyncDrivers(const Plug& plug) {
        if (!plug.live) return;
        const Ft2232Device& device = *devices_[plug.part];
        const std::string port = PortPath(plug.part);
        for (uint32_t i = 0; i < 2; ++i) {
            const std::string interface = plug.sysPath + "/" + port + ":1." + std::to_string(i);
            const std::string link = rootDir() + interface + "/driver";
            struct stat existing {};
            const bool linked = lstat(link.c_str(), &existing) == 0;
            if (device.claimed(i) && !linked) {
                umockdev_testbed_set_attribute_link(testbed_.get(), interface.c_str(), "driver",
                                                    "../../../../bus/usb/drivers/usbfs");
            } else if (!device.claimed(i) && linked) {
                unlink(link.c_str());
            }
        }
    }

    void RemoveFromTestbed(const Plug& plug) {
        // The interfaces first: each leaves a link in /sys/bus/usb/devices that its parent's
        // removal would leave dangling, and the part's next plug would collide with.
        const std::string port = PortPath(plug.part);
        for (int i = 0; i < 2; ++i) {
            const std::string interface = plug.sysPath + "/" + port + ":1." + std::to_string(i);
            umockdev_testbed_remove_device(testbed_.get(), interface.c_str());
        }
        umockdev_testbed_uevent(testbed_.get(), plug.sysPath.c_str(), "remove");
        umockdev_testbed_remove_device(testbed_.get(), plug.sysPath.c_str());
        unlink((rootDir() + plug.devNode).c_str());
    }

    static void Drop(Urb& urb) {
        if (urb.buffer) g_object_unref(urb.buffer);
        if (urb.urb) g_object_unref(urb.urb);
        urb = {};
    }

    static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
        Plug* plug = static_cast<Plug*>(data);
        return plug->handler->Handle(*plug, client) ? TRUE : FALSE;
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
            if (it->second->live) {
                devices_[it->second->part]->Forget(client);
                SyncDrivers(*it->second);
            }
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

    bool Handle(Plug& plug, UMockdevIoctlClient* client) {
        std::lock_guard lock(mutex_);
        ForgetVanished();
        if (clients_.emplace(client, &plug).second) g_object_ref(client);
        const gulong request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        Ft2232Device& device = *devices_[plug.part];
        // A handle from an earlier appearance of a part that is back: it reaches nothing.
        if (!plug.live && device.present()) {
            switch (request) {
                case USBDEVFS_GET_CAPABILITIES:
                case USBDEVFS_CLAIMINTERFACE:
                case USBDEVFS_RELEASEINTERFACE:
                case USBDEVFS_GETDRIVER:
                case USBDEVFS_IOCTL:
                case USBDEVFS_CLEAR_HALT:
                case USBDEVFS_RESETEP:
                case USBDEVFS_RESET:
                case USBDEVFS_SUBMITURB:
                case USBDEVFS_REAPURB:
                case USBDEVFS_REAPURBNDELAY:
                case USBDEVFS_DISCARDURB:
                    Complete(client, -ENODEV);
                    return true;
                default:
                    ++unknown_;
                    return false;
            }
        }
        const bool present = device.present();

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
                                     ? device.Claim(interface, client)
                                     : device.Release(interface, client));
                SyncDrivers(plug);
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
                Complete(client, Submit(plug, client, arg));
                return true;
            case USBDEVFS_REAPURB:
            case USBDEVFS_REAPURBNDELAY:
                Complete(client, Reap(device, client, arg));
                return true;
            case USBDEVFS_DISCARDURB: {
                gulong address = 0;
                std::memcpy(&address, arg->data,
                            std::min(sizeof address, static_cast<std::size_t>(arg->data_len)));
                Complete(client, device.Discard(address, client));
                return true;
            }
            default:
                ++unknown_;
                return false;
        }
    }

    int Submit(Plug& plug, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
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
        const int result = devices_[plug.part]->Submit(in, client);
        // Unplugged just now, in the middle of a run (the worker thread may change the testbed).
        if (result == -ENODEV && MarkGone(plug)) RemoveFromTestbed(plug);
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

    int Reap(Ft2232Device& device, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        // The worker thread is ours while we hold it; let go of the lock meanwhile so tests
        // can look at the device.
        mutex_.unlock();
        std::optional<UrbOut> done = device.Reap(client, kEmptyReapHold);
        mutex_.lock();
        if (!done) return device.present() ? -EAGAIN : -ENODEV;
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

    const std::vector<Ft2232Device*> devices_;
    std::unique_ptr<UMockdevTestbed, GObjectDeleter<UMockdevTestbed>> testbed_;
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Plug>> plugs_;  // every appearance so far
    std::vector<Plug*> current_;                // per part: its plug while on the bus
    std::vector<Plug*> latest_;                 // per part: its latest plug
    int nextDevnum_ = kFirstDevnum;
    std::map<Key, Urb> urbs_;
    std::map<UMockdevIoctlClient*, Plug*> clients_;
    std::atomic<int> unknown_{0};
};

EmulatedBus::EmulatedBus(Ft2232Device& device)
    : handler_(std::make_unique<Handler>(std::vector<Ft2232Device*>{&device})) {}

EmulatedBus::EmulatedBus(const std::vector<Ft2232Device*>& devices)
    : handler_(std::make_unique<Handler>(devices)) {}

EmulatedBus::~EmulatedBus() = default;

void EmulatedBus::Unplug(std::size_t part) {
    handler_->Unplug(part);
}

void EmulatedBus::Replug(std::size_t part) {
    handler_->Replug(part);
}

bool EmulatedBus::plugged(std::size_t part) const {
    return handler_->plugged(part);
}

void EmulatedBus::DenyAccess(std::size_t part) {
    handler_->DenyAccess(part);
}

std::string EmulatedBus::rootDir() const {
    return handler_->rootDir();
}

std::string EmulatedBus::devNode(std::size_t part) const {
    return handler_->devNode(part);
}

std::string EmulatedBus::portPath(std::size_t part) const {
    return Handler::PortPath(part);
}

int EmulatedBus::unknownRequests() const {
    return handler_->unknownRequests();
}

}  // namespace vmx::emu
