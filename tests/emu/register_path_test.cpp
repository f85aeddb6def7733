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
        const auto frame = c.speed == emu::Speed::Full ? std::chrono::nanoseconds(1ms)
                                                       : std::chrono::nanoseconds(125us);
        if (c.waitsForLatency) {
            EXPECT_GE(took, latency);
        } else {
            EXPECT_LE(took, frame) << "the answer goes at the next frame boundary";
        }
        EXPECT_LT(took, 300ms) << "well inside the read time-out";
        channel->Close();
        channel.reset();
        TearDown();
    }
}

}  // namespace
}  // namespace vmx::emutest

namespace vmx::emutest {
namespace {

// The vendor requests behind Reset, Purge and SetBitMode, seen through the answers of the
// engine: a stale answer, a reset engine and one that was never put in MPSSE mode.
TEST_F(EmulatedUsbTest, ResetPurgeAndBitModeActOnTheEngine) {
    enum class Before { Nothing, PurgeRx, PurgeTx, Reset, ResetThenMpsse };
    const struct {
        const char* name;
        Before before;      // what happens between the stale frame and the fresh one
        uint32_t expected;  // the value the read of 6 bytes brings
        uint32_t received;  // bytes it brings
    } cases[] = {
        {.name = "without purge the stale answer comes first",
         .before = Before::Nothing,
         .expected = 0x11111111,
         .received = 6},
        {.name = "purging what goes to the host drops the stale answer",
         .before = Before::PurgeRx,
         .expected = 0x22222222,
         .received = 6},
        {.name = "purging what comes from the host keeps it",
         .before = Before::PurgeTx,
         .expected = 0x11111111,
         .received = 6},
        {.name = "after a reset the engine is out of MPSSE mode and answers nothing",
         .before = Before::Reset,
         .expected = 0,
         .received = 0},
        {.name = "MPSSE mode set again after the reset",
         .before = Before::ResetThenMpsse,
         .expected = 0x22222222,
         .received = 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Plug();
        const auto setChip = [&](uint32_t value) {
            device->WithChip([value](sim::SimChip& chip) {
                chip.WriteRegisterValue(reg::PRESET_AMOUNT.number, value);
            });
        };
        std::unique_ptr<usb::Channel> channel;
        ASSERT_EQ(library->Open(kBridgeDescription, usb::kOpenByDescription, channel),
                  usb::Status::Ok);
        ASSERT_FALSE(device->WithEngine([](const auto& engine) { return engine.mpsseMode(); }))
            << "a fresh part starts in its default mode";
        channel->SetBitMode(0, usb::kBitModeMpsse);
        channel->SetTimeouts(300, 300);
        std::array<uint8_t, kMaxFrameBytes> frame{};
        const std::size_t size = BuildReadFrame(reg::PRESET_AMOUNT.number, 4, frame);
        const std::span<const uint8_t> bytes(frame.data(), size);
        uint32_t written = 0;

        setChip(0x11111111);
        ASSERT_EQ(channel->Write(bytes, written), usb::Status::Ok);  // its answer is not read
        switch (c.before) {
            case Before::Nothing:
                break;
            case Before::PurgeRx:
                channel->Purge(usb::kPurgeRx);
                break;
            case Before::PurgeTx:
                channel->Purge(usb::kPurgeTx);
                break;
            case Before::Reset:
                channel->Reset();
                break;
            case Before::ResetThenMpsse:
                channel->Reset();
                channel->SetBitMode(0, usb::kBitModeMpsse);
                break;
        }
        setChip(0x22222222);
        ASSERT_EQ(channel->Write(bytes, written), usb::Status::Ok);
        std::array<uint8_t, 6> answer{};
        uint32_t received = 0;
        channel->Read(answer, received);
        EXPECT_EQ(received, c.received);
        const uint32_t value = (uint32_t{answer[2]} << 24) | (uint32_t{answer[3]} << 16) |
                               (uint32_t{answer[4]} << 8) | answer[5];
        EXPECT_EQ(value, c.expected);
        channel->Close();
        channel.reset();
        TearDown();
    }
}

}  // namespace
}  // namespace vmx::emutest

namespace vmx::emutest {
namespace {

// On the device's clock every transfer takes one frame: a write is the purge and the frame
// (two frames), a read the purge, the frame and the answer (three), unless the answer has to
// wait for the latency timer, which runs from the last packet sent: at full speed 3 ms have
// passed since the last answer and it goes at once, at high speed the timer sets the pace
// (which is why the bridge link sets it short).
TEST_F(EmulatedUsbTest, AccessesTakeFramesOrTheLatencyTimer) {
    const struct {
        const char* name;
        emu::Speed speed;
        std::chrono::nanoseconds read, tick, write;
    } cases[] = {
        // A single read after a clean one is a write and a read; its send-immediate hands the
        // answer over at the next frame, with no wait for the latency timer.
        {.name = "full speed: frames",
         .speed = emu::Speed::Full,
         .read = 2ms,
         .tick = 12ms,
         .write = 2ms},
        {.name = "high speed: microframes",
         .speed = emu::Speed::High,
         .read = 250us,
         .tick = 6 * 250us,
         .write = 250us},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Plug(AtSpeed(c.speed));
        ASSERT_EQ(Open(), kTextReady);
        uint32_t value = 0;
        ASSERT_EQ(link->ReadRegister(reg::COUNTER.number, 4, value), RESULT_OK);  // in step
        auto before = clock.Now();
        ASSERT_EQ(link->ReadRegister(reg::COUNTER.number, 4, value), RESULT_OK);
        EXPECT_EQ(clock.Now() - before, c.read) << "read";
        before = clock.Now();
        double speed = 0;
        StatusBits bits{};
        ASSERT_EQ(link->Read(reg::STATUS, value) | link->Read(reg::COUNTER, value) |
                      driver->ReadSpeed(speed) | driver->ReadStatusBits(bits),
                  RESULT_OK);
        EXPECT_EQ(clock.Now() - before, c.tick) << "monitor tick";
        before = clock.Now();
        ASSERT_EQ(link->WriteRegister(reg::PRESET_AMOUNT.number, 4, 1), RESULT_OK);
        EXPECT_EQ(clock.Now() - before, c.write) << "write";
        TearDown();
    }
}

}  // namespace
}  // namespace vmx::emutest

namespace vmx::emutest {
namespace {

// Both parts answer each fence that ends a batch with 0xFA and the byte, after the answers
// of the frames before it, so the link's readings follow one another without a purge; on the
// device's clock a clean reading is a write and a read, and one after a single access pays
// the purge's control transfer on top.
TEST_F(EmulatedUsbTest, BothPartsAnswerTheFencesAndCleanReadingsSkipThePurge) {
    const struct {
        const char* name;
        emu::Speed speed;
        std::chrono::nanoseconds clean, afterWrite;
    } cases[] = {
        {.name = "full speed", .speed = emu::Speed::Full, .clean = 2ms, .afterWrite = 3ms},
        {.name = "high speed", .speed = emu::Speed::High, .clean = 250us, .afterWrite = 375us},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Plug(AtSpeed(c.speed));
        ASSERT_EQ(Open(), kTextReady);
        ASSERT_EQ(link->Write(reg::PRESET_AMOUNT, 0x12345678), RESULT_OK);
        ASSERT_EQ(link->Write(reg::OP_MODE, 0x0123), RESULT_OK);
        const auto reading = [&] {
            std::array<RegisterRead, 2> reads{ReadOf(reg::PRESET_AMOUNT), ReadOf(reg::OP_MODE)};
            const auto before = clock.Now();
            link->ReadRegisters(reads);
            EXPECT_EQ(reads[0].result, RESULT_OK);
            EXPECT_EQ(reads[0].value, 0x12345678u);
            EXPECT_EQ(reads[1].result, RESULT_OK);
            EXPECT_EQ(reads[1].value, 0x0123u);
            return clock.Now() - before;
        };
        reading();
        EXPECT_EQ(reading(), c.clean) << "after a clean reading, fence 0xAA";
        EXPECT_EQ(reading(), c.clean) << "after a clean reading, fence 0xAB";
        ASSERT_EQ(link->WriteCommand(CMD_STOP), RESULT_OK);
        EXPECT_EQ(reading(), c.afterWrite) << "after a command";

        // The raw answer: the frame's six bytes, then each fence's two.
        link->CloseBridge();
        std::unique_ptr<usb::Channel> channel;
        ASSERT_EQ(library->Open(kBridgeDescription, usb::kOpenByDescription, channel),
                  usb::Status::Ok);
        channel->SetBitMode(0, usb::kBitModeMpsse);
        channel->SetTimeouts(300, 300);
        std::vector<uint8_t> out(kMaxFrameBytes);
        out.resize(BuildReadFrame(reg::PRESET_AMOUNT.number, 4,
                                  std::span<uint8_t, kMaxFrameBytes>(out.data(), kMaxFrameBytes)));
        out.insert(out.end(), {kFenceBytes[0], kFenceBytes[1], mpsse::SEND_IMMEDIATE});
        uint32_t written = 0;
        ASSERT_EQ(channel->Write(out, written), usb::Status::Ok);
        std::vector<uint8_t> answer(10);
        uint32_t received = 0;
        channel->Read(answer, received);
        EXPECT_EQ(received, answer.size());
        EXPECT_EQ(std::vector<uint8_t>(answer.begin() + 2, answer.end()),
                  (std::vector<uint8_t>{0x12, 0x34, 0x56, 0x78, 0xFA, kFenceBytes[0], 0xFA,
                                        kFenceBytes[1]}));
        channel->Close();
        channel.reset();
        TearDown();
    }
}

}  // namespace
}  // namespace vmx::emutest
