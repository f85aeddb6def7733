// The simulated chip as an SPI slave: what comes back on MISO and what each transaction
// leaves in the register file.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

#include "chip/register_map.h"
#include "sim/sim_chip.h"
#include "tests/support/case_name.h"
#include "usb/clock.h"

namespace vmx::sim {
namespace {

using Bytes = std::vector<uint8_t>;

// Runs one whole transaction, select to deselect, and returns one MISO byte per MOSI byte. Because
// a write lands only when chip select goes high, the closing Deselect is what lets callers check
// the register straight after this returns.
Bytes Transact(SimChip& chip, const Bytes& mosi) {
    Bytes miso;
    chip.Select();
    for (uint8_t b : mosi) miso.push_back(chip.Transfer(b));
    chip.Deselect();
    return miso;
}

struct RegisterValue {
    uint8_t number;
    uint32_t value;
};

// A row without a before value starts from a fresh chip, where the registers these rows check read
// 0. The after register is checked on read rows too, which shows that reading or a refused command
// leaves the value alone.
struct SpiCase {
    const char* what;
    std::optional<RegisterValue> before = std::nullopt;  // written through the direct interface
    Bytes mosi;
    Bytes miso;
    RegisterValue after;  // read through the direct interface afterwards
};

void PrintTo(const SpiCase& c, std::ostream* os) {
    *os << c.what;
}

// The first two MOSI bytes are command and register number, and both are answered with 0, so data
// starts at the third byte. In the 3-byte read, 0xABCDEF comes back as AB CD EF at positions 2 to
// 4.
const SpiCase kSpiCases[] = {
    {.what = "4-byte read: bytes 2..5 most significant first, then zeros",
     .before = RegisterValue{.number = 0x1F, .value = 0x12345678},
     .mosi = {0x03, 0x1F, 0, 0, 0, 0, 0},
     .miso = {0, 0, 0x12, 0x34, 0x56, 0x78, 0},
     .after = {.number = 0x1F, .value = 0x12345678}},
    {.what = "3-byte read",
     .before = RegisterValue{.number = 0x16, .value = 0xABCDEF},
     .mosi = {0x03, 0x16, 0, 0, 0},
     .miso = {0, 0, 0xAB, 0xCD, 0xEF},
     .after = {.number = 0x16, .value = 0xABCDEF}},
    {.what = "2-byte read stopped after one data byte",
     .before = RegisterValue{.number = 0x23, .value = 0x0102},
     .mosi = {0x03, 0x23, 0},
     .miso = {0, 0, 0x01},
     .after = {.number = 0x23, .value = 0x0102}},
    {.what = "register outside the table reads 0",
     .mosi = {0x03, 0x05, 0, 0, 0, 0},
     .miso = {0, 0, 0, 0, 0, 0},
     .after = {.number = 0x05, .value = 0}},
    {.what = "command byte with high bits set is no read",
     .before = RegisterValue{.number = 0x23, .value = 0x0102},
     .mosi = {0x13, 0x23, 0, 0},
     .miso = {0, 0, 0, 0},
     .after = {.number = 0x23, .value = 0x0102}},
    {.what = "2-byte write",
     .mosi = {0x02, 0x23, 0xAB, 0xCD},
     .miso = {0, 0, 0, 0},
     .after = {.number = 0x23, .value = 0xABCD}},
    {.what = "bytes beyond the width are not taken",
     .mosi = {0x02, 0x23, 0xAB, 0xCD, 0xEF},
     .miso = {0, 0, 0, 0, 0},
     .after = {.number = 0x23, .value = 0xABCD}},
    {.what = "short write is dropped",
     .before = RegisterValue{.number = 0x1F, .value = 0x11223344},
     .mosi = {0x02, 0x1F, 0x55, 0x66, 0x77},
     .miso = {0, 0, 0, 0, 0},
     .after = {.number = 0x1F, .value = 0x11223344}},
    {.what = "write without data changes nothing",
     .before = RegisterValue{.number = 0x23, .value = 0x0102},
     .mosi = {0x02, 0x23},
     .miso = {0, 0},
     .after = {.number = 0x23, .value = 0x0102}},
    {.what = "write outside the table is ignored",
     .mosi = {0x02, 0x05, 0x11},
     .miso = {0, 0, 0},
     .after = {.number = 0x05, .value = 0}},
    {.what = "command byte with high bits set is no write",
     .before = RegisterValue{.number = 0x23, .value = 0x0102},
     .mosi = {0x12, 0x23, 0xAB, 0xCD},
     .miso = {0, 0, 0, 0},
     .after = {.number = 0x23, .value = 0x0102}},
    {.what = "STATUS is read-only",
     .mosi = {0x02, 0x26, 0xFF, 0xFF, 0xFF, 0xFF},
     .miso = {0, 0, 0, 0, 0, 0},
     .after = {.number = 0x26, .value = 0}},
    {.what = "CURRENT_SPEED is read-only",
     .mosi = {0x02, 0x36, 0x01, 0x00},
     .miso = {0, 0, 0, 0},
     .after = {.number = 0x36, .value = 0}},
};

// A simulated chip on a manual clock.
class SimChipSpi : public testing::Test {
  protected:
    // The clock is declared before the chip because members are built in declaration order and the
    // chip's constructor takes the clock.
    usb::ManualClock clock;
    SimChip chip{clock};
};

class SpiCaseTest : public SimChipSpi, public testing::WithParamInterface<SpiCase> {};

TEST_P(SpiCaseTest, AnswersAndLeavesRegister) {
    const SpiCase& c = GetParam();
    SCOPED_TRACE(c.what);
    // Preloading through the direct interface is not a transaction, so rows with and without a
    // before value both expect a count of 1 below.
    if (c.before) chip.WriteRegisterValue(c.before->number, c.before->value);

    EXPECT_EQ(Transact(chip, c.mosi), c.miso);
    EXPECT_EQ(chip.ReadRegisterValue(c.after.number), c.after.value);
    // A transaction counts even when it has no effect, as with the short write or the register
    // outside the table.
    EXPECT_EQ(chip.transactionCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Transactions, SpiCaseTest, testing::ValuesIn(kSpiCases),
                         testsupport::NameFromWhat{});

// All four data bytes have been clocked in, yet the register still reads 0 until Deselect. The
// bytes 00 00 06 40 then give 6 * 256 + 64 = 1600.
TEST_F(SimChipSpi, WriteTakesEffectWhenChipSelectGoesHigh) {
    chip.Select();
    for (uint8_t b : {0x02, 0x1F, 0x00, 0x00, 0x06, 0x40}) chip.Transfer(b);
    EXPECT_EQ(chip.ReadRegisterValue(reg::PRESET_AMOUNT.number), 0u);
    chip.Deselect();
    EXPECT_EQ(chip.ReadRegisterValue(reg::PRESET_AMOUNT.number), 1600u);
}

// The same four bytes inside a select would store 0xABCD. Without one, each is answered with 0,
// and the lone Deselect neither commits them nor counts as a transaction.
TEST_F(SimChipSpi, BytesOutsideATransactionAreIgnored) {
    for (uint8_t b : {0x02, 0x23, 0xAB, 0xCD}) EXPECT_EQ(chip.Transfer(b), 0x00);
    chip.Deselect();
    EXPECT_EQ(chip.ReadRegisterValue(reg::OP_MODE.number), 0u);
    EXPECT_EQ(chip.transactionCount(), 0u);
}

// The low bytes are kept and the high ones cut off: a 2-byte register keeps 0x5678 of 0x12345678,
// and a 3-byte one keeps 0xFFFFFF of 0xFFFFFFFF.
TEST_F(SimChipSpi, DirectWriteKeepsOnlyTheRegisterWidth) {
    chip.WriteRegisterValue(reg::OP_MODE.number, 0x12345678);
    chip.WriteRegisterValue(reg::RAMPDOWN_POINT.number, 0xFFFFFFFF);
    EXPECT_EQ(chip.ReadRegisterValue(reg::OP_MODE.number), 0x5678u);
    EXPECT_EQ(chip.ReadRegisterValue(reg::RAMPDOWN_POINT.number), 0xFFFFFFu);
}

// A register read takes its value as the register number arrives: a moving counter does not
// tear across the four data bytes.
TEST_F(SimChipSpi, ReadValueBelongsToOneMoment) {
    // Speed 8000 at 1 Hz per count gives 8000 pulses a second, so 32 ms yields 256. The start
    // command goes in last, once the rate, speed and mode it runs with are set.
    chip.WriteRegisterValue(reg::RATE_MULT.number, 1199);  // 1 Hz per count
    chip.WriteRegisterValue(reg::FL_SPEED.number, 8000);
    chip.WriteRegisterValue(reg::OP_MODE.number, OPMODE_CONTINUOUS);
    chip.WriteRegisterValue(reg::COMMAND.number, CMD_START_FL);
    clock.Advance(std::chrono::milliseconds(32));  // 256 pulses: the counter reads 0x100

    chip.Select();
    chip.Transfer(0x03);
    chip.Transfer(reg::COUNTER.number);
    Bytes data;
    for (int i = 0; i < 4; ++i) {
        data.push_back(chip.Transfer(0x00));
        // Each pause adds 800 pulses. If every byte were taken from the live counter, the third
        // would come from 256 + 1600 = 0x740 and read 07, where the value held from the register
        // number gives 01.
        clock.Advance(std::chrono::milliseconds(100));
    }
    chip.Deselect();
    EXPECT_EQ(data, (Bytes{0x00, 0x00, 0x01, 0x00}));
}

// All four limit inputs together set bits 30, 21, 18 and 17 of STATUS, and the second alone sets
// bit 18. The port shows only its low four bits, so 0xFFFF reads as 0x000F. The second round
// proves that a new call replaces the earlier inputs, since the bits set before are gone.
TEST_F(SimChipSpi, BoardInputsShowInStatusAndPortStatus) {
    chip.SetLimitInputs(true, true, true, true);
    chip.SetPortInputs(0xFFFF);
    EXPECT_EQ(chip.ReadRegisterValue(reg::STATUS.number), 0x40260000u);
    EXPECT_EQ(chip.ReadRegisterValue(reg::PORT_STATUS.number), 0x000Fu);

    chip.SetLimitInputs(false, true, false, false);
    chip.SetPortInputs(0x0005);
    EXPECT_EQ(chip.ReadRegisterValue(reg::STATUS.number), 0x00040000u);
    EXPECT_EQ(chip.ReadRegisterValue(reg::PORT_STATUS.number), 0x0005u);
}

// The log keeps bytes from SPI writes and direct writes in one sequence, in order of arrival,
// while the register itself holds only the last one.
TEST_F(SimChipSpi, EveryCommandByteIsLogged) {
    Transact(chip, {0x02, reg::COMMAND.number, 0x55});
    Transact(chip, {0x02, reg::COMMAND.number, CMD_STOP});
    chip.WriteRegisterValue(reg::COMMAND.number, CMD_START_UD);
    EXPECT_EQ(chip.commandLog(), (Bytes{0x55, CMD_STOP, CMD_START_UD}));
    EXPECT_EQ(chip.ReadRegisterValue(reg::COMMAND.number), CMD_START_UD);
}

}  // namespace
}  // namespace vmx::sim
