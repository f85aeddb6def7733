// The emulated parts as a program that finds USB devices through libudev sees them (as
// pyudev and labgrid do): the properties and attributes udev gives a real part, so that a
// match by serial, by ids or by port path finds the part it names.

#include <gtest/gtest.h>
#include <libudev.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "emu/emulated_bus.h"
#include "emu/ft2232_device.h"
#include "emu/virtual_clock.h"

namespace vmx::emutest {
namespace {

// One deleter serves both handles, since unique_ptr picks the overload by pointer type. libudev
// objects are reference counted, so dropping the single reference taken at creation frees them.
struct UdevDeleter {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
};

// What libudev shows of one device: its sysfs name, its properties and a few attributes.
struct Seen {
    // The kernel's name for the device, such as "1-2" for a part or "1-2:1.0" for one of its
    // interfaces.
    std::string name;
    std::map<std::string, std::string> properties;
    // An attribute the device lacks has no key here, so a test can tell a missing one from one
    // that is present.
    std::map<std::string, std::string> attributes;
};

// The USB devices of `devtype` whose properties include every one of `match`, by sysfs name.
std::vector<Seen> Enumerate(const char* devtype,
                            const std::map<std::string, std::string>& match = {}) {
    // Declared before the enumerator, so it is destroyed after it.
    std::unique_ptr<udev, UdevDeleter> context(udev_new());
    std::unique_ptr<udev_enumerate, UdevDeleter> enumerate(udev_enumerate_new(context.get()));
    udev_enumerate_add_match_subsystem(enumerate.get(), "usb");
    // The usb subsystem lists parts and their interfaces together; DEVTYPE keeps "1-1" apart from
    // "1-1:1.0". The filters have to be in place before the scan, which fills the list.
    udev_enumerate_add_match_property(enumerate.get(), "DEVTYPE", devtype);
    udev_enumerate_scan_devices(enumerate.get());
    std::vector<Seen> seen;
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
        udev_device* device =
            udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry));
        // A device that can't be opened from its path is skipped, not reported as an empty entry.
        if (device == nullptr) continue;
        Seen one;
        // The strings libudev returns belong to the device, so name, properties and attributes are
        // copied into `one` before the unref below.
        one.name = udev_device_get_sysname(device);
        udev_list_entry* property = nullptr;
        udev_list_entry_foreach(property, udev_device_get_properties_list_entry(device)) {
            one.properties[udev_list_entry_get_name(property)] =
                udev_list_entry_get_value(property);
        }
        for (const char* name : {"idVendor", "idProduct", "serial", "product", "manufacturer"}) {
            if (const char* value = udev_device_get_sysattr_value(device, name)) {
                one.attributes[name] = value;
            }
        }
        udev_device_unref(device);
        // The match is checked here because libudev accepts a device when any one of several
        // property matches fits, while this function needs all of them. An empty `match` leaves
        // `fits` true and keeps the device.
        bool fits = true;
        for (const auto& [key, value] : match) {
            const auto it = one.properties.find(key);
            // The end check comes before the dereference, so an absent property counts as a
            // mismatch.
            fits = fits && it != one.properties.end() && it->second == value;
        }
        if (fits) seen.push_back(std::move(one));
    }
    // Callers compare whole name lists and index by position, so the order must not depend on the
    // scan.
    std::sort(seen.begin(), seen.end(),
              [](const Seen& a, const Seen& b) { return a.name < b.name; });
    return seen;
}

std::vector<std::string> Names(const std::vector<Seen>& seen) {
    std::vector<std::string> names;
    for (const Seen& one : seen) names.push_back(one.name);
    return names;
}

class UdevPropertiesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running, so no test looks at a bus that
        // was never built.
        ASSERT_TRUE(emu::PreloadActive())
            << "the emulated USB tests need libumockdev-preload.so in LD_PRELOAD";
        // Two clones of one EEPROM and a blank one, as labs have them.
        for (const char* serial : {"LAB01", "LAB01", ""}) {
            emu::DeviceConfig config;
            config.serial = serial;
            devices.push_back(std::make_unique<emu::Ft2232Device>(config, clock));
        }
        // The bus gets plain pointers; `devices` keeps the ownership.
        std::vector<emu::Ft2232Device*> parts;
        for (const auto& device : devices) parts.push_back(device.get());
        bus = std::make_unique<emu::EmulatedBus>(parts);
    }

    // Members are destroyed in reverse order: first the bus, which was given pointers to the
    // devices, then the devices, which were built on the clock.
    emu::VirtualClock clock;
    std::vector<std::unique_ptr<emu::Ft2232Device>> devices;
    std::unique_ptr<emu::EmulatedBus> bus;
};

