// The driver on the simulated board through the bridge link: the register values and
// commands that reach the chip over the real frames.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "bridge/bridge_link.h"
#include "chip/motion_chip_driver.h"
#include "sim/simulated_board.h"
#include "usb/clock.h"

namespace vmx {
namespace {

// Runs the motion driver over the real link and frames, and judges it by what ends up in the
// simulated chip. SetUp brings the bridge up, the tests call driver operations, and Chip() then
// looks into the register file directly, past the link, so checking adds no traffic. The first
// tests follow speed profiles and preset moves to the end of the motion; the ShortReads suite
// repeats operations with cut answers and demands that the chip stays unchanged.
class DriverOnBoardTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string text;
        // A fatal failure in SetUp makes the framework skip the test body, so no test runs on a
        // closed bridge.
        ASSERT_TRUE(link.OpenBridge(text)) << text;
    }
    // The link sends only commands the simulated engine models.
    void TearDown() override { EXPECT_EQ(board.engine().unmodelledCommands().size(), 0u); }
    uint32_t Chip(const Register& r) { return board.chip().ReadRegisterValue(r.number); }

    usb::ManualClock clock;
    sim::SimulatedBoard board{clock};
    BridgeLink link{board, clock};
    MotionChipDriver driver{link};
};

// The sequence profile, then the sequence test's return move.
TEST_F(DriverOnBoardTest, SequenceProfileAndPresetMove) {
    board.chip().WriteRegisterValue(reg::OP_MODE.number, 0xFB40);  // bits the driver must keep
    // RATE_MULT 2399 makes one speed count 1200 / (2399 + 1) = 0.5 Hz, so 100 Hz becomes 200
    // counts and 800 Hz becomes 1600. The equal ramp times give equal rates.
    ASSERT_EQ(driver.SetSpeed({100, 800, 0.3, 0.3, 0}, CMD_START_UD), 0);
    EXPECT_EQ(Chip(reg::RATE_MULT), 2399u);
    EXPECT_EQ(Chip(reg::FL_SPEED), 200u);
    EXPECT_EQ(Chip(reg::FH_SPEED), 1600u);
    EXPECT_EQ(Chip(reg::ACCEL_RATE), 1052u);
    EXPECT_EQ(Chip(reg::DECEL_RATE), 1052u);
    EXPECT_EQ(Chip(reg::RAMPDOWN_POINT), 0u);
    // The mask covers bits 5, 7 and 10, which are already clear in 0xFB40, so the register must
    // come out unchanged.
    EXPECT_EQ(Chip(reg::OP_MODE), 0xFB40u & ~0x04A0u);
    // Setting the speed only loads registers; the start command goes out with the move.
    EXPECT_TRUE(board.chip().commandLog().empty());

    const uint32_t opMode = Chip(reg::OP_MODE);
    ASSERT_EQ(driver.MovePreset(CMD_START_UD, -1600), 0);
    // Only the low five bits are replaced, so 0xFB40 becomes 0xFB55.
    EXPECT_EQ(Chip(reg::OP_MODE), (opMode & ~0x1Fu) | 0x15u);
    // The chip gets the distance without its sign; the direction shows later, when the counter
    // ends at -1600.
    EXPECT_EQ(Chip(reg::PRESET_AMOUNT), 1600u);
    ASSERT_EQ(board.chip().commandLog().size(), 1u);
    EXPECT_EQ(board.chip().commandLog().back(), CMD_START_UD);

    // The monitoring reads see the move end where it should.
    clock.Advance(std::chrono::seconds(30));
    StatusBits bits{};
    ASSERT_EQ(driver.ReadStatusBits(bits), 0);
    EXPECT_EQ(bits.condition, 0);
    int32_t counter = 0;
    ASSERT_EQ(driver.ReadCounter(counter), 0);
    EXPECT_EQ(counter, -1600);
    // Starts at a value no standstill would give, so the 0.0 below proves that the read stored its
    // result.
    double speed = -1.0;
    ASSERT_EQ(driver.ReadSpeed(speed), 0);
    EXPECT_EQ(speed, 0.0);
}

