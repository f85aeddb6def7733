// The libftdi device layer against a recording stand-in for libftdi (fake_ftdi.cpp).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libusb.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fake_ftdi.h"
#include "usb/clock.h"
#include "usb/ftdi_library.h"

namespace vmx::usb {
namespace {

using std::chrono::milliseconds;
using test::Fake;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;
using Calls = std::vector<std::string>;

// The ids as Hex in the fake writes them, without the leading zero of 0x0403.
const std::string kFindAll = "find_all 0x403 0x6010";
// Built from the library's constant, so a changed latency needs no change here.
const std::string kSetLatency = "set_latency_timer " + std::to_string(kLatencyTimerMs);

// Stands for a channel the caller still held when it called Open again.
class StaleChannel final : public Channel {
  public:
    // Keeps a reference, so the flag must outlive the channel.
    explicit StaleChannel(bool& destroyed) : destroyed_(destroyed) {}
    ~StaleChannel() override { destroyed_ = true; }
    Status Reset() override { return Status::Ok; }
    Status Purge(uint32_t) override { return Status::Ok; }
    Status SetBitMode(uint8_t, uint8_t) override { return Status::Ok; }
    Status SetTimeouts(uint32_t, uint32_t) override { return Status::Ok; }
    Status Write(std::span<const uint8_t>, uint32_t&) override { return Status::Ok; }
    Status Read(std::span<uint8_t>, uint32_t&) override { return Status::Ok; }
    Status Close() override { return Status::Ok; }

  private:
    bool& destroyed_;
};

class FtdiChannelTest : public testing::Test {
  protected:
    void SetUp() override { ResetFake(); }
    // The channel goes first because it holds a libftdi context until it is closed or destroyed;
    // only then can the count of live contexts be expected to be 0. This checks each test in the
    // fixture for leaks, also those that never look at the count.
    void TearDown() override {
        channel_.reset();
        EXPECT_EQ(Fake().liveContexts, 0) << "a libftdi context was not freed";
    }

    // The new fake drops the script, the log and the counters, and with them the clock pointer,
    // which must be set again. The clock itself is not turned back, so tests measure differences
    // between two readings.
    void ResetFake() {
        Fake() = test::FakeFtdi{};
        Fake().clock = &clock_;
    }

    // Opens channel A and forgets the calls the open made.
    void OpenA() {
        // A failed ASSERT here leaves OpenA but not the test that called it.
        ASSERT_EQ(library_.Open("Dual RS232 A", kOpenByDescription, channel_), Status::Ok);
        ASSERT_NE(channel_, nullptr);
        Fake().calls.clear();
    }

