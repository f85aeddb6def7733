// The register table: its rows against the chip model after a speed setting and a move, one
// exchange for the whole table, a failure kept to its row, the decoded fields, the text and
// JSON forms and the range check of a typed value.

#include "session/register_table.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "bridge/bridge_link.h"
#include "chip/motion_chip_driver.h"
#include "sim/simulated_board.h"
#include "tests/session/counting_library.h"
#include "tests/support/case_name.h"
#include "tests/support/recording_register_access.h"
#include "tests/support/register_value_cases.h"
#include "usb/clock.h"

namespace vmx {
namespace {

// Looks a row up by register number. A missing row is recorded as a failure, and the first row is
// returned so that the test can go on, which requires a table that is not empty. The reference
// points into the table passed in, so that table must outlive it.
const RegisterRow& Row(const std::vector<RegisterRow>& table, const Register& r) {
    for (const RegisterRow& row : table) {
        if (row.reg.number == r.number) return row;
    }
    ADD_FAILURE() << "no row for " << r.name;
    return table.front();
}

// The real driver and link run against a simulated board on a clock moved by hand, so a test picks
// the moment at which the chip is read and no real waiting is involved.
class RegisterTableOnBoard : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp makes googletest skip the test body, so no test runs over a
        // bridge that did not open.
        std::string text;
        ASSERT_TRUE(link.OpenBridge(text)) << text;
    }

    // The order of these members matters: each one refers to one above it, and C++ builds them
    // from top to bottom and destroys them in reverse. The counting library sits between link and
    // board so that it sees what the link sends.
    usb::ManualClock clock;
    sim::SimulatedBoard board{clock};
    sessiontest::CountingLibrary counting{board};
    BridgeLink link{counting, clock};
    MotionChipDriver driver{link};
};

TEST_F(RegisterTableOnBoard, RowsShowTheChipMidMoveFromOneExchange) {
    ASSERT_EQ(driver.SetSpeed({100, 1000, 0.5, 0.5, 1}, CMD_START_UD), 0);
    // The sign of -5000 selects the direction. The chip gets the amount as 5000 and a minus mode,
    // and both are checked below.
    ASSERT_EQ(driver.MovePreset(CMD_START_UD, -5000), 0);
    // After 700 ms the 0.5 s ramp is over. Climbing from 100 to 1000 Hz takes about 275 pulses and
    // the remaining 0.2 s another 200, so most of the 5000 are still to come and the chip is
    // running at constant FH.
    clock.Advance(std::chrono::milliseconds(700));
    board.chip().FreezeMotion(true);  // the chip's values and the table's from one moment

    // Opening the bridge, SetSpeed and MovePreset have written already, so only the difference
    // belongs to reading the table.
    const uint64_t writesBefore = counting.writes();
    const std::vector<RegisterRow> table = ReadRegisterTable(link);
    EXPECT_EQ(counting.writes() - writesBefore, 1u) << "one batched exchange";

    // COMMAND is the one register without a row, which the loop confirms for every row it visits.
    ASSERT_EQ(table.size(), kRegisterTable.size() - 1);
    for (const RegisterRow& row : table) {
        SCOPED_TRACE(row.reg.name);
        EXPECT_NE(row.reg.number, reg::COMMAND.number);
        EXPECT_EQ(row.result, RESULT_OK);
        EXPECT_EQ(row.value, board.chip().ReadRegisterValue(row.reg.number));
    }
    // Mid-move at FH, minus, S-curve, after the driver's profile: the decoded fields say so.
    EXPECT_EQ(RegisterFieldsText(Row(table, reg::RATE_MULT), table), "unit_hz=0.5");
    // Speeds are decoded by way of the RATE_MULT row of the same table. With 0.5 Hz a count, 1000
    // Hz stands in the register as 2000, the count CURRENT_SPEED shows at the end of this test.
    EXPECT_EQ(RegisterFieldsText(Row(table, reg::FH_SPEED), table), "hz=1000");
    EXPECT_EQ(RegisterFieldsText(Row(table, reg::FL_SPEED), table), "hz=100");
    const std::string status = RegisterFieldsText(Row(table, reg::STATUS), table);
    // Only the start of the text is compared; the fields after the condition are left out of this
    // check.
    EXPECT_EQ(status.rfind("condition=9 condition_name=\"FH1 Const\" ", 0), 0u) << status;
    const std::string opMode = RegisterFieldsText(Row(table, reg::OP_MODE), table);
    EXPECT_EQ(opMode.rfind("mode=0x15 mode_name=preset-minus minus=1 s_curve=1 ", 0), 0u) << opMode;
    EXPECT_EQ(RegisterDecimalText(Row(table, reg::PRESET_AMOUNT)), "5000");
    // The exact count depends on the simulated ramp, so only the minus sign is required. It shows
    // that the register is decoded as signed.
    EXPECT_EQ(RegisterDecimalText(Row(table, reg::COUNTER)).front(), '-') << "signed";
    EXPECT_EQ(RegisterFieldsText(Row(table, reg::CURRENT_SPEED), table), "count=2000 hz=1000");
}

