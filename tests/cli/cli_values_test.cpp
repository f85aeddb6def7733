// vmx7804ctl's write against the one table of register value texts: the word the table gives
// is written, and a refusal is a usage error with the table's message before the bridge is
// brought up.

#include <string>

#include "cli/script.h"
#include "tests/cli/cli_fixture.h"
#include "tests/support/case_name.h"
#include "tests/support/register_value_cases.h"

namespace vmx::clitest {
namespace {

class ValueTest : public CliTest,
                  public ::testing::WithParamInterface<testsupport::RegisterValueCase> {};

TEST_P(ValueTest, WritesTheTablesWordOrRefusesBeforeTheBridge) {
    const testsupport::RegisterValueCase& c = GetParam();
    int opened = -1;
    uint32_t held = 0;
    inspect = [&](sim::SimulatedBoard& board) {
        opened = board.openCount();
        held = board.chip().ReadRegisterValue(c.reg.number);
    };
    const std::string text = c.CommandLineText();
    const CliRun run = Run({"--simulate", "write", std::string(c.reg.name), text});
    if (c.word) {
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(held, *c.word);
        // The command echoed as a script would read it back (quoted where a word needs it).
        EXPECT_NE(run.out.find("write " + std::string(c.reg.name) + " " + cli::ScriptWord(text) +
                               ": 0 RESULT_OK"),
                  std::string::npos)
            << run.out;
    } else {
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(Lines(run.err).front(), "vmx7804ctl: write: " + c.error);
        EXPECT_EQ(run.out, "");
        EXPECT_LE(opened, 0) << "the bridge was brought up";
    }
}

INSTANTIATE_TEST_SUITE_P(Values, ValueTest, ::testing::ValuesIn(testsupport::RegisterValueCases()),
                         testsupport::NameFromWhat{});

}  // namespace
}  // namespace vmx::clitest