    // Declared ahead of the library that is built from it, and so destroyed after the library and
    // the channel.
    ManualClock clock_;
    // No sysfs: the fake's parts exist only for libusb, whatever this machine has plugged in.
    FtdiLibrary library_{clock_, "/nonexistent/vmx-no-sysfs"};
    std::unique_ptr<Channel> channel_;
};

// Compares the whole call log, so an extra call or a changed order fails as well. The interface
// has to be set before the device is opened, because libftdi claims the chosen interface while
// opening, and the list may be freed only once its device has been opened.
TEST_F(FtdiChannelTest, OpenSelectsTheChannelThenOpensTheFirstFittingPartWithShortLatency) {
    using Part = test::FakeFtdi::Part;
    // With the default bus 1 the paths are 1-1 for the probe, 1-1.4 for the blank and 1-3 for the
    // quad. The numbers in the expected calls are positions in a row's parts, not places in port
    // order.
    const Part probe{.ports = {1}, .product = "Dual RS232", .serial = "PROBE001"};
    const Part blank{.ports = {1, 4}, .product = "Dual RS232", .serial = ""};
    const Part quad{.ports = {3}, .product = "Quad Bridge X", .serial = "QUAD0001"};
    struct Row {
        const char* what;
        const char* description;
        std::vector<Part> parts;
        BridgeMatch match;
        const char* interfaceCall;
        Calls strings;        // the parts whose strings were read
        const char* openDev;  // the part opened
    };
    // A description is the product string, a space and the channel letter: "Quad Bridge X A" looks
    // for "Quad Bridge X" and selects interface 1, letter B interface 2. In the row by serial the
    // probe is second in the list but first in port order (1-1 before 1-1.4), so its strings are
    // read first and, as it fits, the blank's are never asked for.
    const Row rows[] = {
        {"channel A",
         "Dual RS232 A",
         {probe},
         {},
         "set_interface 1",
         {"get_strings 0"},
         "open_dev 0"},
        {"channel B",
         "Dual RS232 B",
         {probe},
         {},
         "set_interface 2",
         {"get_strings 0"},
         "open_dev 0"},
        {"the product string decides",
         "Quad Bridge X A",
         {probe, quad},
         {},
         "set_interface 1",
         {"get_strings 0", "get_strings 1"},
         "open_dev 1"},
        {"several fit: the first",
         "Dual RS232 A",
         {probe, blank},
         {},
         "set_interface 1",
         {"get_strings 0"},
         "open_dev 0"},
        {"by serial, in port order",
         "Dual RS232 A",
         {blank, probe},
         {.serial = "PROBE001"},
         "set_interface 1",
         {"get_strings 1"},
         "open_dev 1"},
        {"by path (a part without serial)",
         "Dual RS232 A",
         {probe, blank},
         {.path = "1-1.4", .vendorId = 0x0403, .productId = 0x6010, .description = "Dual RS232"},
         "set_interface 1",
         {"get_strings 0", "get_strings 1"},
         "open_dev 1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ResetFake();
        Fake().parts = row.parts;
        // The library lives through all the rows, so each one must replace the selection of the
        // row before, if only with an empty one.
        library_.Select(row.match);
        EXPECT_EQ(library_.Open(row.description, kOpenByDescription, channel_), Status::Ok);
        EXPECT_NE(channel_, nullptr);
        Calls expected = {"new", row.interfaceCall, kFindAll};
        expected.insert(expected.end(), row.strings.begin(), row.strings.end());
        expected.insert(expected.end(), {row.openDev, kSetLatency, "list_free"});
        EXPECT_THAT(Fake().calls, ElementsAreArray(expected));
        // Must happen before the next row resets the fake: a later close would add its calls to
        // the new log and take the new count of contexts below 0.
        channel_.reset();
        EXPECT_EQ(Fake().liveContexts, 0);
    }
    library_.Select({});
}

TEST_F(FtdiChannelTest, ListShowsEveryPartWithItsStringsAndPathAndOpensNone) {
    using Part = test::FakeFtdi::Part;
    // Listed against port order on purpose: the part at index 1 sits at 1-4 and the one at index 0
    // at 3-1.2.7, so the result has to come out reversed. The path is the bus, a dash and the
    // ports joined by dots.
    Fake().parts = {Part{.bus = 3, .ports = {1, 2, 7}, .product = "Dual RS232", .serial = "A1"},
                    Part{.bus = 1, .ports = {4}, .product = "JTAG probe", .serial = ""}};
    std::vector<BridgeInfo> found;
    ASSERT_EQ(library_.List(found), Status::Ok);
    ASSERT_EQ(found.size(), 2u);  // in port order
    EXPECT_EQ(found[0].serial, "");
    EXPECT_EQ(found[0].description, "JTAG probe");
    EXPECT_EQ(found[0].path, "1-4");
    EXPECT_EQ(found[1].serial, "A1");
    EXPECT_EQ(found[1].description, "Dual RS232");
    EXPECT_EQ(found[1].path, "3-1.2.7");
    for (const BridgeInfo& info : found) {
        EXPECT_EQ(info.vendorId, 0x0403);
        EXPECT_EQ(info.productId, 0x6010);
        EXPECT_EQ(info.access, BridgeAccess::Ok);  // the fake's nodes are nowhere
    }
    // The strings are read in port order too, index 1 before index 0, and no open_dev appears
    // between them.
    EXPECT_THAT(Fake().calls, ElementsAre("new", kFindAll, "get_strings 1", "get_strings 0",
                                          "list_free", "free"));

    ResetFake();
    // The vector still holds the two parts found above, so the check for empty proves that a
    // failed List clears it.
    Fake().findAllResult = -3;
    EXPECT_EQ(library_.List(found), Status::DeviceNotOpened);
    EXPECT_TRUE(found.empty());
    EXPECT_EQ(Fake().liveContexts, 0);
}

// The rows follow an open step by step, each stopped a little later than the one before, and the
// expected calls grow with them. What was taken is given back in reverse: the device is closed,
// then the list freed, then the context.
TEST_F(FtdiChannelTest, FailedOpenLeavesNoChannelAndFreesWhatItTook) {
    struct Row {
        const char* what;
        const char* description;
        uint32_t flags = kOpenByDescription;
        // Takes the library as well as the fake, since one row fails through the selection and not
        // through a scripted result.
        std::function<void(FtdiLibrary&, test::FakeFtdi&)> arrange =
            [](FtdiLibrary&, test::FakeFtdi&) {};  // fake as reset
        Status status;
        Calls calls;
    };
    // Bad flags and descriptions without a known channel letter are turned down before a context
    // exists, hence the empty logs. With no parts on the bus the list is null, and no list_free is
    // expected. A device that was opened but refused the latency timer must be closed again, which
    // is why usb_close appears in the last row alone.
    const Row rows[] = {
        {.what = "flag other than by description",
         .description = "Dual RS232 A",
         .flags = 1,
         .status = Status::InvalidParameter,
         .calls = {}},
        {.what = "no channel letter",
         .description = "Dual RS232",
         .status = Status::DeviceNotFound,
         .calls = {}},
        {.what = "unknown channel letter",
         .description = "Dual RS232 C",
         .status = Status::DeviceNotFound,
         .calls = {}},
        {.what = "libusb cannot start",
         .description = "Dual RS232 A",
         .arrange = [](FtdiLibrary&, test::FakeFtdi& f) { f.newFails = true; },
         .status = Status::DeviceNotOpened,
         .calls = {"new"}},
        {.what = "interface refused",
         .description = "Dual RS232 A",
         .arrange = [](FtdiLibrary&, test::FakeFtdi& f) { f.setInterfaceResult = -1; },
         .status = Status::DeviceNotOpened,
         .calls = {"new", "set_interface 1", "free"}},
        {.what = "bus not listed",
         .description = "Dual RS232 A",
         .arrange = [](FtdiLibrary&, test::FakeFtdi& f) { f.findAllResult = -3; },
         .status = Status::DeviceNotOpened,
         .calls = {"new", "set_interface 1", kFindAll, "free"}},
        {.what = "no such device",
         .description = "Dual RS232 A",
         .arrange = [](FtdiLibrary&, test::FakeFtdi& f) { f.parts.clear(); },
         .status = Status::DeviceNotFound,
         .calls = {"new", "set_interface 1", kFindAll, "free"}},
        {.what = "another product string",
         .description = "Dual RS232 A",
         .arrange = [](FtdiLibrary&, test::FakeFtdi& f) { f.parts[0].product = "Dual RS232-HS"; },
         .status = Status::DeviceNotFound,
         .calls = {"new", "set_interface 1", kFindAll, "get_strings 0", "list_free", "free"}},
        {.what = "the selection fits no part",
         .description = "Dual RS232 A",
         .arrange = [](FtdiLibrary& l, test::FakeFtdi&) { l.Select({.serial = "OTHER"}); },
         .status = Status::DeviceNotFound,
         .calls = {"new", "set_interface 1", kFindAll, "get_strings 0", "list_free", "free"}},
        {.what = "device there but not openable",
         .description = "Dual RS232 A",
         .arrange = [](FtdiLibrary&, test::FakeFtdi& f) { f.openResult = -5; },
         .status = Status::DeviceNotOpened,
         .calls = {"new", "set_interface 1", kFindAll, "get_strings 0", "open_dev 0", "list_free",
                   "free"}},
        {.what = "latency timer refused",
         .description = "Dual RS232 A",
         .arrange = [](FtdiLibrary&, test::FakeFtdi& f) { f.latencyResult = -1; },
         .status = Status::DeviceNotOpened,
         .calls = {"new", "set_interface 1", kFindAll, "get_strings 0", "open_dev 0", kSetLatency,
                   "usb_close", "list_free", "free"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ResetFake();
        // Clears the selection that the "fits no part" row leaves behind; the rows after it would
        // find no device otherwise.
        library_.Select({});
        row.arrange(library_, Fake());
        bool staleDestroyed = false;
        // Open must drop the channel it is handed even when it fails early, such as on a bad flag,
        // so that the caller cannot go on using the old one by mistake.
        channel_ = std::make_unique<StaleChannel>(staleDestroyed);

        EXPECT_EQ(library_.Open(row.description, row.flags, channel_), row.status);
        EXPECT_EQ(channel_, nullptr);
        EXPECT_TRUE(staleDestroyed);
        EXPECT_THAT(Fake().calls, ElementsAreArray(row.calls));
        // Holds for the row where ftdi_new fails too, since the fake counts no context for it.
        EXPECT_EQ(Fake().liveContexts, 0);
    }
    library_.Select({});
}

// A failed call is put to the device: gone when libusb says the device has left (or, should
// that ask fail otherwise, when the node is gone too), an I/O error while it still answers.
TEST_F(FtdiChannelTest, AFailedCallIsGoneOnlyWhenTheDeviceHasLeft) {
    struct Row {
        const char* what;
        std::function<void(test::FakeFtdi&)> fail;
        std::function<Status(Channel&)> act;
    };
    // Shared by both read rows and by the time-out check at the end.
    const auto read = [](Channel& c) {
        std::array<uint8_t, 2> buffer{};
        uint32_t count = 0;
        return c.Read(buffer, count);
    };
    // The read that returns LIBUSB_ERROR_NO_DEVICE is held to the same results as the others: its
    // code alone does not settle that the device has gone, and the channel still asks.
    const Row rows[] = {
        {"write", [](test::FakeFtdi& f) { f.writeResult = -1; },
         [](Channel& c) {
             const std::array<uint8_t, 1> byte{0xAA};
             uint32_t count = 0;
             return c.Write(byte, count);
         }},
        {"read (libusb's code passed up)",
         [](test::FakeFtdi& f) { f.reads = {{.bytes = {}, .error = LIBUSB_ERROR_NO_DEVICE}}; },
         read},
        {"read (another code)", [](test::FakeFtdi& f) { f.reads = {{.bytes = {}, .error = -1}}; },
         read},
        {"purge", [](test::FakeFtdi& f) { f.flushResult = -1; },
         [](Channel& c) { return c.Purge(kPurgeRx | kPurgeTx); }},
        {"bit mode", [](test::FakeFtdi& f) { f.bitmodeResult = -1; },
         [](Channel& c) { return c.SetBitMode(0, kBitModeMpsse); }},
        {"reset", [](test::FakeFtdi& f) { f.resetResult = -1; },
         [](Channel& c) { return c.Reset(); }},
    };
    struct Device {
        const char* what;
        int driverActive;
        Status status;
    };
    // The middle value is what the fake answers when asked about the kernel driver. 0 means the
    // device replied, so the failure counts as an I/O error.
    const Device devices[] = {
        {"still there", 0, Status::IoError},
        {"left the bus", LIBUSB_ERROR_NO_DEVICE, Status::DeviceGone},
        // The ask itself failed; the fake's node is nowhere, as a vanished part's.
        {"cannot tell, node gone", LIBUSB_ERROR_IO, Status::DeviceGone},
    };
    for (const Row& row : rows) {
        for (const Device& device : devices) {
            SCOPED_TRACE(std::string(row.what) + ", device " + device.what);
            ResetFake();
            OpenA();
            // Scripted after OpenA, so that the failure meets the operation and not the open.
            row.fail(Fake());
            Fake().driverActiveResult = device.driverActive;
            EXPECT_EQ(row.act(*channel_), device.status);
            // The question is the last call made. Channel A is interface 0 here, as libusb counts
            // from 0, while libftdi's own number for it is 1.
            EXPECT_EQ(Fake().calls.back(), "kernel_driver_active 0");
            channel_.reset();
        }
    }

    // A read that only timed out asks nothing and is no failure.
    ResetFake();
    OpenA();
    // Were the channel to ask now, the answer would turn this read into DeviceGone.
    Fake().driverActiveResult = LIBUSB_ERROR_NO_DEVICE;
    // The script is empty and the fake answers at once, so the read runs until these 5 ms are used
    // up on the manual clock.
    ASSERT_EQ(channel_->SetTimeouts(5, 5), Status::Ok);
    EXPECT_EQ(read(*channel_), Status::Ok);
    EXPECT_THAT(Fake().calls, testing::Not(testing::Contains("kernel_driver_active 0")));
}

TEST_F(FtdiChannelTest, ControlOperationsReachTheMatchingLibftdiCalls) {
    struct Row {
        const char* what;
        std::function<Status(Channel&)> act;
        Status status;
        Calls calls;
    };
    // The log shows masks and modes in decimal, so 0xFB appears as 251. A purge with an unknown
    // bit is refused as a whole: the valid receive bit beside it is not acted on, and the log
    // stays empty.
    const Row rows[] = {
        {.what = "reset",
         .act = [](Channel& c) { return c.Reset(); },
         .status = Status::Ok,
         .calls = {"usb_reset"}},
        {.what = "purge receive buffer",
         .act = [](Channel& c) { return c.Purge(kPurgeRx); },
         .status = Status::Ok,
         .calls = {"tciflush"}},
        {.what = "purge transmit buffer",
         .act = [](Channel& c) { return c.Purge(kPurgeTx); },
         .status = Status::Ok,
         .calls = {"tcoflush"}},
        {.what = "purge both",
         .act = [](Channel& c) { return c.Purge(kPurgeRx | kPurgeTx); },
         .status = Status::Ok,
         .calls = {"tciflush", "tcoflush"}},
        {.what = "purge with an unknown bit",
         .act = [](Channel& c) { return c.Purge(kPurgeRx | 4); },
         .status = Status::InvalidParameter,
         .calls = {}},
        {.what = "MPSSE bit mode",
         .act = [](Channel& c) { return c.SetBitMode(0x00, kBitModeMpsse); },
         .status = Status::Ok,
         .calls = {"set_bitmode 0 2"}},
        {.what = "bit mode with a line mask",
         .act = [](Channel& c) { return c.SetBitMode(0xFB, kBitModeReset); },
         .status = Status::Ok,
         .calls = {"set_bitmode 251 0"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ResetFake();
        OpenA();
        EXPECT_EQ(row.act(*channel_), row.status);
        // OpenA has emptied the log, so it holds the operation's calls alone.
        EXPECT_THAT(Fake().calls, ElementsAreArray(row.calls));
        channel_.reset();
    }
}

TEST_F(FtdiChannelTest, TimeoutsBoundTransfersAndTheReadDeadline) {
    OpenA();
    std::array<uint8_t, 6> answer{};
    // A value no transfer here can yield, so that a count left untouched is noticed.
    uint32_t count = 99;

    // Until set, reads wait as long as libftdi's own transfer time-out.
    auto start = clock_.Now();
    EXPECT_EQ(channel_->Read(answer, count), Status::Ok);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(clock_.Now() - start, milliseconds(5000));

    ASSERT_EQ(channel_->SetTimeouts(300, 250), Status::Ok);
    // Drops the time-outs of the first read, which began at 5000.
    Fake().readTimeoutsSeen.clear();
    start = clock_.Now();
    EXPECT_EQ(channel_->Read(answer, count), Status::Ok);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(clock_.Now() - start, milliseconds(300));
    // Each poll may wait only the time left: all of it at first, the last millisecond last.
    ASSERT_FALSE(Fake().readTimeoutsSeen.empty());
    EXPECT_EQ(Fake().readTimeoutsSeen.front(), 300);
    EXPECT_EQ(Fake().readTimeoutsSeen.back(), 1);
    EXPECT_EQ(channel_->Write(answer, count), Status::Ok);
    EXPECT_EQ(Fake().writeTimeoutSeen, 250);

    // Out of range: refused, the previous time-outs stay.
    EXPECT_EQ(channel_->SetTimeouts(0x80000000u, 250), Status::InvalidParameter);
    EXPECT_EQ(channel_->SetTimeouts(300, 0xFFFFFFFFu), Status::InvalidParameter);
    // Reading again for 300 ms shows that the refused calls changed nothing.
    start = clock_.Now();
    EXPECT_EQ(channel_->Read(answer, count), Status::Ok);
    EXPECT_EQ(clock_.Now() - start, milliseconds(300));

    // Zero never becomes libusb's "wait for ever"; the read polls once.
    ASSERT_EQ(channel_->SetTimeouts(0, 0), Status::Ok);
    // Leaves the single poll of the next read as the whole log.
    Fake().calls.clear();
    EXPECT_EQ(channel_->Read(answer, count), Status::Ok);
    EXPECT_THAT(Fake().calls, ElementsAre("read_data 6"));
    // The zero reaches libftdi as 1 ms, for reads and for writes alike.
    EXPECT_EQ(Fake().readTimeoutSeen, 1);
    EXPECT_EQ(channel_->Write(answer, count), Status::Ok);
    EXPECT_EQ(Fake().writeTimeoutSeen, 1);
}

TEST_F(FtdiChannelTest, ReadJoinsPartialAnswersAndAsksOnlyForTheRest) {
    OpenA();
    ASSERT_EQ(channel_->SetTimeouts(300, 300), Status::Ok);
    // The four answers bring 1, 0, 2 and 4 bytes for a buffer of 6. What is still missing goes 6,
    // 5, 5, 3, which are the sizes asked for below; the empty answer neither ends the read nor
    // changes the rest. Of the last answer three bytes are taken, and 0x9A stays queued in the
    // fake.
    Fake().reads = {{{0xFA}}, {}, {{0xAA, 0x12}}, {{0x34, 0x56, 0x78, 0x9A}}};
    std::array<uint8_t, 6> answer{};
    uint32_t received = 0;

    EXPECT_EQ(channel_->Read(answer, received), Status::Ok);
    EXPECT_EQ(received, 6u);
    EXPECT_THAT(answer, ElementsAre(0xFA, 0xAA, 0x12, 0x34, 0x56, 0x78));
    EXPECT_THAT(Fake().calls,
                ElementsAre("read_data 6", "read_data 5", "read_data 5", "read_data 3"));
}

// A device that sends part of an answer and then nothing: every libftdi read waits out its
// usb_read_timeout, so each may only be given the time left, and the read ends on time.
TEST_F(FtdiChannelTest, ADeviceThatStopsPartWayEndsTheReadByItsTimeOut) {
    // Each poll is given 300 ms less the time already gone: after 250 ms 50 are left, after 120
    // and another 100 ms 180 and then 80. In the third row the empty answer comes at 299 ms, the
    // channel pauses for kIdleReadPause, and the last poll waits its 1 ms, so the read ends at 300
    // ms plus that pause.
    const struct {
        const char* what;
        std::deque<test::FakeFtdi::ReadAnswer> reads;  // then silence
        uint32_t received;
        std::vector<int> timeoutsSeen;
        // Counted in nanoseconds so that kIdleReadPause can be added without rounding.
        std::chrono::nanoseconds elapsed = milliseconds(300);
    } rows[] = {
        {.what = "two bytes after 250 ms",
         .reads = {{.bytes = {0xFA, 0xAA}, .takes = milliseconds(250)}},
         .received = 2,
         .timeoutsSeen = {300, 50}},
        {.what = "pieces after 120 and 100 ms",
         .reads = {{.bytes = {0x01}, .takes = milliseconds(120)},
                   {.bytes = {0x02, 0x03}, .takes = milliseconds(100)}},
         .received = 3,
         .timeoutsSeen = {300, 180, 80}},
        {.what = "the last poll at the deadline still gets 1 ms, never 0 (for ever)",
         .reads = {{.bytes = {0x01}, .takes = milliseconds(299)},
                   {.bytes = {}, .takes = milliseconds(0)}},
         .received = 1,
         .timeoutsSeen = {300, 1, 1},
         .elapsed = milliseconds(300) + kIdleReadPause},
        {.what = "nothing", .reads = {}, .received = 0, .timeoutsSeen = {300}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ResetFake();
        OpenA();
        ASSERT_EQ(channel_->SetTimeouts(300, 300), Status::Ok);
        Fake().reads = row.reads;
        // From here on a read past the end of the script uses up its whole time-out on the clock,
        // in place of answering at once.
        Fake().silenceWaits = true;
        std::array<uint8_t, 6> answer{};
        // The row without any answer must set this to 0 itself.
        uint32_t received = 99;
        const auto start = clock_.Now();

        EXPECT_EQ(channel_->Read(answer, received), Status::Ok);
        EXPECT_EQ(received, row.received);
        // Can be exact, because time on the manual clock passes only when it is moved on.
        EXPECT_EQ(clock_.Now() - start, row.elapsed);
        EXPECT_EQ(Fake().readTimeoutsSeen, row.timeoutsSeen);
        channel_.reset();
    }
}

TEST_F(FtdiChannelTest, ReadErrorReportsTheBytesThatCameBeforeIt) {
    OpenA();
    // Two bytes, then an error, then a byte that must not be fetched: the log ends with the
    // question about the device, with no third read_data. The caller learns of both the failure
    // and the two bytes.
    Fake().reads = {{{0xFA, 0xAA}}, {{}, -7}, {{0x01}}};
    std::array<uint8_t, 4> answer{};
    uint32_t received = 0;

    EXPECT_EQ(channel_->Read(answer, received), Status::IoError);
    EXPECT_EQ(received, 2u);
    EXPECT_THAT(Fake().calls, ElementsAre("read_data 4", "read_data 2", "kernel_driver_active 0"));
}

TEST_F(FtdiChannelTest, WriteSendsTheBytesAndReportsTheCount) {
    OpenA();
    const std::array<uint8_t, 3> bytes{0x80, 0x18, 0xFB};
    uint32_t written = 99;

    EXPECT_EQ(channel_->Write(bytes, written), Status::Ok);
    EXPECT_EQ(written, 3u);
    EXPECT_THAT(Fake().written, ElementsAre(0x80, 0x18, 0xFB));

    // An empty write succeeds without reaching libftdi; the log at the end of the test has two
    // write_data calls for the three writes.
    EXPECT_EQ(channel_->Write(std::span<const uint8_t>(), written), Status::Ok);
    EXPECT_EQ(written, 0u);

    Fake().writeResult = -1;
    // Set again so that the 0 below has to come from the failed write and not from the empty one
    // before it.
    written = 99;
    EXPECT_EQ(channel_->Write(bytes, written), Status::IoError);
    EXPECT_EQ(written, 0u);
    EXPECT_THAT(Fake().calls,
                ElementsAre("write_data 3", "write_data 3", "kernel_driver_active 0"));
}

// Close frees the context while the channel object lives on, so each later operation has to notice
// this before it touches libftdi. TearDown then destroys the closed channel, and its count of
// contexts would fall below 0 if the destructor freed a second time.
TEST_F(FtdiChannelTest, AfterCloseEveryOperationIsAnInvalidHandle) {
    OpenA();
    EXPECT_EQ(channel_->Close(), Status::Ok);
    EXPECT_THAT(Fake().calls, ElementsAre("usb_close", "free"));
    EXPECT_EQ(Fake().liveContexts, 0);
    Fake().calls.clear();

    std::array<uint8_t, 2> buffer{};
    // Both transfers must set the count to 0 even though they are refused; it is put back to 99
    // between them to check each on its own.
    uint32_t count = 99;
    EXPECT_EQ(channel_->Reset(), Status::InvalidHandle);
    EXPECT_EQ(channel_->Purge(kPurgeRx), Status::InvalidHandle);
    EXPECT_EQ(channel_->SetBitMode(0, kBitModeMpsse), Status::InvalidHandle);
    EXPECT_EQ(channel_->SetTimeouts(300, 300), Status::InvalidHandle);
    EXPECT_EQ(channel_->Write(buffer, count), Status::InvalidHandle);
    EXPECT_EQ(count, 0u);
    count = 99;
    EXPECT_EQ(channel_->Read(buffer, count), Status::InvalidHandle);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(channel_->Close(), Status::InvalidHandle);
    // Refused calls leave no trace in the log, not even the question whether the device is still
    // there.
    EXPECT_THAT(Fake().calls, IsEmpty());
}

// The destructor makes the same two calls in the same order as an explicit Close, the device first
// and then the context.
TEST_F(FtdiChannelTest, DroppingAnOpenChannelClosesIt) {
    OpenA();
    channel_.reset();
    EXPECT_THAT(Fake().calls, ElementsAre("usb_close", "free"));
    EXPECT_EQ(Fake().liveContexts, 0);
}

}  // namespace
}  // namespace vmx::usb
