// The USB-level faults a bench shows, through libftdi on the emulated FT2232: the text or
// result code a user sees, within the time-outs, and the channel closed exactly once.

#include <chrono>
#include <functional>
#include <string>

#include "bridge/bridge_link.h"
#include "chip/register_map.h"
#include "tests/emu/emu_fixture.h"

namespace vmx::emutest {
namespace {

using namespace std::chrono_literals;

// Expected by the two bring-up cases in which the channel opens but no data comes back. Both of
// them also expect one release, because a channel that was opened has to be closed again.
const std::string kSilent = std::string(kTextNoResponse) + " (0x00)";

// The fault is in place before Open(), so the bring-up itself runs into it. What a case expects
// depends on how far the open gets: kTextNotResponding and no release when the channel was never
// claimed, kSilent and one release when it was.
TEST_F(EmulatedUsbTest, FaultsAtBringUpShowTheirText) {
    const struct {
        const char* name;
        const char* product;
        // Takes both objects because some faults belong to the bus (unplugged, access denied) and
        // others to the device's endpoints.
        std::function<void(emu::Ft2232Device&, emu::EmulatedBus&)> fault;
        bool dropPermissionOverride;
        std::string text;
        int releases;  // the channel closed once when it was open
        std::chrono::milliseconds within;
    } cases[] = {
        {.name = "unplugged",
         .product = "Dual RS232",
         .fault = [](emu::Ft2232Device&, emu::EmulatedBus& b) { b.Unplug(); },
         .dropPermissionOverride = false,
         .text = kTextNotResponding,
         .releases = 0,
         .within = 5ms},  // a few control transfers
        {.name = "wrong product string",
         .product = "Single RS232-HS",
         .fault = [](emu::Ft2232Device&, emu::EmulatedBus&) {},
         .dropPermissionOverride = false,
         .text = kTextNotResponding,
         .releases = 0,
         .within = 5ms},  // a few control transfers
        {.name = "device node without permission",
         .product = "Dual RS232",
         .fault = [](emu::Ft2232Device&, emu::EmulatedBus& b) { b.DenyAccess(); },
         .dropPermissionOverride = true,
         .text = kTextNotResponding,
         .releases = 0,
         .within = 5ms},  // a few control transfers
        {.name = "stalled endpoint",
         .product = "Dual RS232",
         .fault = [](emu::Ft2232Device& d,
                     emu::EmulatedBus&) { d.InjectFault(emu::UsbFault::StalledEndpoint); },
         .dropPermissionOverride = false,
         .text = kSilent,
         .releases = 1,
         .within = 200ms},  // the settle pause; the failed reads end at once
        {.name = "only status bytes",
         .product = "Dual RS232",
         .fault = [](emu::Ft2232Device& d,
                     emu::EmulatedBus&) { d.InjectFault(emu::UsbFault::StatusOnly); },
         .dropPermissionOverride = false,
         .text = kSilent,
         .releases = 1,
         .within = 6200ms},  // the settle pause and two read time-outs of 3000 ms
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        emu::DeviceConfig config;
        config.product = c.product;
        // The product string is part of the configuration, so it has to be set before the device
        // is plugged in; the other faults act on the device that this call creates.
        Plug(config);
        c.fault(*device, *bus);
        // Taken after the fault is set up, so that the bound covers the open alone.
        const auto before = clock.Now();
        std::string text;
        {
            // The optional creates the object only for the case that asks for it. The inner block
            // ends its life right after Open(), so the checks and the next case run without it.
            std::optional<WithoutPermissionOverride> asUser;
            if (c.dropPermissionOverride) asUser.emplace();
            text = Open();
        }
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(link->bridgeReady(), 0);
        EXPECT_FALSE(link->isOpen());
        EXPECT_LE(clock.Now() - before, c.within);
        // The link already reports itself closed here, so this extra close must not add a release:
        // the count stays 0 or 1 as the table says.
        link->CloseBridge();
        EXPECT_EQ(device->releaseCount(), c.releases);
        EXPECT_FALSE(device->claimed(0));
        TearDown();
    }
}

// Here the open succeeds first and the fault strikes afterwards, so the failures show as result
// codes of single accesses and not as a bring-up text.
TEST_F(EmulatedUsbTest, FaultsInARunFailTheAccesses) {
    const struct {
        const char* name;
        std::function<void(emu::Ft2232Device&, emu::EmulatedBus&)> fault;
        // Expected codes of one read followed by one write. With UnplugAfter and a count of 1, the
        // read uses up the one access still allowed and the write is the first to fail.
        int32_t read, write;
        bool reopens;
        std::chrono::milliseconds within;  // for both accesses
    } cases[] = {
        {.name = "unplugged",
         .fault = [](emu::Ft2232Device&, emu::EmulatedBus& b) { b.Unplug(); },
         .read = ERR_READ,
         .write = ERR_WRITE,
         .reopens = false,
         .within = 10ms},
        {.name = "unplugged after one more access",
         .fault = [](emu::Ft2232Device& d,
                     emu::EmulatedBus&) { d.InjectFault(emu::UsbFault::UnplugAfter, 1); },
         .read = RESULT_OK,
         .write = ERR_WRITE,
         .reopens = false,
         .within = 10ms},
        {.name = "stalled endpoint",
         .fault = [](emu::Ft2232Device& d,
                     emu::EmulatedBus&) { d.InjectFault(emu::UsbFault::StalledEndpoint); },
         .read = ERR_READ,
         .write = ERR_WRITE,
         .reopens = true,
         .within = 10ms},
        {.name = "only status bytes",
         .fault = [](emu::Ft2232Device& d,
                     emu::EmulatedBus&) { d.InjectFault(emu::UsbFault::StatusOnly); },
         .read = ERR_READ,
         .write = RESULT_OK,
         .reopens = true,
         .within = 310ms},  // the read waits out its time-out of 300 ms
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Plug();
        // The fault must meet a working link; without a good open, the codes below would say
        // nothing about a running session.
        ASSERT_EQ(Open(), kTextReady);
        c.fault(*device, *bus);
        const auto before = clock.Now();
        // A marker that shows whether a failed read touched the caller's variable.
        uint32_t value = 0xDEADBEEF;
        EXPECT_EQ(link->ReadRegister(reg::COUNTER.number, reg::COUNTER.width, value), c.read);
        if (c.read != RESULT_OK) {
            EXPECT_EQ(value, 0xDEADBEEFu) << "a failed read changes nothing";
        }
        // Issued whatever the read returned. In the status-only case the read fails and this write
        // still has to report RESULT_OK, so one failed access must not block the next.
        EXPECT_EQ(link->WriteRegister(reg::PRESET_AMOUNT.number, reg::PRESET_AMOUNT.width, 7),
                  c.write);
        EXPECT_LE(clock.Now() - before, c.within);

        // Two closes in a row, yet the device may count only one release: the second has to be
        // harmless.
        link->CloseBridge();
        link->CloseBridge();
        EXPECT_EQ(device->releaseCount(), 1) << "closed exactly once";
        if (!c.reopens) {
            EXPECT_EQ(Open(), kTextNotResponding) << "the next open finds nothing";
        }
        TearDown();
    }
}

}  // namespace
}  // namespace vmx::emutest
