// The USB-level faults a bench shows, through libftdi on the emulated FT2232: the text or
// result code a user sees, within the time-outs, and the channel closed exactly once.

#include <chrono>
#include <functional>
#include <string>

#include "bridge/bridge_link.h"
#include "chip/register_map.h"
#include "tests/emu/emu_fixture.h"
#include "tests/support/cut_exchanges.h"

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

TEST_F(EmulatedUsbTest, FaultsInARunFailTheAccesses) {
    const struct {
        const char* name;
        std::function<void(emu::Ft2232Device&, emu::EmulatedBus&)> fault;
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
         // The read waits out its time-out of 300 ms; the write after it resets the engine
         // first, whose check waits two more and fails, so the write is not called done.
         .read = ERR_READ,
         .write = ERR_WRITE,
         .reopens = true,
         .within = 910ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Plug();
        ASSERT_EQ(Open(), kTextReady);
        c.fault(*device, *bus);
        const auto before = clock.Now();
        uint32_t value = 0xDEADBEEF;
        EXPECT_EQ(link->ReadRegister(reg::COUNTER.number, reg::COUNTER.width, value), c.read);
        if (c.read != RESULT_OK) {
            EXPECT_EQ(value, 0xDEADBEEFu) << "a failed read changes nothing";
        }
        EXPECT_EQ(link->WriteRegister(reg::PRESET_AMOUNT.number, reg::PRESET_AMOUNT.width, 7),
                  c.write);
        EXPECT_LE(clock.Now() - before, c.within);

        link->CloseBridge();
        link->CloseBridge();
        EXPECT_EQ(device->releaseCount(), 1) << "closed exactly once";
        if (!c.reopens) {
            EXPECT_EQ(Open(), kTextNotResponding) << "the next open finds nothing";
        }
        TearDown();
    }
}

// Each kind of exchange cut on the bus at every byte position of its bulk OUT transfer (the
// transfer fails, libftdi reports nothing written), with the emulated part's transmit purge
// keeping a half-received command; then the stop. No byte sent after the cut is clocked to
// the chip with chip select low, no register takes a value the host did not send, and the
// stop reaches the chip.
TEST_F(EmulatedUsbTest, TheStopAfterACutAtEveryPositionReachesTheChip) {
    testsupport::SpiRecorder recorder;
    for (const testsupport::CutExchange& kind : testsupport::CutExchanges()) {
        for (std::size_t cut = 0; cut < kind.size; ++cut) {
            SCOPED_TRACE(std::string(kind.what) + " cut after " + std::to_string(cut) + " bytes");
            Plug();
            device->ObserveSpi(&recorder);
            ASSERT_EQ(Open(), kTextReady);
            const auto condition = [&] {
                return device->WithChip([](sim::SimChip& chip) {
                    return (chip.ReadRegisterValue(reg::STATUS.number) >> kConditionShift) &
                           kConditionMask;
                });
            };
            device->WithChip([](sim::SimChip& chip) {
                chip.WriteRegisterValue(reg::RATE_MULT.number, 1199);
                chip.WriteRegisterValue(reg::FL_SPEED.number, 100);
                chip.WriteRegisterValue(reg::OP_MODE.number, 0);
                chip.WriteRegisterValue(reg::PRESET_AMOUNT.number, 0x0A0B0C0D);
                chip.WriteRegisterValue(reg::COMMAND.number, CMD_START_FL);
                return 0;
            });
            ASSERT_EQ(condition(), kConditionFlConstant);
            const std::size_t from =
                device->WithChip([&](sim::SimChip&) { return recorder.transactions.size(); });

            device->InjectFault(emu::UsbFault::CutOut, static_cast<uint32_t>(cut));
            kind.run(*link);
            EXPECT_EQ(link->WriteCommand(CMD_STOP), RESULT_OK);

            std::vector<testsupport::Bytes> sent = kind.payloads;
            sent.push_back(testsupport::StopPayload());
            const auto seen =
                device->WithChip([&](sim::SimChip&) { return recorder.transactions; });
            EXPECT_EQ(testsupport::StrangeTransactions(seen, from, sent), "");
            ASSERT_FALSE(seen.empty());
            EXPECT_EQ(seen.back(), testsupport::StopPayload());
            EXPECT_NE(condition(), kConditionFlConstant) << "the chip stopped";
            const uint32_t preset = device->WithChip([](sim::SimChip& chip) {
                return chip.ReadRegisterValue(reg::PRESET_AMOUNT.number);
            });
            EXPECT_TRUE(preset == 0x0A0B0C0D || preset == 0x01020304) << std::hex << preset;
            device->ObserveSpi(nullptr);
            recorder.transactions.clear();
            TearDown();
        }
    }
}

}  // namespace
}  // namespace vmx::emutest
