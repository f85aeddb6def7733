// Several emulated parts through the real FtdiLibrary: what a listing sees, which part a
// selection opens, an unplug and a re-plug as a fresh libusb context and an open channel see
// them, and the packets each speed sends.

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emu/emulated_bus.h"
#include "emu/ft2232_device.h"
#include "emu/virtual_clock.h"
#include "session/chip_session.h"
#include "tests/emu/emu_fixture.h"
#include "usb/ftdi_library.h"

namespace vmx::emutest {
namespace {

using usb::BridgeAccess;
using usb::BridgeInfo;
using usb::BridgeMatch;
using usb::Channel;
using usb::Status;

// One part is plugged for each entry, in this order, so an index here is also the index into
// devices and the port: entry 0 sits at 1-1, entry 2 at 1-3. The blank serial stands for a part
// that can be told apart by its path alone.
const std::vector<std::string> kSerials = {"VMX00001", "VMX00002", ""};  // the last: blank

class BridgeChoiceTest : public ::testing::Test {
  protected:
    // A fatal failure in SetUp keeps the test body from running, so without the preload the
    // library never gets to look at the machine's real USB devices.
    void SetUp() override {
        ASSERT_TRUE(emu::PreloadActive())
            << "the emulated USB tests need libumockdev-preload.so in LD_PRELOAD";
    }

    // Builds a new bus with new parts, which also starts their claims and counters afresh. Tests
    // that loop over speeds or sysfs changes call it again for each row.
    void PlugParts(emu::Speed speed = emu::Speed::Full) {
        // The bus goes first because it was given raw pointers to the parts that the next line
        // destroys.
        bus.reset();
        devices.clear();
        std::vector<emu::Ft2232Device*> parts;
        for (const std::string& serial : kSerials) {
            emu::DeviceConfig config;
            config.speed = speed;
            config.serial = serial;
            devices.push_back(std::make_unique<emu::Ft2232Device>(config, clock));
            // The raw pointer stays valid when devices grows, since the vector moves the owning
            // pointers and not the parts.
            parts.push_back(devices.back().get());
        }
        bus = std::make_unique<emu::EmulatedBus>(parts);
    }

    // A status other than Ok fails the test but still returns what was found, so callers assert
    // the size before they index the result.
    std::vector<BridgeInfo> List() {
        std::vector<BridgeInfo> found;
        EXPECT_EQ(library.List(found), Status::Ok);
        return found;
    }

    // Which parts hold channel A claimed: the one an Open took.
    std::vector<bool> Claimed() const {
        std::vector<bool> claimed;
        for (const auto& device : devices) claimed.push_back(device->claimed(0));
        return claimed;
    }

    // A byte that is no command comes back as 0xFA and itself once MPSSE mode is on.
    static Status Echo(Channel& channel) {
        if (const Status s = channel.SetBitMode(0, usb::kBitModeMpsse); s != Status::Ok) return s;
        if (const Status s = channel.SetTimeouts(300, 300); s != Status::Ok) return s;
        const std::array<uint8_t, 2> bad{0xAB, 0x87};
        uint32_t count = 0;
        if (const Status s = channel.Write(bad, count); s != Status::Ok) return s;
        std::array<uint8_t, 2> answer{};
        if (const Status s = channel.Read(answer, count); s != Status::Ok) return s;
        return count == 2 && answer == std::array<uint8_t, 2>{0xFA, 0xAB} ? Status::Ok
                                                                          : Status::IoError;
    }

