#include "fake_ftdi.h"

#include <ftdi.h>

#include <algorithm>
#include <string>

namespace vmx::test {

FakeFtdi& Fake() {
    static FakeFtdi fake;
    return fake;
}

}  // namespace vmx::test

using vmx::test::Fake;

namespace {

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

ftdi_context* ftdi_new() {
    Fake().calls.push_back("new");
    if (Fake().newFails) return nullptr;
    auto* context = new ftdi_context{};
    context->usb_read_timeout = 5000;  // libftdi's defaults
    context->usb_write_timeout = 5000;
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

int ftdi_usb_open_desc(ftdi_context*, int vendor, int product, const char* description,
                       const char* serial) {
    Fake().calls.push_back("open_desc " + Hex(vendor) + " " + Hex(product) + " \"" +
                           (description ? description : "(null)") + "\"" +
                           (serial ? std::string(" serial ") + serial : std::string()));
    return Fake().openResult;
}

int ftdi_set_latency_timer(ftdi_context*, unsigned char latency) {
    Fake().calls.push_back("set_latency_timer " + std::to_string(latency));
    return Fake().latencyResult;
}

int ftdi_usb_close(ftdi_context*) {
    Fake().calls.push_back("usb_close");
    return 0;
}

int ftdi_usb_reset(ftdi_context*) {
    Fake().calls.push_back("usb_reset");
    return 0;
}

int ftdi_tciflush(ftdi_context*) {
    Fake().calls.push_back("tciflush");
    return 0;
}

int ftdi_tcoflush(ftdi_context*) {
    Fake().calls.push_back("tcoflush");
    return 0;
}

int ftdi_set_bitmode(ftdi_context*, unsigned char bitmask, unsigned char mode) {
    Fake().calls.push_back("set_bitmode " + std::to_string(bitmask) + " " + std::to_string(mode));
    return 0;
}

int ftdi_write_data(ftdi_context* context, const unsigned char* buf, int size) {
    Fake().calls.push_back("write_data " + std::to_string(size));
    Fake().writeTimeoutSeen = context->usb_write_timeout;
    if (Fake().writeResult < 0) return Fake().writeResult;
    Fake().written.insert(Fake().written.end(), buf, buf + size);
    return size;
}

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
    if (Fake().clock != nullptr) Fake().clock->Advance(answer.takes);
    if (answer.error < 0) return answer.error;
    // Bytes beyond `size` stay queued for the next call, as libftdi keeps them.
    const int count = std::min(size, static_cast<int>(answer.bytes.size()));
    std::copy_n(answer.bytes.begin(), count, buf);
    if (count < static_cast<int>(answer.bytes.size())) {
        answer.bytes.erase(answer.bytes.begin(), answer.bytes.begin() + count);
        answer.takes = {};
        Fake().reads.push_front(answer);
    }
    return count;
}
