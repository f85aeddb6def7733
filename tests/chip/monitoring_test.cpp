// Monitoring reads: speed in Hz from RATE_MULT and CURRENT_SPEED, the signed counter and the
// decoded status, each written only when all of its reads succeeded.

#include <vector>

#include "tests/chip/driver_test_util.h"

namespace vmx {
namespace {

using testsupport::R;

// Checks how the driver turns raw registers into speed, position and status, using a fake that
// serves set values and records accesses. The table tests load the registers, call one read and
// compare the result; the speed and status tests also compare the recorded accesses, which fixes
// the order of the reads. Status results are compared through Describe, which puts the fields on
// one line so that a mismatch shows them together. The last test makes the first or second access
// fail and checks that the caller's value survives.
std::string Describe(const StatusBits& b) {
    std::ostringstream os;
    // The comparisons see only what is listed here: a field added to StatusBits but not to this
    // list would go unchecked.
    for (const int16_t field :
         {b.p0, b.p1, b.p2, b.p3, b.bit31, b.stp, b.bit29, b.condition, b.bit23, b.bit22, b.org,
          b.bit20, b.bit19, b.pel, b.mel, b.bit16, b.bits8to11, b.bit7}) {
        os << field << ' ';
    }
    return os.str();
}

class MonitoringTest : public DriverTest {};

// The expected speed is (count & 0x3FFF) * 9830400 / ((multiplier + 1) * 8192), which is the count
// times 1200 / (multiplier + 1).
TEST_F(MonitoringTest, SpeedFromMultiplierAndCount) {
    struct Row {
        const char* what;
        uint32_t rateMultiplier;
        uint32_t currentSpeed;
        double hz;
    };
    // In the first row 0x4064 loses bit 14 and leaves 0x64 = 100, times 1200 / 1200 gives 100 Hz.
    // With multiplier 3 a count is worth 300 Hz. The largest divisor is 65536 * 8192 = 2^29, which
    // must not overflow, and multiplier 0 must not divide by zero.
    const std::vector<Row> rows{
        {.what = "bits 14 and 15 dropped",
         .rateMultiplier = 1199,
         .currentSpeed = 0x4064,
         .hz = 100.0},
        {.what = "all 14 bits: 16383 x 300",
         .rateMultiplier = 3,
         .currentSpeed = 0x3FFF,
         .hz = 4914900.0},
        {.what = "the top speed: 8191 x 300",
         .rateMultiplier = 3,
         .currentSpeed = 0x1FFF,
         .hz = 2457300.0},
        {.what = "all 16 bits set: read as 14",
         .rateMultiplier = 3,
         .currentSpeed = 0xFFFF,
         .hz = 4914900.0},
        {.what = "finest multiplier at 8191",
         .rateMultiplier = 2399,
         .currentSpeed = 8191,
         .hz = 4095.5},
        {.what = "count 0", .rateMultiplier = 65535, .currentSpeed = 0, .hz = 0.0},
        {.what = "the largest divisor, 2^29",
         .rateMultiplier = 65535,
         .currentSpeed = 1,
         .hz = 9830400.0 / 536870912.0},
        {.what = "multiplier 0", .rateMultiplier = 0, .currentSpeed = 1, .hz = 1200.0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fake.SetValue(reg::RATE_MULT, row.rateMultiplier);
        fake.SetValue(reg::CURRENT_SPEED, row.currentSpeed);
        // Drops the accesses of the previous row, since the list below must hold this row's two
        // reads alone.
        fake.ClearAccesses();
        double speed = -1.0;
        EXPECT_EQ(driver.ReadSpeed(speed), 0);
        // Compared exactly, without a tolerance: the expected values can all be held in a double
        // without rounding.
        EXPECT_EQ(speed, row.hz);
        // The multiplier is read before the count, and the count is recorded raw, with the upper
        // bits that the driver masks off later.
        EXPECT_EQ(fake.accesses(), (std::vector{R(reg::RATE_MULT, row.rateMultiplier),
                                                R(reg::CURRENT_SPEED, row.currentSpeed)}));
    }
}

TEST_F(MonitoringTest, CounterIsSigned) {
    struct Row {
        const char* what;
        uint32_t raw;
        int32_t counter;
    };
    // The raw value is taken as two's complement: 0xFFFFF9C0 is 2^32 - 1600 and so reads as -1600.
    // The last row is the one negative value with no positive counterpart.
    const std::vector<Row> rows{
        {.what = "zero", .raw = 0, .counter = 0},
        {.what = "plus", .raw = 1600, .counter = 1600},
        {.what = "minus", .raw = 0xFFFFF9C0, .counter = -1600},
        {.what = "most negative", .raw = 0x80000000, .counter = INT32_MIN},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fake.SetValue(reg::COUNTER, row.raw);
        int32_t value = 7;
        EXPECT_EQ(driver.ReadCounter(value), 0);
        EXPECT_EQ(value, row.counter);
    }
}

TEST_F(MonitoringTest, StatusDecoding) {
    // The defaults let a row name only the bits it is about; fields left out are expected to be 0.
    struct Row {
        const char* what;
        uint32_t status = 0;
        uint32_t ports = 0;
        StatusBits expected = {};
    };
    // Bits outside the decoded fields must leave no trace, hence the rows that expect all zeros.
    // Multi-bit fields are shifted down: 0x03000000 gives condition 3. In 0xFFFA only the low four
    // bits count, 1010 in binary, so p1 and p3 are set.
    const std::vector<Row> rows{
        {.what = "bit 31 only", .status = 0x80000000, .expected = {.bit31 = 1}},
        {.what = "condition and bits 8..11 all set",
         .status = 0x0F000F00,
         .expected = {.condition = 15, .bits8to11 = 15}},
        {.what = "bit 28 is not decoded", .status = 0x10000000},
        {.what = "undecoded bits 0..6, 12..15", .status = 0x0000F07F},
        {.what = "ports: bits 0..3 only", .ports = 0xFFFA, .expected = {.p1 = 1, .p3 = 1}},
        {.what = "one-bit fields",
         .status = 0x60FF0080,
         .ports = 0x5,
         .expected = {.p0 = 1,
                      .p2 = 1,
                      .stp = 1,
                      .bit29 = 1,
                      .bit23 = 1,
                      .bit22 = 1,
                      .org = 1,
                      .bit20 = 1,
                      .bit19 = 1,
                      .pel = 1,
                      .mel = 1,
                      .bit16 = 1,
                      .bit7 = 1}},
        {.what = "condition 3", .status = 0x03000000, .expected = {.condition = 3}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fake.SetValue(reg::STATUS, row.status);
        fake.SetValue(reg::PORT_STATUS, row.ports);
        fake.ClearAccesses();
        // The nines stand for old contents. They must be overwritten even where the decoded bit is
        // 0, so a decoder that only sets ones would fail.
        StatusBits bits{.p0 = 9, .condition = 9, .bit7 = 9};
        EXPECT_EQ(driver.ReadStatusBits(bits), 0);
        EXPECT_EQ(Describe(bits), Describe(row.expected));
        EXPECT_EQ(fake.accesses(),
                  (std::vector{R(reg::STATUS, row.status), R(reg::PORT_STATUS, row.ports)}));
    }
}

// A failed read returns ERR_READ, makes no later read and leaves the output as it was.
TEST_F(MonitoringTest, FailedReadLeavesOutputUntouched) {
    // The register values would decode to something other than the start values below, such as
    // condition 15 against 7 or 30000 Hz against 42, so a result stored despite the failure would
    // show.
    fake.SetValue(reg::STATUS, 0xFFFFFFFF);
    fake.SetValue(reg::PORT_STATUS, 0xF);
    fake.SetValue(reg::RATE_MULT, 3);
    fake.SetValue(reg::CURRENT_SPEED, 100);
    fake.SetValue(reg::COUNTER, 5);
    const StatusBits previous{.p0 = 1, .p3 = 1, .condition = 7, .mel = 1, .bit7 = 1};

    // Both operations make two reads, so k = 1 fails the first and k = 2 the second, when one good
    // value is already in hand.
    for (const std::size_t k : {1u, 2u}) {
        SCOPED_TRACE(k);
        fake.ClearAccesses();
        fake.ClearFailures();
        fake.FailAccess(k);
        StatusBits bits = previous;
        EXPECT_EQ(driver.ReadStatusBits(bits), ERR_READ);
        EXPECT_EQ(Describe(bits), Describe(previous));
        // The failed access is recorded too, so a count of k means that nothing was read after it.
        EXPECT_EQ(fake.accesses().size(), k);

        // Only the access list is cleared: the failure at access k stays set and must hit the
        // speed read in the same way.
        fake.ClearAccesses();
        double speed = 42.0;
        EXPECT_EQ(driver.ReadSpeed(speed), ERR_READ);
        EXPECT_EQ(speed, 42.0);
        EXPECT_EQ(fake.accesses().size(), k);
    }

    fake.ClearAccesses();
    fake.ClearFailures();
    // The counter takes a single read, so only a failure of the first access applies.
    fake.FailAccess(1);
    int32_t counter = -3;
    EXPECT_EQ(driver.ReadCounter(counter), ERR_READ);
    EXPECT_EQ(counter, -3);
}

}  // namespace
}  // namespace vmx
