// The register trace: one line per access with its time, kind, register, value and result;
// accesses pass through unchanged, a batch stays one batch, and every line is on disk as soon
// as its access has returned.

#include "chip/traced_register_access.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/recording_register_access.h"
#include "tests/support/test_folder.h"

namespace vmx {
namespace {

using namespace std::chrono_literals;
using testsupport::RecordingRegisterAccess;

// Forwards to the recording fake, and counts the batches it was handed.
class BatchCounter final : public RegisterAccess {
  public:
    explicit BatchCounter(RegisterAccess& inner) : inner_(inner) {}
    int32_t ReadRegister(uint8_t n, uint16_t w, uint32_t& v) override {
        return inner_.ReadRegister(n, w, v);
    }
    int32_t WriteRegister(uint8_t n, uint16_t w, uint32_t v) override {
        return inner_.WriteRegister(n, w, v);
    }
    // The qualified call runs the base class version, which does not know inner_ and so can reach
    // it only through the overrides above. The batch is counted here and does not arrive at the
    // fake as a batch.
    void ReadRegisters(std::span<RegisterRead> reads) override {
        ++batches;
        RegisterAccess::ReadRegisters(reads);
    }
    // Counts calls, not registers: three reads handed over together add 1. A trace that split the
    // batch into single reads would leave this at 0.
    int batches = 0;