TEST_F(UdevPropertiesTest, EachPartCarriesWhatUdevGivesARealOne) {
    const std::vector<Seen> seen = Enumerate("usb_device");
    // Fatal, because the loop below indexes `serials` by position in `seen` and a longer list
    // would run past its end.
    ASSERT_EQ(Names(seen), (std::vector<std::string>{"1-1", "1-2", "1-3"}));
    const char* serials[] = {"LAB01", "LAB01", ""};
    for (std::size_t k = 0; k < seen.size(); ++k) {
        SCOPED_TRACE(seen[k].name);
        const auto& p = seen[k].properties;
        // Parts sit on ports in the order SetUp created them, counted from one: k = 1 is "1-2",
        // whose ID_PATH ends in "usb-0:2".
        const std::string port = std::to_string(k + 1);
        const std::map<std::string, std::string> expected = {
            {"ID_VENDOR_ID", "0403"},
            {"ID_MODEL_ID", "6010"},
            {"ID_VENDOR", "FTDI"},
            {"ID_MODEL", "Dual_RS232"},
            {"ID_MODEL_ENC", "Dual\\x20RS232"},
            {"ID_REVISION", "0500"},
            {"ID_BUS", "usb"},
            {"ID_PATH", "pci-0000:00:14.0-usb-0:" + port},
            {"ID_PATH_TAG", "pci-0000_00_14_0-usb-0_" + port},
            {"ID_SERIAL", *serials[k] ? std::string("FTDI_Dual_RS232_") + serials[k]
                                      : std::string("FTDI_Dual_RS232")},
        };
        for (const auto& [key, value] : expected) {
            // Checking the count first makes a missing property show up as "(none)" under its key,
            // where a bare at() would throw and end the test.
            EXPECT_EQ(p.count(key) ? p.at(key) : "(none)", value) << key;
        }
        // A blank EEPROM has no serial string, and so neither the property nor the attribute.
        EXPECT_EQ(p.count("ID_SERIAL_SHORT") ? p.at("ID_SERIAL_SHORT") : "(none)",
                  *serials[k] ? serials[k] : "(none)");
        EXPECT_EQ(seen[k].attributes.count("serial") ? seen[k].attributes.at("serial") : "(none)",
                  *serials[k] ? serials[k] : "(none)");
        EXPECT_EQ(seen[k].attributes.at("idVendor"), "0403");
        EXPECT_EQ(seen[k].attributes.at("idProduct"), "6010");
        EXPECT_EQ(seen[k].attributes.at("product"), "Dual RS232");
        EXPECT_EQ(seen[k].attributes.at("manufacturer"), "FTDI");
    }

    const std::vector<Seen> interfaces = Enumerate("usb_interface");
    ASSERT_EQ(Names(interfaces), (std::vector<std::string>{"1-1:1.0", "1-1:1.1", "1-2:1.0",
                                                           "1-2:1.1", "1-3:1.0", "1-3:1.1"}));
    for (const Seen& one : interfaces) {
        SCOPED_TRACE(one.name);
        // For "1-2:1.1", substr(6) is "1", giving "01", and substr(2) below is "2:1.1", giving a
        // path that ends in "usb-0:2:1.1". Both offsets rely on one-digit bus, port and
        // configuration numbers.
        EXPECT_EQ(one.properties.at("ID_USB_INTERFACE_NUM"), "0" + one.name.substr(6));
        EXPECT_EQ(one.properties.at("ID_PATH"), "pci-0000:00:14.0-usb-0:" + one.name.substr(2));
        EXPECT_EQ(one.properties.at("ID_VENDOR_ID"), "0403");
    }
}

// The matches a lab's tooling makes: the clones share a serial and are told apart by path.
TEST_F(UdevPropertiesTest, AMatchByPropertiesFindsThePartsItNames) {
    struct Row {
        const char* what;
        std::map<std::string, std::string> match;
        // Sysfs names in sorted order, as Enumerate returns them; an empty list means that nothing
        // may match.
        std::vector<std::string> found;
    };
    const Row rows[] = {
        {"by ids", {{"ID_VENDOR_ID", "0403"}, {"ID_MODEL_ID", "6010"}}, {"1-1", "1-2", "1-3"}},
        {"by a cloned serial", {{"ID_SERIAL_SHORT", "LAB01"}}, {"1-1", "1-2"}},
        {"a clone by serial and path",
         {{"ID_SERIAL_SHORT", "LAB01"}, {"ID_PATH", "pci-0000:00:14.0-usb-0:2"}},
         {"1-2"}},
        {"the blank part by path", {{"ID_PATH", "pci-0000:00:14.0-usb-0:3"}}, {"1-3"}},
        {"a serial no part has", {{"ID_SERIAL_SHORT", "LAB02"}}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(Names(Enumerate("usb_device", row.match)), row.found);
    }
}

}  // namespace
}  // namespace vmx::emutest