    // Members are destroyed in reverse order: the library first, then the bus, then the parts it
    // points to, and last the clock that both the parts and the library were given. Reordering
    // them would leave dangling references during teardown.
    emu::VirtualClock clock;
    std::vector<std::unique_ptr<emu::Ft2232Device>> devices;
    std::unique_ptr<emu::EmulatedBus> bus;
    usb::FtdiLibrary library{clock};
};

TEST_F(BridgeChoiceTest, ListShowsEveryPartAtBothSpeedsAndClaimsNothing) {
    for (const emu::Speed speed : {emu::Speed::Full, emu::Speed::High}) {
        SCOPED_TRACE(speed == emu::Speed::High ? "high speed" : "full speed");
        PlugParts(speed);
        const std::vector<BridgeInfo> found = List();
        ASSERT_EQ(found.size(), kSerials.size());
        for (std::size_t k = 0; k < found.size(); ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(found[k].serial, kSerials[k]);
            EXPECT_EQ(found[k].description, "Dual RS232");
            EXPECT_EQ(found[k].path, "1-" + std::to_string(k + 1));
            EXPECT_EQ(found[k].vendorId, 0x0403);
            EXPECT_EQ(found[k].productId, 0x6010);
            EXPECT_EQ(found[k].access, BridgeAccess::Ok);
            EXPECT_FALSE(devices[k]->claimed(0));
            // A claim taken and given back within the listing would pass the check above; the
            // release count catches it.
            EXPECT_EQ(devices[k]->releaseCount(), 0) << "nothing was claimed, nothing released";
        }
    }
}

// The kernel's sysfs holds the strings the part gave at enumeration; the part is asked only
// for one that sysfs lacks, and either way the listing shows the same.
TEST_F(BridgeChoiceTest, ListTakesTheStringsFromSysfsAndAsksThePartOnlyForWhatItLacks) {
    // A row takes files out of the emulated sysfs and says which parts must then be asked over
    // USB. The strings listed have to be the same in every row.
    struct Row {
        const char* what;
        std::vector<std::string> removed;  // sysfs attributes taken away, "PORT/NAME"
        std::vector<bool> asked;           // per part: were string descriptors asked for
    };
    // The blank part never has a serial file, so 1-3/serial isn't in the third row, where
    // unlinking it would fail. The first row shows that this absence alone is no reason to ask the
    // part.
    const Row rows[] = {
        {"sysfs has every string (the blank part has no serial)", {}, {false, false, false}},
        {"the second part's serial is not in sysfs", {"1-2/serial"}, {false, true, false}},
        {"no string in sysfs at all",
         {"1-1/manufacturer", "1-1/product", "1-1/serial", "1-2/manufacturer", "1-2/product",
          "1-2/serial", "1-3/manufacturer", "1-3/product"},
         {true, true, true}},
        {"the blank part's product is not in sysfs", {"1-3/product"}, {false, false, true}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Plugging again brings back the files removed by the row before and sets the request
        // counts back to zero.
        PlugParts();
        for (const std::string& attribute : row.removed) {
            const std::string file = bus->rootDir() + "/sys/devices/usb1/" + attribute;
            // Stops the test if the file wasn't there, as a mistyped attribute would otherwise
            // leave the row checking an untouched tree.
            ASSERT_EQ(unlink(file.c_str()), 0) << file;
        }
        const std::vector<BridgeInfo> found = List();
        ASSERT_EQ(found.size(), kSerials.size());
        for (std::size_t k = 0; k < found.size(); ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(found[k].serial, kSerials[k]);
            EXPECT_EQ(found[k].description, "Dual RS232");
            EXPECT_EQ(found[k].manufacturer, "FTDI");
            EXPECT_EQ(found[k].path, "1-" + std::to_string(k + 1));
            EXPECT_EQ(found[k].access, BridgeAccess::Ok);
            EXPECT_EQ(devices[k]->stringRequests() > 0, row.asked[k]);
            EXPECT_FALSE(devices[k]->claimed(0));
        }
    }
}

// The second part's node can't be opened, yet its serial and description are still listed, with
// NoPermission as its access. Its neighbour stays Ok.
TEST_F(BridgeChoiceTest, ANodeWithoutPermissionIsListedFromSysfs) {
    PlugParts();
    bus->DenyAccess(1);
    std::vector<BridgeInfo> found;
    {
        // Root may open a node whatever its mode, so the listing runs with that override dropped.
        // The inner block limits this to the one call.
        WithoutPermissionOverride asUser;
        found = List();
    }
    ASSERT_EQ(found.size(), kSerials.size());
    EXPECT_EQ(found[0].access, BridgeAccess::Ok);
    EXPECT_EQ(found[1].access, BridgeAccess::NoPermission);
    EXPECT_EQ(found[1].serial, "VMX00002");
    EXPECT_EQ(found[1].description, "Dual RS232");
}

TEST_F(BridgeChoiceTest, APartAnotherProgramHoldsIsBusyUntilItLetsGo) {
    PlugParts();
    // A second library object plays the other program. Its selection is needed because the
    // description passed to Open fits all three parts, and the first would be taken otherwise.
    usb::FtdiLibrary other(clock);
    other.Select({.serial = "VMX00002"});
    std::unique_ptr<Channel> held;
    ASSERT_EQ(other.Open("Dual RS232 A", usb::kOpenByDescription, held), Status::Ok);
    std::vector<BridgeInfo> found = List();
    ASSERT_EQ(found.size(), kSerials.size());
    EXPECT_EQ(found[0].access, BridgeAccess::Ok);
    EXPECT_EQ(found[1].access, BridgeAccess::Busy);
    EXPECT_EQ(found[2].access, BridgeAccess::Ok);
    EXPECT_TRUE(devices[1]->claimed(0)) << "the listing took nothing from the holder";

    // Closing gives up the claim, so the next listing must see the part as free again.
    EXPECT_EQ(held->Close(), Status::Ok);
    found = List();
    ASSERT_EQ(found.size(), kSerials.size());
    EXPECT_EQ(found[1].access, BridgeAccess::Ok);
}

// The fields of a match must all fit. Path 1-1 exists, but together with the product string Dual
// RS232-HS it fits no part, and Open then reports DeviceNotFound and claims nothing. The parts are
// plugged once for all rows, so each row relies on the one before having closed its channel.
TEST_F(BridgeChoiceTest, OpenTakesThePartTheSelectionNames) {
    PlugParts();
    struct Row {
        const char* what;
        BridgeMatch match;
        std::optional<std::size_t> part;  // nothing: no part fits
    };
    const Row rows[] = {
        {"no selection: the first", {}, 0},
        {"the first by serial", {.serial = "VMX00001"}, 0},
        {"the second by serial", {.serial = "VMX00002"}, 1},
        {"the second by path", {.path = "1-2"}, 1},
        {"the blank part by path and identity",
         {.path = "1-3", .vendorId = 0x0403, .productId = 0x6010, .description = "Dual RS232"},
         2},
        {"a serial no part has", {.serial = "VMX00009"}, std::nullopt},
        {"a path with another product string",
         {.path = "1-1", .description = "Dual RS232-HS"},
         std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Replaces the whole earlier match. If the serial VMX00002 were kept from an earlier row,
        // the row for path 1-3 would find nothing.
        library.Select(row.match);
        std::unique_ptr<Channel> channel;
        const Status status = library.Open("Dual RS232 A", usb::kOpenByDescription, channel);
        if (!row.part) {
            EXPECT_EQ(status, Status::DeviceNotFound);
            EXPECT_EQ(Claimed(), std::vector<bool>(kSerials.size(), false));
            continue;
        }
        ASSERT_EQ(status, Status::Ok);
        std::vector<bool> expected(kSerials.size(), false);
        expected[*row.part] = true;
        EXPECT_EQ(Claimed(), expected);
        // The count runs on from row to row, so it's the growth during the echo that shows which
        // part answered.
        const uint64_t before = devices[*row.part]->bulkInPackets();
        EXPECT_EQ(Echo(*channel), Status::Ok);
        EXPECT_GT(devices[*row.part]->bulkInPackets(), before) << "the answer came from it";
        EXPECT_EQ(channel->Close(), Status::Ok);
    }
}

// Follows one part through open, unplug and re-plug. The open channel must answer DeviceGone from
// the unplug on, even after the part is back, and a new Open is what reaches it again.
TEST_F(BridgeChoiceTest, AnUnpluggedPartLeavesTheListAndItsChannelIsGoneUntilTheReplug) {
    PlugParts();
    library.Select({.serial = "VMX00001"});
    std::unique_ptr<Channel> old;
    ASSERT_EQ(library.Open("Dual RS232 A", usb::kOpenByDescription, old), Status::Ok);
    ASSERT_EQ(Echo(*old), Status::Ok);
    const std::string nodeBefore = bus->devNode(0);

    bus->Unplug(0);
    std::vector<BridgeInfo> found = List();
    // The list closes up, so index 0 is now the second part, although its path and its place in
    // devices are unchanged.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].serial, "VMX00002");
    std::array<uint8_t, 2> buffer{};
    uint32_t count = 99;
    EXPECT_EQ(old->Write(buffer, count), Status::DeviceGone);
    EXPECT_EQ(old->Read(buffer, count), Status::DeviceGone);
    EXPECT_EQ(old->Purge(usb::kPurgeRx), Status::DeviceGone);
    EXPECT_EQ(old->SetBitMode(0, usb::kBitModeMpsse), Status::DeviceGone);
    std::unique_ptr<Channel> fresh;
    // The selection by serial still holds, so Open must not fall back to one of the two parts that
    // remain.
    EXPECT_EQ(library.Open("Dual RS232 A", usb::kOpenByDescription, fresh), Status::DeviceNotFound);

    bus->Replug(0);
    EXPECT_NE(bus->devNode(0), nodeBefore) << "a re-plugged part gets a new device number";
    found = List();
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].serial, "VMX00001");
    EXPECT_EQ(found[0].path, "1-1");
    // Asked after the re-plug on purpose: a part with the same serial at the same port mustn't
    // revive a handle from before.
    EXPECT_EQ(old->Reset(), Status::DeviceGone) << "the old handle stays dead";
    ASSERT_EQ(library.Open("Dual RS232 A", usb::kOpenByDescription, fresh), Status::Ok);
    EXPECT_EQ(Echo(*fresh), Status::Ok);
    EXPECT_EQ(fresh->Close(), Status::Ok);
    EXPECT_EQ(old->Close(), Status::DeviceGone);
    // Checked last, so it covers the whole sequence, the calls on the dead handle included.
    EXPECT_EQ(bus->unknownRequests(), 0);
}

// A full-speed part sends packets of 64 bytes, a high-speed one of 512; an answer of 320 bytes
// (160 bytes that are no command, each answered by two) takes six packets at full speed and
// one at high speed.
TEST_F(BridgeChoiceTest, PacketSizesFollowTheSpeed) {
    const struct {
        emu::Speed speed;
        uint16_t packetSize;
        uint64_t packets;
    } rows[] = {{emu::Speed::Full, 64, 6}, {emu::Speed::High, 512, 1}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.packetSize);
        PlugParts(row.speed);
        const std::vector<uint8_t> descriptors = devices[0]->Descriptors();
        // The first endpoint descriptor follows the device (18), configuration (9) and
        // interface (9) descriptors; its wMaxPacketSize is at offset 4.
        ASSERT_GT(descriptors.size(), 18u + 9 + 9 + 6);
        // The size is stored low byte first: 64 is 0x40 0x00 and 512 is 0x00 0x02, where 2 << 8
        // gives 512. The shift binds tighter than the or, so no brackets are needed.
        EXPECT_EQ(descriptors[18 + 9 + 9 + 4] | descriptors[18 + 9 + 9 + 5] << 8, row.packetSize);

        // An empty match takes the first part, the one whose packets are counted below.
        library.Select({});
        std::unique_ptr<Channel> channel;
        ASSERT_EQ(library.Open("Dual RS232 A", usb::kOpenByDescription, channel), Status::Ok);
        ASSERT_EQ(channel->SetBitMode(0, usb::kBitModeMpsse), Status::Ok);
        ASSERT_EQ(channel->SetTimeouts(300, 300), Status::Ok);
        // Clears input left from the mode change, so that the packets counted later carry the
        // answer alone.
        ASSERT_EQ(channel->Purge(usb::kPurgeRx), Status::Ok);
        std::vector<uint8_t> batch(160, 0xAB);
        // Without it the last, partly filled packet could wait for the part's latency timer.
        batch.push_back(0x87);  // send immediate
        uint32_t count = 0;
        const uint64_t before = devices[0]->bulkInPackets();
        ASSERT_EQ(channel->Write(batch, count), Status::Ok);
        std::vector<uint8_t> answer(320);
        ASSERT_EQ(channel->Read(answer, count), Status::Ok);
        EXPECT_EQ(count, 320u);
        // The last pair is checked because a status byte left in the data, or a lost byte, would
        // shift everything after it.
        EXPECT_EQ(answer[318], 0xFA);
        EXPECT_EQ(answer[319], 0xAB);
        EXPECT_EQ(devices[0]->bulkInPackets() - before, row.packets);
        EXPECT_EQ(channel->Close(), Status::Ok);
    }
}

// The session over the real library: with several parts it opens none unless one is named,
// and a named part, by serial or by port path, is the one brought up.
TEST_F(BridgeChoiceTest, TheSessionOpensOnlyThePartNamedAndNoneOfSeveralUnnamed) {
    PlugParts();
    struct Case {
        const char* what;
        std::string device;
        std::vector<bool> claimed;  // which part the session holds once it is up
        std::string caption;
    };
    const Case cases[] = {
        {"several and no choice",
         "",
         {false, false, false},
         "3 bridges found: choose one with --device SERIAL@PATH"},
        {"by serial", "VMX00002", {false, true, false}, "VMX00002"},
        {"a blank part by its path",
         bus->portPath(2),
         {false, false, true},
         "@" + bus->portPath(2)},
        {"a serial not there",
         "VMX00009",
         {false, false, false},
         "VMX00009 not found; bridges here: VMX00001 at " + bus->portPath(0) + ", VMX00002 at " +
             bus->portPath(1) + ", @" + bus->portPath(2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SessionOptions options;
        options.device = c.device;
        ChipSession session(options, clock);
        // A case that expects a claimed part also expects BringUp to succeed; with none expected
        // it must return false.
        const bool wanted = std::find(c.claimed.begin(), c.claimed.end(), true) != c.claimed.end();
        EXPECT_EQ(session.BringUp(), wanted);
        EXPECT_EQ(Claimed(), c.claimed);
        EXPECT_EQ(session.BridgeCaption(), c.caption);
        // End is called after a refused bring-up as well. It must leave no part claimed, or the
        // next case would start with one still held.
        session.End();
        EXPECT_EQ(Claimed(), (std::vector<bool>{false, false, false}));
    }
}

}  // namespace
}  // namespace vmx::emutest