// One failing register must neither stop the read nor mark its neighbours. Other rows may still
// depend on it when decoded, as the speeds do on RATE_MULT.
TEST(RegisterTable, AFailedReadShowsInItsRowOnly) {
    testsupport::RecordingRegisterAccess access;
    // A multiplier of 3 gives 300 Hz a count, so the FL_SPEED of 10 set next decodes as 3000 Hz.
    access.SetValue(reg::RATE_MULT, 3);
    access.SetValue(reg::FL_SPEED, 10);
    access.FailRegister(reg::OP_MODE);
    const std::vector<RegisterRow> table = ReadRegisterTable(access);
    for (const RegisterRow& row : table) {
        SCOPED_TRACE(row.reg.name);
        EXPECT_EQ(row.result, row.reg.number == reg::OP_MODE.number ? ERR_READ : RESULT_OK);
    }
    EXPECT_EQ(RegisterFieldsText(Row(table, reg::OP_MODE), table),
              "read failed: ffffffff ERR_READ");
    EXPECT_EQ(RegisterFieldsText(Row(table, reg::FL_SPEED), table), "hz=3000");

    // Without a rate multiplier the speeds show no Hz, but their counts still.
    access.FailRegister(reg::RATE_MULT);
    // A fresh read, since the first table still holds a good RATE_MULT row. The FL_SPEED row
    // itself is fine, so its decimal text stays while its Hz can't be worked out.
    const std::vector<RegisterRow> noUnit = ReadRegisterTable(access);
    EXPECT_EQ(RegisterFieldsText(Row(noUnit, reg::FL_SPEED), noUnit), "");
    EXPECT_EQ(RegisterDecimalText(Row(noUnit, reg::FL_SPEED)), "10");
}

struct DecodeCase {
    const char* what;
    Register reg;
    uint32_t value;
    const char* hex;
    const char* decimal;
    const char* fields;
};

class Decode : public ::testing::TestWithParam<DecodeCase> {};

// Checks the three text columns of one row. The fields may need other rows of the same read, so
// the case's row is placed in a small table that has them.
TEST_P(Decode, Columns) {
    const DecodeCase& c = GetParam();
    // The rest of the read: RATE_MULT 5 (200 Hz a count), STATUS with STP and PEL.
    std::vector<RegisterRow> table{{reg::RATE_MULT, RESULT_OK, 5},
                                   {reg::STATUS, RESULT_OK, (1u << 30) | (1u << 18)}};
    // The row goes last, even when the table already has one for that register. The "rate
    // multiplier unit" case must decode its own 6, giving 171.429, and not the 5 in front of it.
    table.push_back({c.reg, RESULT_OK, c.value});
    // Taken after the push, because growing the vector can move its rows and would leave an
    // earlier reference dangling.
    const RegisterRow& row = table.back();
    EXPECT_EQ(RegisterHexText(row), c.hex);
    EXPECT_EQ(RegisterDecimalText(row), c.decimal);
    EXPECT_EQ(RegisterFieldsText(row, table), c.fields);
}

// Hex is padded to the register's width, so three bytes give six digits. 0xFFFFEC78 read as signed
// is -5000. For 0xC002 the top two bits are dropped, leaving 2 counts, or 400 Hz at 200 Hz a
// count. In 0x04B1 the low five bits give mode 0x11. PORT_STATUS takes its four limit inputs from
// the STATUS row, where STP and PEL are set.
INSTANTIATE_TEST_SUITE_P(
    Registers, Decode,
    ::testing::Values(
        DecodeCase{"counter negative", reg::COUNTER, 0xFFFFEC78, "0xffffec78", "-5000", ""},
        DecodeCase{"ramp down point three bytes", reg::RAMPDOWN_POINT, 164, "0x0000a4", "164", ""},
        DecodeCase{"aux bit 0", reg::AUX_CONTROL, 0x80000001, "0x80000001", "2147483649", "bit0=1"},
        DecodeCase{"rate multiplier unit", reg::RATE_MULT, 6, "0x0006", "6", "unit_hz=171.429"},
        DecodeCase{"fh under the multiplier", reg::FH_SPEED, 3, "0x0003", "3", "hz=600"},
        DecodeCase{"current speed masks bits 14 and 15", reg::CURRENT_SPEED, 0xC002, "0xc002",
                   "49154", "count=2 hz=400"},
        DecodeCase{"op mode continuous plus with ramp bits", reg::OP_MODE, 0xFB40, "0xfb40",
                   "64320",
                   "mode=0x00 mode_name=continuous-plus minus=0 s_curve=0 rampdown_bit7=0 "
                   "rampdown_bit10=0"},
        DecodeCase{"op mode mode one minus, one ramp bit", reg::OP_MODE, 0x04B1, "0x04b1", "1201",
                   "mode=0x11 mode_name=mode-one-minus minus=1 s_curve=1 rampdown_bit7=1 "
                   "rampdown_bit10=1"},
        DecodeCase{"op mode field no move writes", reg::OP_MODE, 0x0083, "0x0083", "131",
                   "mode=0x03 mode_name=other minus=0 s_curve=0 rampdown_bit7=1 "
                   "rampdown_bit10=0"},
        DecodeCase{"status start control and unnamed bits", reg::STATUS, 0xAFA40F80, "0xafa40f80",
                   "2946764672",
                   "condition=15 condition_name=\"In Start Control\" stp=0 org=1 pel=1 mel=0 "
                   "bits8to11=15 bit31=1 bit29=1 bit23=1 bit22=0 bit20=0 bit19=0 bit16=0 "
                   "bit7=1"},
        DecodeCase{"port status with the limit inputs", reg::PORT_STATUS, 0xFFF5, "0xfff5", "65525",
                   "p0=1 p1=0 p2=1 p3=0 mel=0 pel=1 org=0 stp=1"}),
    testsupport::NameFromWhat{});

