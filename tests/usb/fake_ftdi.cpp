/*
 * Defines libftdi and libusb functions under their own names, so the code under test links against
 * them and unknowingly talks to one shared FakeFtdi. A test scripts results there, calls the
 * channel code, then reads back the log. The calls that act on the bus or on a context log a short
 * text before they look at their scripted result, so a failed call shows up too; the getters for
 * descriptor, bus, address and ports log nothing. Contexts and device lists are real heap objects
 * that the caller must give back.
 */
#include "fake_ftdi.h"

#include <ftdi.h>
#include <libusb.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace vmx::test {

// Built on the first call and kept until exit. Tests reset it by assigning a new value, so
// references to the object itself stay valid.
FakeFtdi& Fake() {
    static FakeFtdi fake;
    return fake;
}

}  // namespace vmx::test

using vmx::test::Fake;

namespace {

// Takes the lowest four bits first and puts each digit in front: 0x0403 grows as "3", "03", "403"
// and stops there, without leading zeros. The loop body runs before the test, so 0 gives "0x0".
// The value must not be negative, as shifting would never bring it to 0.
std::string Hex(int value) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    do {
        text.insert(text.begin(), digits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return "0x" + text;
}

}  // namespace

// A part of the fake bus, as libusb hands it out: its index into Fake().parts.
struct libusb_device {
    std::size_t index = 0;
};

namespace {

// Throws std::out_of_range when the test has shortened the parts since the device was listed.
const vmx::test::FakeFtdi::Part& PartOf(const libusb_device* device) {
    return Fake().parts.at(device->index);
}

// Cuts text that does not fit: with room for 5, "FT000001" arrives as "FT00" and the terminator. A
// null buffer or no room means the caller does not want this string.
void CopyString(const std::string& text, char* into, int room) {
    if (into == nullptr || room <= 0) return;
    std::strncpy(into, text.c_str(), static_cast<std::size_t>(room) - 1);
    // strncpy writes no terminator when the text fills the space it was given.
    into[room - 1] = '\0';
}

// Stands for an open handle: the fake never looks inside it.
libusb_device_handle* const kOpenHandle = reinterpret_cast<libusb_device_handle*>(0x1);

}  // namespace

int ftdi_usb_find_all(ftdi_context*, ftdi_device_list** devlist, int vendor, int product) {
    Fake().calls.push_back("find_all " + Hex(vendor) + " " + Hex(product));
    *devlist = nullptr;
    if (Fake().findAllResult < 0) return Fake().findAllResult;
    // Points at the link to fill next, first the caller's own pointer, so the list keeps the order
    // of the parts and an empty bus leaves it null.
    ftdi_device_list** tail = devlist;
    for (std::size_t i = 0; i < Fake().parts.size(); ++i) {
        *tail = new ftdi_device_list{nullptr, new libusb_device{i}};
        tail = &(*tail)->next;
    }
    return static_cast<int>(Fake().parts.size());
}

// Frees the devices together with the nodes, so a libusb_device from the list must be opened
// before this call. The caller's pointer ends up null.
void ftdi_list_free(ftdi_device_list** devlist) {
    Fake().calls.push_back("list_free");
    while (*devlist != nullptr) {
        ftdi_device_list* next = (*devlist)->next;
        delete (*devlist)->dev;
        delete *devlist;
        *devlist = next;
    }
}

int ftdi_usb_get_strings(ftdi_context*, libusb_device* dev, char* manufacturer, int mnf_len,
                         char* description, int desc_len, char* serial, int serial_len) {
    const auto& part = PartOf(dev);
    Fake().calls.push_back("get_strings " + std::to_string(dev->index));
    // Fails before any buffer is written.
    if (part.stringsFail) return -4;
    CopyString("FTDI", manufacturer, mnf_len);
    CopyString(part.product, description, desc_len);
    CopyString(part.serial, serial, serial_len);
    return 0;
}

// The device descriptor libusb keeps from the enumeration: the strings' indices as a part
// with those strings has them (no serial number string for an empty serial).
int libusb_get_device_descriptor(libusb_device* dev, libusb_device_descriptor* desc) {
    *desc = {};
    desc->idVendor = 0x0403;
    desc->idProduct = 0x6010;
    desc->iManufacturer = 1;
    desc->iProduct = 2;
    desc->iSerialNumber = PartOf(dev).serial.empty() ? 0 : 3;
    return 0;
}

uint8_t libusb_get_bus_number(libusb_device* dev) {
    return PartOf(dev).bus;
}

uint8_t libusb_get_device_address(libusb_device* dev) {
    return PartOf(dev).address;
}

int libusb_get_port_numbers(libusb_device* dev, uint8_t* port_numbers, int port_numbers_len) {
    const auto& ports = PartOf(dev).ports;
    // Nothing is copied when the ports do not fit.
    if (static_cast<int>(ports.size()) > port_numbers_len) return LIBUSB_ERROR_OVERFLOW;
    std::copy(ports.begin(), ports.end(), port_numbers);
    return static_cast<int>(ports.size());
}

int libusb_kernel_driver_active(libusb_device_handle*, int interface) {
    Fake().calls.push_back("kernel_driver_active " + std::to_string(interface));
    return Fake().driverActiveResult;
}

int ftdi_usb_open_dev(ftdi_context* context, libusb_device* dev) {
    Fake().calls.push_back("open_dev " + std::to_string(dev->index));
    if (Fake().openResult < 0) return Fake().openResult;
    // Set on success alone; after a refused open the handle stays as it was.
    context->usb_dev = kOpenHandle;
    return 0;
}

ftdi_context* ftdi_new() {
    Fake().calls.push_back("new");
    if (Fake().newFails) return nullptr;
    auto* context = new ftdi_context{};
    context->usb_read_timeout = 5000;  // libftdi's defaults
    context->usb_write_timeout = 5000;
    // Counted after the scripted failure, so a null context needs no matching free.
    ++Fake().liveContexts;
    return context;
}

void ftdi_free(ftdi_context* context) {
    Fake().calls.push_back("free");
    if (context == nullptr) return;
    --Fake().liveContexts;
    delete context;
}

int ftdi_set_interface(ftdi_context*, ftdi_interface interface) {
    Fake().calls.push_back("set_interface " + std::to_string(interface));
    return Fake().setInterfaceResult;
}

int ftdi_set_latency_timer(ftdi_context*, unsigned char latency) {
    Fake().calls.push_back("set_latency_timer " + std::to_string(latency));
    return Fake().latencyResult;
}

int ftdi_usb_close(ftdi_context* context) {
    Fake().calls.push_back("usb_close");
    // The handle is dropped even when the close is scripted to fail.
    context->usb_dev = nullptr;
    return Fake().closeResult;
}

int ftdi_usb_reset(ftdi_context*) {
    Fake().calls.push_back("usb_reset");
    return Fake().resetResult;
}

int ftdi_tciflush(ftdi_context*) {
    Fake().calls.push_back("tciflush");
    return Fake().flushResult;
}

int ftdi_tcoflush(ftdi_context*) {
    Fake().calls.push_back("tcoflush");
    return Fake().flushResult;
}

int ftdi_set_bitmode(ftdi_context*, unsigned char bitmask, unsigned char mode) {
    Fake().calls.push_back("set_bitmode " + std::to_string(bitmask) + " " + std::to_string(mode));
    return Fake().bitmodeResult;
}

int ftdi_write_data(ftdi_context* context, const unsigned char* buf, int size) {
    Fake().calls.push_back("write_data " + std::to_string(size));
    // Noted ahead of the failure check, so a failing write shows its time-out too.
    Fake().writeTimeoutSeen = context->usb_write_timeout;
    if (Fake().writeResult < 0) return Fake().writeResult;
    Fake().written.insert(Fake().written.end(), buf, buf + size);
    return size;
}

// Each call uses up at most one scripted answer; joining several is left to the caller.
int ftdi_read_data(ftdi_context* context, unsigned char* buf, int size) {
    Fake().calls.push_back("read_data " + std::to_string(size));
    Fake().readTimeoutSeen = context->usb_read_timeout;
    Fake().readTimeoutsSeen.push_back(context->usb_read_timeout);
    if (Fake().reads.empty()) {
        if (Fake().silenceWaits && Fake().clock != nullptr) {
            Fake().clock->Advance(std::chrono::milliseconds(context->usb_read_timeout));
        }
        return 0;
    }
    auto answer = Fake().reads.front();
    Fake().reads.pop_front();
    // Time passes before the error check, so a failing read can take time as well.
    if (Fake().clock != nullptr) Fake().clock->Advance(answer.takes);
    if (answer.error < 0) return answer.error;
    // Bytes beyond `size` stay queued for the next call, as libftdi keeps them.
    const int count = std::min(size, static_cast<int>(answer.bytes.size()));
    std::copy_n(answer.bytes.begin(), count, buf);
    if (count < static_cast<int>(answer.bytes.size())) {
        answer.bytes.erase(answer.bytes.begin(), answer.bytes.begin() + count);
        // The wait was already paid for by the first piece, so the rest arrives at once.
        answer.takes = {};
        Fake().reads.push_front(answer);
    }
    return count;
}
