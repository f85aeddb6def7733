// The device model on its own, without umockdev: the usbdevfs rules libusb relies on and that
// the real path does not show on its own (a second handle, a discarded or abandoned URB, a
// request the part does not know, an idle IN endpoint).

#include "emu/ft2232_device.h"

#include <gtest/gtest.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>

#include "emu/virtual_clock.h"

namespace vmx::emu {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::nanoseconds kNoHold{0};

class DeviceModelTest : public ::testing::Test {
  protected:
    UrbIn Control(uint64_t id, std::vector<uint8_t> setup) {
        UrbIn urb;
        urb.id = id;
        urb.type = USBDEVFS_URB_TYPE_CONTROL;
        urb.length = 8 + 64;
        urb.data = std::move(setup);
        return urb;
    }
    UrbIn BulkIn(uint64_t id, uint8_t endpoint = 0x81) {
        UrbIn urb;
        urb.id = id;
        urb.type = USBDEVFS_URB_TYPE_BULK;
        urb.endpoint = endpoint;
        urb.length = 4096;
        return urb;
    }
    // Reaps with the clock moved on by each hold until something comes or `bound` has passed.
    std::optional<UrbOut> ReapWithin(const void* owner, std::chrono::nanoseconds bound) {
        const auto deadline = clock.Now() + bound;
        while (clock.Now() <= deadline) {
            const auto before = clock.Now();
            if (auto done = device.Reap(owner, 1ms)) return done;
            if (clock.Now() == before) clock.Advance(1ms);  // nothing pending: nothing waits
        }
        return std::nullopt;
    }

    VirtualClock clock;
    Ft2232Device device{DeviceConfig{}, clock};
    const int first = 0;
    const int second = 0;
};

TEST_F(DeviceModelTest, OneHandleHoldsAnInterfaceUntilItGoes) {
    EXPECT_EQ(device.Claim(0, &first), 0);
    EXPECT_EQ(device.Claim(0, &second), -EBUSY);
    EXPECT_EQ(device.Claim(1, &second), 0) << "channel B is free";
    EXPECT_EQ(device.Release(0, &second), -EINVAL) << "not its claim";
    device.Forget(&first);  // the handle closed without releasing
    EXPECT_EQ(device.Claim(0, &second), 0);
}

TEST_F(DeviceModelTest, DiscardedAndAbandonedUrbs) {
    ASSERT_EQ(device.Submit(BulkIn(1), &first), 0);
    EXPECT_EQ(device.Discard(1, &second), -EINVAL) << "another handle's URB";
    ASSERT_EQ(device.Discard(1, &first), 0);
    const std::optional<UrbOut> discarded = device.Reap(&first, kNoHold);
    ASSERT_TRUE(discarded);
    EXPECT_EQ(discarded->id, 1u);
    EXPECT_EQ(discarded->status, -ENOENT);

    ASSERT_EQ(device.Submit(BulkIn(2), &first), 0);
    device.Forget(&first);
    EXPECT_FALSE(ReapWithin(&first, 50ms)) << "the URB of a closed handle is gone";
}

TEST_F(DeviceModelTest, ControlRequests) {
    const struct {
        const char* name;
        std::vector<uint8_t> setup;
        int status;
        std::vector<uint8_t> answer;
    } cases[] = {
        {.name = "unknown vendor request stalls",
         .setup = {0x40, 0x55, 0, 0, 1, 0, 0, 0},
         .status = -EPIPE,
         .answer = {}},
        {.name = "request for a third channel stalls",
         .setup = {0x40, 0x09, 2, 0, 3, 0, 0, 0},
         .status = -EPIPE,
         .answer = {}},
        {.name = "latency timer of channel A, 16 ms at power-on",
         .setup = {0xC0, 0x0A, 0, 0, 1, 0, 1, 0},
         .status = 0,
         .answer = {16}},
        {.name = "modem status",
         .setup = {0xC0, 0x05, 0, 0, 1, 0, 2, 0},
         .status = 0,
         .answer = {0x31, 0x60}},
        {.name = "product string, cut to the length asked",
         .setup = {0x80, 0x06, 2, 3, 0x09, 0x04, 8, 0},
         .status = 0,
         .answer = {22, 0x03, 'D', 0, 'u', 0, 'a', 0}},
        {.name = "an unknown descriptor stalls",
         .setup = {0x80, 0x06, 0, 0x0F, 0, 0, 16, 0},
         .status = -EPIPE,
         .answer = {}},
    };
    uint64_t id = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(device.Submit(Control(++id, c.setup), &first), 0);
        const std::optional<UrbOut> done = ReapWithin(&first, 5ms);
        ASSERT_TRUE(done);
        EXPECT_EQ(done->status, c.status);
        EXPECT_EQ(done->data, c.answer);
        EXPECT_TRUE(done->control);
    }
}

// Nothing to send: the IN transfer waits for the latency timer, then ends with a packet of
// only the two status bytes. A timer of 4 ms is set first.
TEST_F(DeviceModelTest, AnIdleEndpointSendsStatusBytesWhenTheLatencyTimerRunsOut) {
    ASSERT_EQ(device.Submit(Control(1, {0x40, 0x09, 4, 0, 1, 0, 0, 0}), &first), 0);
    ASSERT_TRUE(ReapWithin(&first, 5ms));
    ASSERT_EQ(device.Submit(BulkIn(2), &first), 0);
    ASSERT_TRUE(ReapWithin(&first, 5ms));  // the timer has run out long ago: at once
    const auto start = clock.Now();
    ASSERT_EQ(device.Submit(BulkIn(3), &first), 0);
    const std::optional<UrbOut> done = ReapWithin(&first, 100ms);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->data, (std::vector<uint8_t>{0x31, 0x60}));
    EXPECT_EQ(done->actualLength, 2u);
    EXPECT_EQ(clock.Now() - start, 4ms);
}

}  // namespace
}  // namespace vmx::emu