// The short-move correction over the frames, including the 3-byte RAMPDOWN_POINT.
TEST_F(DriverOnBoardTest, ShortMoveCorrectedThenRestored) {
    ASSERT_EQ(driver.SetSpeed({100, 1000, 0.5, 0.3, 0}, CMD_START_UD), 0);
    EXPECT_EQ(Chip(reg::RAMPDOWN_POINT), 164u);
    // Unequal ramp times set bits 7 and 10 and leave bit 5 clear, unlike the equal times of the
    // test above, which leave all three clear.
    EXPECT_EQ(Chip(reg::OP_MODE) & 0x04A0u, 0x0480u);

    // 300 lies below this profile's short-move threshold of 439, so the driver lowers the top
    // speed from 2000 counts to 1219 and the ramp-down point from 164 to 60 before it starts.
    ASSERT_EQ(driver.MovePreset(CMD_START_UD, 300), 0);
    EXPECT_EQ(Chip(reg::FH_SPEED), 1219u);
    EXPECT_EQ(Chip(reg::RAMPDOWN_POINT), 60u);
    EXPECT_EQ(Chip(reg::PRESET_AMOUNT), 300u);

    // Lets the first move finish, so the second one starts from standstill.
    clock.Advance(std::chrono::seconds(30));
    // 1000 is above the threshold, so the values of the original profile must come back without a
    // new SetSpeed.
    ASSERT_EQ(driver.MovePreset(CMD_START_UD, 1000), 0);
    EXPECT_EQ(Chip(reg::FH_SPEED), 2000u);
    EXPECT_EQ(Chip(reg::RAMPDOWN_POINT), 164u);
    EXPECT_EQ(board.chip().commandLog().size(), 2u);
}

// A read-modify-write whose read brings back only part of the register's answer: the driver
// stops with ERR_READ and writes nothing, so no zeros from missing bytes reach the chip.
struct ShortReadCase {
    const char* what;
    Register firstRead;
    std::function<int32_t(MotionChipDriver&)> run;
};

// Found by the test framework when it prints a parameter; without it a failure would show the raw
// bytes of the struct.
void PrintTo(const ShortReadCase& c, std::ostream* os) {
    *os << c.what;
}

class ShortReads : public DriverOnBoardTest, public ::testing::WithParamInterface<ShortReadCase> {};

TEST_P(ShortReads, WriteNothingBack) {
    const ShortReadCase& c = GetParam();
    // Non-zero start values, so that zeros or partial values written back would change the
    // snapshot.
    board.chip().WriteRegisterValue(reg::OP_MODE.number, 0xFB47);
    board.chip().WriteRegisterValue(reg::AUX_CONTROL.number, 0x12345678);
    std::vector<uint32_t> before;
    for (const Register& r : kRegisterTable) before.push_back(Chip(r));
    const uint64_t transactions = board.chip().transactionCount();

    // For the 2-byte OP_MODE this is 4, so cuts to 0, 1, 2 and 3 bytes are tried.
    const uint32_t whole = c.firstRead.width + 2u;
    for (uint32_t kept = 0; kept < whole; ++kept) {
        SCOPED_TRACE(kept);
        board.InjectFault({sim::Fault::ShortAnswers, kept, 0});
        EXPECT_EQ(c.run(driver), ERR_READ);
        std::vector<uint32_t> after;
        for (const Register& r : kRegisterTable) after.push_back(Chip(r));
        EXPECT_EQ(after, before);
        EXPECT_TRUE(board.chip().commandLog().empty());
        // The count grows by exactly one per round, for example by 3 in total after the round with
        // 2 bytes kept. So the operation neither retries nor goes on after the failed read.
        EXPECT_EQ(board.chip().transactionCount(), transactions + kept + 1) << "one read each";
    }
    // The whole answer lets the operation through.
    board.InjectFault({sim::Fault::ShortAnswers, whole, 0});
    // The same fault is still active, now with a limit that fits the whole answer, which shows
    // that the missing bytes alone caused the failures.
    EXPECT_EQ(c.run(driver), RESULT_OK);
}

// The rows differ in their first read: MoveModeOne begins with AUX_CONTROL, the others with
// OP_MODE.
INSTANTIATE_TEST_SUITE_P(
    Operations, ShortReads,
    ::testing::Values(
        ShortReadCase{.what = "SetSpeed, ramped",
                      .firstRead = reg::OP_MODE,
                      .run =
                          [](MotionChipDriver& d) {
                              return d.SetSpeed({100, 800, 0.3, 0.3, 0}, CMD_START_UD);
                          }},
        ShortReadCase{.what = "MovePreset",
                      .firstRead = reg::OP_MODE,
                      .run = [](MotionChipDriver& d) { return d.MovePreset(CMD_START_UD, -1600); }},
        ShortReadCase{.what = "MoveContinuous",
                      .firstRead = reg::OP_MODE,
                      .run = [](MotionChipDriver& d) { return d.MoveContinuous(CMD_START_FL, 1); }},
        ShortReadCase{
            .what = "MoveModeOne",
            .firstRead = reg::AUX_CONTROL,
            .run = [](MotionChipDriver& d) { return d.MoveModeOne(CMD_START_FL, 0, 1); }}),
    [](const ::testing::TestParamInfo<ShortReadCase>& row) {
        std::string name;
        // Test names may not hold spaces or punctuation, so "SetSpeed, ramped" becomes
        // "SetSpeedramped". Rows must still differ once those are dropped.
        for (const char* p = row.param.what; *p != '\0'; ++p) {
            // The cast is needed because isalnum is undefined for negative char values.
            if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
        }
        return name;
    });

}  // namespace
}  // namespace vmx