TEST(RegisterTable, TextLinesAndJson) {
    // One good row with a field, one failed row and one signed row without fields: the three
    // shapes both formats have to handle.
    const std::vector<RegisterRow> table{{reg::RATE_MULT, RESULT_OK, 2399},
                                         {reg::FL_SPEED, ERR_READ, 0},
                                         {reg::COUNTER, RESULT_OK, 0xFFFFFFFF}};
    const std::vector<std::string> lines = FormatRegisterLines(table);
    // Three rows and the heading line. The JSON form below has no heading, so it gives three.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "number  name       width  mode        hex         decimal  fields");
    EXPECT_EQ(lines[1], "0x14    RATE_MULT      2  read/write  0x095f         2399  unit_hz=0.5");
    EXPECT_EQ(lines[2],
              "0x19    FL_SPEED       2  read/write  -                 -  read failed: "
              "ffffffff ERR_READ");
    // A row with no fields ends right after its decimal, without trailing blanks.
    EXPECT_EQ(lines[3], "0x2e    COUNTER        4  read/write  0xffffffff       -1");

    const std::vector<std::string> json = FormatRegisterJson(table);
    ASSERT_EQ(json.size(), 3u);
    // The register number is decimal in JSON, so 20 is the 0x14 of the text form. Hex and decimal
    // are strings, while value and unit_hz are plain numbers.
    EXPECT_EQ(json[0],
              "{\"number\":20,\"name\":\"RATE_MULT\",\"width\":2,\"mode\":\"read/write\","
              "\"result\":0,\"value\":2399,\"hex\":\"0x095f\",\"decimal\":\"2399\","
              "\"fields\":{\"unit_hz\":0.5}}");
    // A failed row has an error in place of value, hex, decimal and fields, so a reader must look
    // at result before asking for a value.
    EXPECT_EQ(json[1],
              "{\"number\":25,\"name\":\"FL_SPEED\",\"width\":2,\"mode\":\"read/write\","
              "\"result\":-1,\"error\":\"read failed: ffffffff ERR_READ\"}");
    // The value is signed like the decimal text, -1, while the hex shows the same 32 bits as they
    // are. An empty fields object is still written.
    EXPECT_EQ(json[2],
              "{\"number\":46,\"name\":\"COUNTER\",\"width\":4,\"mode\":\"read/write\","
              "\"result\":0,\"value\":-1,\"hex\":\"0xffffffff\",\"decimal\":\"-1\","
              "\"fields\":{}}");
}

TEST(RegisterTable, ModesFromTheRegisterTable) {
    for (const Register& r : kTableRegisters) {
        SCOPED_TRACE(r.name);
        // Three registers are read-only and every other one in the table must say read/write, so a
        // new read-only register has to be added here.
        const bool readOnly = r.number == reg::STATUS.number ||
                              r.number == reg::PORT_STATUS.number ||
                              r.number == reg::CURRENT_SPEED.number;
        EXPECT_EQ(RegisterModeText(r.mode), readOnly ? "read-only" : "read/write");
    }
}

// The one table of value texts, as the register table's rule reads them; the front ends'
// tests check the same rows through vmx7804ctl, Python and the window.
class TypedValue : public ::testing::TestWithParam<testsupport::RegisterValueCase> {};

// Each text is parsed twice, once as typed and once in the command line's spelling. Both must give
// the same word, or the same refusal in the same words.
TEST_P(TypedValue, IsTheSameWordOrRefusalInEveryNotation) {
    const testsupport::RegisterValueCase& c = GetParam();
    // A case marked hexCell is typed where digits are taken as hex; the others are read as decimal
    // or hex. The expected word is compared for refused texts too.
    const RegisterValueCheck typed =
        ParseRegisterValue(c.reg, c.text, c.hexCell ? ValueDigits::Hex : ValueDigits::DecimalOrHex);
    EXPECT_EQ(typed.value, c.word);
    EXPECT_EQ(typed.error, c.error);
    // The same number as the command line writes it reads the same.
    const RegisterValueCheck commandLine = ParseRegisterValue(c.reg, c.CommandLineText());
    EXPECT_EQ(commandLine.value, typed.value);
    EXPECT_EQ(commandLine.error, typed.error);
}

INSTANTIATE_TEST_SUITE_P(Values, TypedValue, ::testing::ValuesIn(testsupport::RegisterValueCases()),
                         testsupport::NameFromWhat{});

}  // namespace
}  // namespace vmx
