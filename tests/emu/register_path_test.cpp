// Register access, the driver and the read loop through libftdi on the emulated FT2232.

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "bridge/bridge_link.h"
#include "chip/register_map.h"
#include "tests/emu/emu_fixture.h"
#include "usb/mpsse.h"

namespace vmx::emutest {
namespace {

using namespace std::chrono_literals;

uint32_t WidthMask(uint8_t width) {
    return width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
}

bool ReadOnly(const Register& r) {
    return r.number == reg::STATUS.number || r.number == reg::PORT_STATUS.number ||
           r.number == reg::CURRENT_SPEED.number || r.number == reg::COMMAND.number;
}

TEST_F(EmulatedUsbTest, EveryRegisterRoundTripsAtItsWidth) {
    for (const emu::Speed speed : {emu::Speed::Full, emu::Speed::High}) {
        Plug(AtSpeed(speed));
        ASSERT_EQ(Open(), kTextReady);
        for (const Register& r : kRegisterTable) {
            if (ReadOnly(r)) continue;
            SCOPED_TRACE(std::string(r.name));
            const uint32_t pattern = 0xA5C3E1F7u;
            ASSERT_EQ(link->WriteRegister(r.number, r.width, pattern), RESULT_OK);
            uint32_t value = 0;
            ASSERT_EQ(link->ReadRegister(r.number, r.width, value), RESULT_OK);
            EXPECT_EQ(value, pattern & WidthMask(r.width));
            EXPECT_EQ(device->WithChip(
                          [&](sim::SimChip& chip) { return chip.ReadRegisterValue(r.number); }),
                      pattern & WidthMask(r.width));
        }
        TearDown();
    }
}

TEST_F(EmulatedUsbTest, SetSpeedAndPresetMoveRunTheChipToTheCount) {
    Plug();
    ASSERT_EQ(Open(), kTextReady);
    const auto chip = [&](const Register& r) {
        return device->WithChip([&](sim::SimChip& c) { return c.ReadRegisterValue(r.number); });
    };
    ASSERT_EQ(driver->SetSpeed({100, 800, 0.3, 0.3, 0}, CMD_START_UD), 0);
    EXPECT_EQ(chip(reg::RATE_MULT), 2399u);
    EXPECT_EQ(chip(reg::FL_SPEED), 200u);
    EXPECT_EQ(chip(reg::FH_SPEED), 1600u);
    ASSERT_EQ(driver->MovePreset(CMD_START_UD, -1600), 0);
    EXPECT_EQ(chip(reg::PRESET_AMOUNT), 1600u);

    StatusBits bits{};
    ASSERT_EQ(driver->ReadStatusBits(bits), 0);
    EXPECT_NE(bits.condition, 0) << "the move has started";
    clock.Advance(30s);
    ASSERT_EQ(driver->ReadStatusBits(bits), 0);
    EXPECT_EQ(bits.condition, 0);
    int32_t counter = 0;
    ASSERT_EQ(driver->ReadCounter(counter), 0);
    EXPECT_EQ(counter, -1600);
}

// Many read frames written at once: the answer spans several packets, each with its own two
// status bytes, and the last, short packet waits for the latency timer unless the batch ends
// with send-immediate.
TEST_F(EmulatedUsbTest, ReadLoopGathersAMultiPacketAnswer) {
    const struct {
        const char* name;
        emu::Speed speed;
        bool sendImmediate;
        uint64_t packets;  // bulk IN packets the answer takes
        bool waitsForLatency;
    } cases[] = {
        {.name = "full speed, latency timer ends it",
         .speed = emu::Speed::Full,
         .sendImmediate = false,
         .packets = 3,
         .waitsForLatency = true},
        {.name = "full speed, send-immediate ends it",
         .speed = emu::Speed::Full,
         .sendImmediate = true,
         .packets = 3,
         .waitsForLatency = false},
        {.name = "high speed, one short packet after the timer ran out long ago",
         .speed = emu::Speed::High,
         .sendImmediate = false,
         .packets = 1,
         .waitsForLatency = false},
    };
    constexpr std::size_t kFrames = 30;  // 30 answers of 6 bytes: 180 bytes
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Plug(AtSpeed(c.speed));
        device->WithChip([](sim::SimChip& chip) {
            chip.WriteRegisterValue(reg::PRESET_AMOUNT.number, 0x12345678);
            return 0;
        });
        std::unique_ptr<usb::Channel> channel;
        ASSERT_EQ(library->Open(kBridgeDescription, usb::kOpenByDescription, channel),
                  usb::Status::Ok);
        channel->Reset();
        channel->SetBitMode(0, usb::kBitModeMpsse);
        channel->SetTimeouts(300, 300);
        uint32_t written = 0;
        ASSERT_EQ(channel->Write(kSetupSequence, written), usb::Status::Ok);

        std::vector<uint8_t> batch;
        for (std::size_t i = 0; i < kFrames; ++i) {
            std::array<uint8_t, kMaxFrameBytes> frame{};
            const std::size_t size = BuildReadFrame(reg::PRESET_AMOUNT.number, 4, frame);
            batch.insert(batch.end(), frame.begin(), frame.begin() + static_cast<long>(size));
        }
        if (c.sendImmediate) batch.push_back(mpsse::SEND_IMMEDIATE);
        ASSERT_EQ(channel->Write(batch, written), usb::Status::Ok);
        ASSERT_EQ(written, batch.size());

        const uint64_t packetsBefore = device->bulkInPackets();
        const auto before = clock.Now();
        std::vector<uint8_t> answer(kFrames * 6 + 4, 0xEE);  // 4 guard bytes past the answer
        uint32_t received = 0;
        ASSERT_EQ(channel->Read(std::span<uint8_t>(answer.data(), kFrames * 6), received),
                  usb::Status::Ok);
        const auto took = clock.Now() - before;
        ASSERT_EQ(received, kFrames * 6);
        for (std::size_t i = 0; i < kFrames; ++i) {
            const std::vector<uint8_t> one(answer.begin() + static_cast<long>(6 * i + 2),
                                           answer.begin() + static_cast<long>(6 * i + 6));
            EXPECT_EQ(one, (std::vector<uint8_t>{0x12, 0x34, 0x56, 0x78})) << "answer " << i;
        }
        EXPECT_EQ(std::vector<uint8_t>(answer.end() - 4, answer.end()),
                  std::vector<uint8_t>(4, 0xEE));
        EXPECT_EQ(device->bulkInPackets() - packetsBefore, c.packets);
        const auto latency = std::chrono::milliseconds(usb::kLatencyTimerMs);
        if (c.waitsForLatency) {
            EXPECT_GE(took, latency);
        } else {
            EXPECT_LT(took, latency);
        }
        EXPECT_LT(took, 300ms) << "well inside the read time-out";
        channel->Close();
        channel.reset();
        TearDown();
    }
}

}  // namespace
}  // namespace vmx::emutest
