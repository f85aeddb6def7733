// Bring-up through FtdiLibrary, libftdi1 and libusb on the emulated FT2232: what the bridge
// link leaves on the device.

#include "bridge/bridge_link.h"
#include "tests/emu/emu_fixture.h"

namespace vmx::emutest {
namespace {

// Both speeds run through the same expectations, so the state left on the device must not depend
// on the speed.
const struct {
    const char* name;
    emu::Speed speed;
} kSpeeds[] = {
    {.name = "full speed 2232D", .speed = emu::Speed::Full},
    {.name = "high speed 2232H", .speed = emu::Speed::High},
};

TEST_F(EmulatedUsbTest, BringUpLeavesChannelAConfigured) {
    for (const auto& c : kSpeeds) {
        SCOPED_TRACE(c.name);
        Plug(AtSpeed(c.speed));
        EXPECT_EQ(Open(), kTextReady);
        EXPECT_EQ(link->bridgeReady(), 1);
        EXPECT_TRUE(device->claimed(0)) << "interface A";
        EXPECT_FALSE(device->claimed(1)) << "interface B";
        EXPECT_EQ(device->latencyTimer(0), usb::kLatencyTimerMs);
        // The low direction 0x0B is binary 1011: bits 0, 1 and 3 are outputs and bit 2 is an
        // input. The high direction 0x0F makes the lower four pins outputs.
        device->WithEngine([](const sim::MpsseEngine& engine) {
            EXPECT_TRUE(engine.mpsseMode());
            EXPECT_EQ(engine.clockDivisor(), 3);
            EXPECT_EQ(engine.lowValue(), 0xFF);
            EXPECT_EQ(engine.lowDirection(), 0x0B);
            EXPECT_EQ(engine.highValue(), 0x0F);
            EXPECT_EQ(engine.highDirection(), 0x0F);
            EXPECT_FALSE(engine.loopback());
        });
        EXPECT_EQ(bus->unknownRequests(), 0);
        link->CloseBridge();
        EXPECT_FALSE(device->claimed(0));
        // Exactly one release, since Plug made a new device for this round.
        EXPECT_EQ(device->releaseCount(), 1);
        // GoogleTest calls TearDown once more after the test, which does no harm because it just
        // resets pointers.
        TearDown();
    }
}

}  // namespace
}  // namespace vmx::emutest
