#pragma once
// A stand-in for libftdi1, linked in its place, so the channel code can be driven without a
// bridge attached. It records each call as a short text and answers as scripted.

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "usb/clock.h"

namespace vmx::test {

struct FakeFtdi {
    // One part on the fake bus with the bridge's ids.
    struct Part {
        uint8_t bus = 1;
        std::vector<uint8_t> ports{2};
        uint8_t address = 5;
        std::string product = "Dual RS232";
        std::string serial = "FT000001";
        bool stringsFail = false;  // its node cannot be opened for the strings
    };

    // One ftdi_read_data answer: these bytes, or `error` when negative; `takes` of time on
    // `clock` (if set) pass during the call. An empty script answers 0 bytes.
    struct ReadAnswer {
        std::vector<unsigned char> bytes;
        int error = 0;
        std::chrono::milliseconds takes{0};
    };

    // Scripted results (0 = success) of the calls that can fail.
    bool newFails = false;
    int setInterfaceResult = 0;
    std::vector<Part> parts{Part{}};
    int findAllResult = 0;  // negative: listing fails; otherwise the parts' count is returned
    int openResult = 0;
    // What libusb_kernel_driver_active answers on an open handle (0: no driver bound; the
    // device is there).
    int driverActiveResult = 0;
    int resetResult = 0;
    int flushResult = 0;
    int bitmodeResult = 0;
    int closeResult = 0;
    int latencyResult = 0;
    int writeResult = 0;  // negative: the write fails; otherwise all bytes are written
    std::deque<ReadAnswer> reads;
    // Once the script is spent, a read waits out the context's usb_read_timeout on `clock`
    // before it answers 0 bytes, as a bulk transfer from a device that sends nothing does;
    // otherwise it answers 0 at once.
    bool silenceWaits = false;
    usb::ManualClock* clock = nullptr;

    // What happened.
    std::vector<std::string> calls;
    std::vector<unsigned char> written;
    int liveContexts = 0;
    int readTimeoutSeen = -1;           // the context's usb_read_timeout at the last read
    std::vector<int> readTimeoutsSeen;  // ... at every read, in order
    int writeTimeoutSeen = -1;
};

// The one fake every libftdi entry point uses; tests reset it in SetUp.
FakeFtdi& Fake();

}  // namespace vmx::test
