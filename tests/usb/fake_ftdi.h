#pragma once
// A stand-in for libftdi1, linked in its place, so the channel code can be driven without a
// bridge attached. It records each call as a short text and answers as scripted.

#include <deque>
#include <string>
#include <vector>

#include "usb/clock.h"

namespace vmx::test {

struct FakeFtdi {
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
    int openResult = 0;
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