  private:
    // Held by reference and not owned, so it has to outlive this object.
    RegisterAccess& inner_;
};

// Chains the trace to the counter and the counter to the fake. The members refer to one another,
// so their order matters: each is declared after those it uses, and is destroyed before them.
class TraceTest : public ::testing::Test {
  protected:
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        std::istringstream in(out.str());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    std::chrono::nanoseconds now = 7s;  // the clock starts well away from zero
    RecordingRegisterAccess fake;
    BatchCounter counter{fake};
    std::ostringstream out;
    // The lambda reads now at each call, so a test moves time by adding to it. Printed times count
    // from the construction of the trace: 1500us later, at 7.0015 s on the clock, the line says
    // 1500.
    TracedRegisterAccess trace{counter, out, [this] { return now; }};
};

TEST_F(TraceTest, OneLinePerAccessWithTimeKindRegisterValueAndResult) {
    fake.SetValue(reg::OP_MODE, 0x0100);
    fake.SetValue(reg::COUNTER, 0xFFFFFFFB);
    trace.Note("bridge: DLP-USB2 ready.");
    uint32_t value = 0;

    now += 1500us;
    EXPECT_EQ(trace.Read(reg::OP_MODE, value), RESULT_OK);
    EXPECT_EQ(value, 0x0100u) << "the value reaches the caller";
    now += 2us;
    EXPECT_EQ(trace.Write(reg::RAMPDOWN_POINT, 0xA4), RESULT_OK);
    EXPECT_EQ(fake.Value(reg::RAMPDOWN_POINT), 0xA4u) << "the write reaches the chip";
    now += 999ns;  // microseconds are whole
    EXPECT_EQ(trace.WriteCommand(CMD_START_UD), RESULT_OK);
    EXPECT_EQ(trace.Read(reg::COUNTER, value), RESULT_OK);
    fake.FailRegister(reg::STATUS);
    fake.FailRegister(reg::PRESET_AMOUNT);
    // A marker that the failed read below has to leave in place.
    value = 12345;
    // The time since the start is now 1001502.999 us and prints as 1001502: the fraction is cut,
    // not rounded.
    now += 1s;
    EXPECT_EQ(trace.Read(reg::STATUS, value), ERR_READ) << "the result reaches the caller";
    EXPECT_EQ(value, 12345u);
    EXPECT_EQ(trace.Write(reg::PRESET_AMOUNT, 1600), ERR_WRITE);
    EXPECT_EQ(trace.ReadRegister(0x99, 2, value), RESULT_OK);  // not in the register table

    // Values take two hex digits per byte of width, so 0xA4 in a 3-byte register prints as
    // 0x0000a4. Results print as unsigned 32-bit hex, hence ffffffff for -1. A failed read shows a
    // dash for its value, while a failed write still shows the value it was given.
    EXPECT_EQ(Lines(), (std::vector<std::string>{
                           "# time_us access register/width value result",
                           "# bridge: DLP-USB2 ready.",
                           "1500 read OP_MODE/2 0x0100 0 RESULT_OK",
                           "1502 write RAMPDOWN_POINT/3 0x0000a4 0 RESULT_OK",
                           "1502 command COMMAND/1 0x43 0 RESULT_OK",
                           "1502 read COUNTER/4 0xfffffffb 0 RESULT_OK",
                           "1001502 read STATUS/4 - ffffffff ERR_READ",
                           "1001502 write PRESET_AMOUNT/4 0x00000640 fffffffe ERR_WRITE",
                           "1001502 read 0x99/2 0x0000 0 RESULT_OK",
                       }));
}

TEST_F(TraceTest, NoteOfAPartsStringsStaysOneCommentLine) {
    // A description that would end the note and forge an access, with NEL and a bad byte.
    trace.Note("bridge: Dual\r\n1500 read OP_MODE/2 0x0100 0 RESULT_OK\xc2\x85\xff\\ ready.");
    EXPECT_EQ(Lines(), (std::vector<std::string>{
                           "# time_us access register/width value result",
                           "# bridge: Dual\\x0d\\x0a1500 read OP_MODE/2 0x0100 0 "
                           "RESULT_OK\\xc2\\x85\\xff\\\\ ready.",
                       }));
}

TEST_F(TraceTest, BatchStaysOneBatchAndEachReadKeepsItsResult) {
    fake.SetValue(reg::STATUS, 0x09000000);
    fake.FailRegister(reg::COUNTER);
    // The middle read fails, to show that the one after it still runs and gets its own line.
    std::array<RegisterRead, 3> reads{ReadOf(reg::STATUS), ReadOf(reg::COUNTER),
                                      ReadOf(reg::PORT_STATUS)};
    now += 40us;
    trace.ReadRegisters(reads);
    EXPECT_EQ(counter.batches, 1) << "the link underneath still gets one batch";
    EXPECT_EQ(reads[0].value, 0x09000000u);
    EXPECT_EQ(reads[1].result, ERR_READ);
    EXPECT_EQ(Lines(), (std::vector<std::string>{
                           "# time_us access register/width value result",
                           "40 read STATUS/4 0x09000000 0 RESULT_OK",
                           "40 read COUNTER/4 - ffffffff ERR_READ",
                           "40 read PORT_STATUS/2 0x0000 0 RESULT_OK",
                       }));
}

// Each line is in the file once its access has returned: nothing waits in a buffer for a
// program that is killed or a bridge that goes away.
TEST(TraceFile, EveryLineIsWrittenAsItsAccessReturns) {
    const std::string path = testsupport::TestFile("register.trace");
    RecordingRegisterAccess fake;
    std::ofstream file(path, std::ios::out | std::ios::trunc);
    ASSERT_TRUE(file);
    std::chrono::nanoseconds now{0};
    TracedRegisterAccess trace(fake, file, [&now] { return now; });
    const auto fileText = [&path] {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    EXPECT_EQ(fileText(), "# time_us access register/width value result\n");
    uint32_t value = 0;
    trace.Read(reg::COUNTER, value);
    EXPECT_EQ(fileText(),
              "# time_us access register/width value result\n"
              "0 read COUNTER/4 0x00000000 0 RESULT_OK\n");
    fake.FailRegister(reg::COMMAND);
    now += 3ms;
    trace.WriteCommand(CMD_STOP);
    EXPECT_EQ(fileText().substr(fileText().rfind("3000")),
              "3000 command COMMAND/1 0x31 fffffffe ERR_WRITE\n");
}

}  // namespace
}  // namespace vmx
