// Scripts and one-shot commands run on the simulated board: what the program prints, what it
// reports as failing and its exit status.

#include <string>
#include <vector>

#include "chip/register_map.h"
#include "cli/script.h"
#include "tests/cli/cli_fixture.h"
#include "tests/support/case_name.h"

namespace vmx::clitest {
namespace {

// Checks the command line program end to end by comparing its printed text, exit status and the
// commands logged by the simulated chip with literal expectations. Most cases are table rows: a
// row's fault, arguments and script go into the fixture's Run, and the returned CliRun is compared
// with the rest of the row. Other cases hook into the run through the fixture's callbacks, one to
// raise an interrupt at a chosen moment and one to read the board. Faults and callbacks have to be
// set before Run, because they act during that call. The echo cases need no board and call the
// script functions directly.
struct ScriptRow {
    const char* what;
    // The script is read from standard input by default, which is why the expected errors name
    // "stdin:3" and the like. A row that replaces the arguments runs a one-shot command or a
    // script file instead, and its output then carries no line number for a one-shot command.
    std::vector<std::string> args = {"--simulate", "run", "-"};
    std::string script = {};
    // The count of UnplugAfter does not include the bring-up: with 0 the ready line is still
    // printed and the first access of the command fails, with 1 the first read succeeds and the
    // second reports ERR_READ.
    sim::FaultPlan fault{};
    // Expected standard output with measured times already replaced by "#.### s", since the test
    // masks the real output before comparing.
    std::string out = {};
    // Expected standard error, compared unmasked. The times in it, such as "1.500 s" and "20.000
    // s", are the limits of the waits and not measurements, so they are the same on every run.
    std::string err = {};
    // The rows use 0 for success, 1 for a command or expectation that failed, and 3 for a bridge
    // that did not come up.
    int status = 0;
};

// CliTest already derives from ::testing::Test, so only the parameter interface is added here.
// TestWithParam would bring in a second Test base.
class ScriptTest : public CliTest, public ::testing::WithParamInterface<ScriptRow> {};

// Uses EXPECT for all three comparisons, so one wrong row shows its output, its errors and its
// status together.
TEST_P(ScriptTest, PrintsAndExits) {
    const ScriptRow& row = GetParam();
    // Has to come before Run, which applies the plan to the board before the bridge comes up; set
    // later, it would leave the run without a fault.
    fault = row.fault;
    const CliRun run = Run(row.args, row.script);
    EXPECT_EQ(WithoutTimes(run.out), row.out);
    EXPECT_EQ(run.err, row.err);
    EXPECT_EQ(run.status, row.status);
}

const ScriptRow kScriptRows[] = {
    {.what = "out and back with expectations",
     .script = "# out and back\n"
               "set-speed --fl 100 --fh 800 --acc 0.3 --dec 0.3\n"
               "move 1600\n"
               "wait --timeout 5\n"
               "expect counter 1600\n"
               "\n"
               "move -1600   # and back\n"
               "wait\n"
               "expect counter 0\n"
               "expect condition Cessation\n",
     .out = "DLP-USB2 ready.\n"
            "2: set-speed --fl 100 --fh 800 --acc 0.3 --dec 0.3: 0 RESULT_OK\n"
            "3: move 1600: 0 RESULT_OK\n"
            "4: wait --timeout 5: 0 RESULT_OK (condition 0 after #.### s)\n"
            "5: expect counter 1600: ok (counter 1600)\n"
            "7: move -1600: 0 RESULT_OK\n"
            "8: wait: 0 RESULT_OK (condition 0 after #.### s)\n"
            "9: expect counter 0: ok (counter 0)\n"
            "10: expect condition Cessation: ok (condition Cessation (0))\n"},
    {.what = "failed expectation in the middle stops the script",
     .script = "set-speed --fl 100 --fh 800 --acc 0.3 --dec 0.3\n"
               "move 1600\n"
               "expect counter 1600\n"  // the move has only just begun
               "wait\n"
               "expect counter 1600\n",
     .out = "DLP-USB2 ready.\n"
            "1: set-speed --fl 100 --fh 800 --acc 0.3 --dec 0.3: 0 RESULT_OK\n"
            "2: move 1600: 0 RESULT_OK\n"
            "3: expect counter 1600: FAILED (counter 0)\n"
            "stop after the failure of line 3: 0 RESULT_OK, stop confirmed\n",
     .err = "vmx7804ctl: stdin:3: expect counter 1600: counter is 0, expected 1600\n",
     .status = 1},
    {.what = "bridge gone in the middle fails the read",
     .script = "read COUNTER\n"
               "read COUNTER\n"
               "read COUNTER\n",
     .fault = {.fault = sim::Fault::UnplugAfter, .count = 1},
     .out = "DLP-USB2 ready.\n"
            "1: read COUNTER: 0 RESULT_OK (COUNTER/4 = 0x00000000 = 0)\n"
            "2: read COUNTER: ffffffff ERR_READ\n"
            "stop after the failure of line 2: fffffffe ERR_WRITE, the stop may not have reached "
            "the chip: bridge gone: the axis may still be moving\n",
     .err = "vmx7804ctl: stdin:2: read COUNTER: ffffffff ERR_READ; bridge gone: the axis may still "
            "be moving\nvmx7804ctl: stdin:2: the stop may not have reached the chip: bridge gone: "
            "the axis may still be moving\n",
     .status = 1},
    {.what = "monitor reading that fails fails the command",
     .script = "monitor --for 1\n",
     .fault = {.fault = sim::Fault::UnplugAfter, .count = 0},
     .out = "DLP-USB2 ready.\n"
            "1: reading at #.### s: condition and inputs failed (ffffffff ERR_READ), counter "
            "failed (ffffffff ERR_READ), speed failed (ffffffff ERR_READ), STATUS failed "
            "(ffffffff ERR_READ)\n"
            "1: monitor --for 1: ffffffff ERR_READ\n"
            "stop after the failure of line 1: fffffffe ERR_WRITE, the stop may not have reached "
            "the chip: bridge gone: the axis may still be moving\n",
     .err = "vmx7804ctl: stdin:1: monitor --for 1: a reading failed: ffffffff ERR_READ; bridge "
            "gone: the axis may still be moving\nvmx7804ctl: stdin:1: the stop may not have "
            "reached the chip: bridge gone: the axis may still be moving\n",
     .status = 1},
    {.what = "wait that runs out stops the chip",
     .script = "set-speed --fl 100 --fh 800 --acc 0.3 --dec 0.3\n"
               "move 1600\n"
               "wait --timeout 1.5\n"
               "expect counter 0\n",
     .fault = {.fault = sim::Fault::ChipNeverStops},
     .out = "DLP-USB2 ready.\n"
            "1: set-speed --fl 100 --fh 800 --acc 0.3 --dec 0.3: 0 RESULT_OK\n"
            "2: move 1600: 0 RESULT_OK\n"
            "3: wait --timeout 1.5: FAILED (no condition 0 within #.### s; stop confirmed)\n"
            "stop after the time-out of line 3: 0 RESULT_OK, stop confirmed\n",
     .err = "vmx7804ctl: stdin:3: wait --timeout 1.5: the chip did not reach condition 0 within "
            "1.500 s; stop confirmed\n",
     .status = 1},
    {.what = "sequence out and back",
     .script = "sequence\n"
               "expect counter 0\n"
               "read FH_SPEED\n",
     .out = "DLP-USB2 ready.\n"
            "1: sequence: 0 RESULT_OK (out and back in #.### s)\n"
            "2: expect counter 0: ok (counter 0)\n"
            "3: read FH_SPEED: 0 RESULT_OK (FH_SPEED/2 = 0x0640 = 1600)\n"},
    {.what = "sequence on a chip that never stops",
     .script = "sequence\n",
     .fault = {.fault = sim::Fault::ChipNeverStops},
     .out = "DLP-USB2 ready.\n"
            "1: sequence: FAILED (the wait after the move out timed out; stop confirmed)\n"
            "stop after the time-out of line 1: 0 RESULT_OK, stop confirmed\n",
     .err = "vmx7804ctl: stdin:1: sequence: the wait after the move out found no condition 0 "
            "within 20.000 s; stop confirmed\n",
     .status = 1},
    {.what = "jog at full speed then slow down and stop",
     .script = "set-speed --fl 100 --fh 800 --acc 0.3 --dec 0.3 --s-curve\n"
               "jog minus\n"
               "sleep 1\n"
               "expect condition fh1-const\n"
               "expect condition FH1 Const\n"
               "expect condition 9\n"
               "stop --decelerate\n"
               "expect condition decelerating\n"
               "wait\n"
               "expect condition cessation\n",
     .out = "DLP-USB2 ready.\n"
            "1: set-speed --fl 100 --fh 800 --acc 0.3 --dec 0.3 --s-curve: 0 RESULT_OK\n"
            "2: jog minus: 0 RESULT_OK\n"
            "3: sleep 1: ok\n"
            "4: expect condition fh1-const: ok (condition FH1 Const (9))\n"
            "5: expect condition FH1 Const: ok (condition FH1 Const (9))\n"
            "6: expect condition 9: ok (condition FH1 Const (9))\n"
            "7: stop --decelerate: 0 RESULT_OK (stop confirmed)\n"
            "8: expect condition decelerating: ok (condition Decelerating (11))\n"
            "9: wait: 0 RESULT_OK (condition 0 after #.### s)\n"
            "10: expect condition cessation: ok (condition Cessation (0))\n"},
    {.what = "wrong condition names what it saw",
     .script = "set-speed --fl 500 --start fl\n"
               "jog plus\n"
               "expect condition accelerating\n",
     .out = "DLP-USB2 ready.\n"
            "1: set-speed --fl 500 --start fl: 0 RESULT_OK\n"
            "2: jog plus: 0 RESULT_OK\n"
            "3: expect condition accelerating: FAILED (condition FL Const (7))\n"
            "stop after the failure of line 3: 0 RESULT_OK, stop confirmed\n",
     .err = "vmx7804ctl: stdin:3: expect condition accelerating: condition is FL Const (7), "
            "expected Accelerating\n",
     .status = 1},
    {.what = "move at FL with the start mode of set-speed",
     .script = "set-speed --fl 1000 --start fl\n"
               "move 250\n"
               "wait\n"
               "expect counter 250\n"
               "read CURRENT_SPEED\n",
     .out = "DLP-USB2 ready.\n"
            "1: set-speed --fl 1000 --start fl: 0 RESULT_OK\n"
            "2: move 250: 0 RESULT_OK\n"
            "3: wait: 0 RESULT_OK (condition 0 after #.### s)\n"
            "4: expect counter 250: ok (counter 250)\n"
            "5: read CURRENT_SPEED: 0 RESULT_OK (CURRENT_SPEED/2 = 0x0000 = 0)\n"},
    {.what = "registers by name and number, values in hex and two's complement",
     .script = "write counter -5\n"
               "read 0x2e\n"
               "write 35 0xFFFF\n"
               "read OP_MODE\n"
               "write RAMPDOWN_POINT 0xabcdef\n"
               "read 22\n",
     .out = "DLP-USB2 ready.\n"
            "1: write counter -5: 0 RESULT_OK (COUNTER/4 <- 0xfffffffb)\n"
            "2: read 0x2e: 0 RESULT_OK (COUNTER/4 = 0xfffffffb = -5)\n"
            "3: write 35 0xFFFF: 0 RESULT_OK (OP_MODE/2 <- 0xffff)\n"
            "4: read OP_MODE: 0 RESULT_OK (OP_MODE/2 = 0xffff = 65535)\n"
            "5: write RAMPDOWN_POINT 0xabcdef: 0 RESULT_OK (RAMPDOWN_POINT/3 <- 0xabcdef)\n"
            "6: read 22: 0 RESULT_OK (RAMPDOWN_POINT/3 = 0xabcdef = 11259375)\n"},
    {.what = "monitor on its schedule",
     .script = "monitor --interval 250 --for 0.5\n",
     .out = "DLP-USB2 ready.\n"
            "1: reading at #.### s: condition Cessation (0), counter 0, speed 0.0 Hz, STATUS 0, "
            "MEL 0 PEL 0 ORG 0 STP 0, P0 0 P1 0 P2 0 P3 0\n"
            "1: reading at #.### s: condition Cessation (0), counter 0, speed 0.0 Hz, STATUS 0, "
            "MEL 0 PEL 0 ORG 0 STP 0, P0 0 P1 0 P2 0 P3 0\n"
            "1: reading at #.### s: condition Cessation (0), counter 0, speed 0.0 Hz, STATUS 0, "
            "MEL 0 PEL 0 ORG 0 STP 0, P0 0 P1 0 P2 0 P3 0\n"
            "1: monitor --interval 250 --for 0.5: 0 RESULT_OK (3 readings)\n"},
    {.what = "script from a file names the file",
     .args = {"--simulate", "run", VMX_CLI_TEST_DATA "/failing.vmx"},
     .out = "DLP-USB2 ready.\n"
            "2: move 100: 0 RESULT_OK\n"
            "3: expect counter 100: FAILED (counter 0)\n"
            "stop after the failure of line 3: 0 RESULT_OK, stop confirmed\n",
     .err = "vmx7804ctl: " VMX_CLI_TEST_DATA "/failing.vmx:3: expect counter 100: counter is 0, "
            "expected 100\n",
     .status = 1},
    {.what = "empty script brings the bridge up and succeeds",
     .script = "# nothing to do\n\n",
     .out = "DLP-USB2 ready.\n"},
    {.what = "status alone",
     .args = {"--simulate", "status"},
     .out = "DLP-USB2 ready.\n"
            "reading at #.### s: condition Cessation (0), counter 0, speed 0.0 Hz, STATUS 0, "
            "MEL 0 PEL 0 ORG 0 STP 0, P0 0 P1 0 P2 0 P3 0\n"
            "status: 0 RESULT_OK\n"},
    {.what = "read alone",
     .args = {"--simulate", "read", "STATUS"},
     .out = "DLP-USB2 ready.\n"
            "read STATUS: 0 RESULT_OK (STATUS/4 = 0x00000000 = 0)\n"},
    {.what = "write alone",
     .args = {"--simulate", "write", "PRESET_AMOUNT", "0x640"},
     .out = "DLP-USB2 ready.\n"
            "write PRESET_AMOUNT 0x640: 0 RESULT_OK (PRESET_AMOUNT/4 <- 0x00000640)\n"},
    {.what = "stop alone fails when writes fail",
     .args = {"--simulate", "stop"},
     .fault = {.fault = sim::Fault::UnplugAfter, .count = 0},
     .out = "DLP-USB2 ready.\n"
            "stop: fffffffe ERR_WRITE (the stop may not have reached the chip: bridge gone: the "
            "axis may still be moving)\n",
     .err = "vmx7804ctl: stop: the stop may not have reached the chip: bridge gone: the axis may "
            "still be moving\n",
     .status = 1},
    {.what = "no bridge",
     .args = {"status"},
     .out = "USB1 not responding\n",
     .err = "vmx7804ctl: the bridge did not come up: USB1 not responding (no bridge found)\n",
     .status = 3},
    {.what = "bridge that does not answer",
     .script = "status\n",
     .fault = {.fault = sim::Fault::WrongSync},
     .out = "No response from DLP-USB2 (0x12)\n",
     .err = "vmx7804ctl: the bridge did not come up: No response from DLP-USB2 (0x12)\n",
     .status = 3},
};

// The test names are made from the rows, and googletest requires them to be unique within a suite,
// so a new row needs a description of its own. The prefix Cli can be shared by the other suites
// because the suite name is part of the full name.
INSTANTIATE_TEST_SUITE_P(Cli, ScriptTest, ::testing::ValuesIn(kScriptRows),
                         testsupport::NameFromWhat{});

// A command's words echoed as a script line: the same words when split again, quoted only
// where a word needs it.
struct EchoRow {
    const char* what;
    // The words as the program would receive them, with no quoting. They serve both as the input
    // of the echo and as the expected result of splitting it again.
    std::vector<std::string> words;
    std::string text;
};

// Plain TestWithParam is enough here, as no program is run and no board or clock is needed.
class ScriptEcho : public ::testing::TestWithParam<EchoRow> {};

// Checks both directions, since either alone could hide a mistake: the exact text pins down where
// quotes are used, and splitting that text must give back the original words.
TEST_P(ScriptEcho, ReadsBackAsTheSameWords) {
    const EchoRow& row = GetParam();
    const std::string text = cli::ScriptText(row.words);
    EXPECT_EQ(text, row.text);
    cli::UsageError error;
    const auto words = cli::SplitWords(text, error);
    // Must be an ASSERT: the next line dereferences the result, which holds no words when the
    // split fails. The message filled in by SplitWords explains the failure.
    ASSERT_TRUE(words) << error.message;
    EXPECT_EQ(*words, row.words);
}

// Rows are initialized by position, so their order must follow the fields of EchoRow. A backslash
// is doubled only inside quotes: a\b has nothing that needs quoting and stays as it is, while the
// blank in the last row forces quotes and its final backslash becomes two. A single one there
// would escape the closing quote, and the line would not split back into the same word.
const EchoRow kEchoRows[] = {
    {"plain words as they are", {"write", "0x2e", "-5"}, "write 0x2e -5"},
    {"a blank", {"set-speed", "--profile", "my ramp.json"}, "set-speed --profile \"my ramp.json\""},
    {"a tab and a form feed", {"a\tb", "c\fd"}, "\"a\tb\" \"c\fd\""},
    {"an empty word", {"expect", ""}, "expect \"\""},
    {"a comment sign", {"x#y"}, "\"x#y\""},
    {"a quote and a backslash inside quotes", {"say \"hi\" \\"}, "\"say \\\"hi\\\" \\\\\""},
    {"a quote alone", {"a\"b"}, "\"a\\\"b\""},
    {"a backslash alone stays as it is", {"a\\b"}, "a\\b"},
    {"a word ending in a backslash", {"a b\\"}, "\"a b\\\\\""},
};

INSTANTIATE_TEST_SUITE_P(Cli, ScriptEcho, ::testing::ValuesIn(kEchoRows),
                         testsupport::NameFromWhat{});

// The chip after a script: the commands reached it, and a failed line stopped it and ran
// nothing after it.
TEST_F(CliTest, ScriptStopsAtTheFailingLineAndRunsNothingAfter) {
    std::vector<uint8_t> commands;
    // Copies the log out while the board still exists; the board is not available after Run
    // returns. The captured vector is declared outside the lambda so that it outlives the call.
    inspect = [&](sim::SimulatedBoard& board) { commands = board.chip().commandLog(); };
    const CliRun run = Run({"--simulate", "run", "-"},
                           "set-speed --fl 100 --fh 800 --acc 0.3 --dec 0.3\n"
                           "move 1600\n"
                           "expect condition cessation\n"
                           "stop\n");
    EXPECT_EQ(run.status, 1);
    // The stop is the failure's own: line 4 never ran.
    EXPECT_EQ(commands, (std::vector<uint8_t>{CMD_START_UD, CMD_STOP}));
    // The stop report has to be the very last line, since a command that ran after the failure
    // would have printed its own echo below it.
    EXPECT_EQ(Lines(run.out).back(),
              "stop after the failure of line 3: 0 RESULT_OK, stop confirmed");
}

// Ctrl-C at 1 s: the command under way ends within a step of its loop, the chip is stopped and
// the script fails there.
struct InterruptRow {
    const char* what;
    std::string script;
    std::string lastOut;  // the command's line of the output, which its stop line follows
    std::string err;
    // The default start comes from the jog that the test puts in front, and the stop from the
    // interruption. A command that starts the chip itself has to list its own start between them.
    std::vector<uint8_t> commands = {CMD_START_UD, CMD_STOP};  // that reached the chip
};

class InterruptTest : public CliTest, public ::testing::WithParamInterface<InterruptRow> {};

// Each row's command would run far beyond one second if left alone, so only the interrupt can end
// it this early. The expected stop line is built from the row's own output line, which keeps the
// two line numbers in step.
TEST_P(InterruptTest, StopsTheChipAndFails) {
    const InterruptRow& row = GetParam();
    // The manual clock advances with the program's own accesses and waits, so the interrupt falls
    // at the same simulated moment on each run, with no signal or second thread. It stays true
    // from then on, and the stop must still reach the chip.
    interrupted = [this] { return clock.Now() >= std::chrono::seconds(1); };
    std::vector<uint8_t> commands;
    inspect = [&](sim::SimulatedBoard& board) { commands = board.chip().commandLog(); };
    // The closing "read COUNTER" should not run. If the script went on after the interruption, its
    // echo would displace the stop report from the last line.
    const CliRun run = Run({"--simulate", "run", "-"},
                           "set-speed --fl 100 --fh 800 --acc 0.3 --dec 0.3\njog plus\n" +
                               row.script + "\nread COUNTER\n");
    EXPECT_EQ(run.status, 1);
    const std::vector<std::string> lines = Lines(run.out);
    // Guards the index below: with fewer than two lines, the unsigned subtraction would wrap round
    // to a huge value.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(WithoutTimes(lines[lines.size() - 2]), row.lastOut);
    // Takes the text before the first colon as the line number, so "3: sleep 30: FAILED ..." gives
    // "3".
    const std::string line = row.lastOut.substr(0, row.lastOut.find(':'));
    EXPECT_EQ(lines.back(),
              "stop after the interruption of line " + line + ": 0 RESULT_OK, stop confirmed");
    EXPECT_EQ(run.err, row.err);
    EXPECT_EQ(commands, row.commands);
    // Leaves 100 ms of simulated time for noticing the interrupt and confirming the stop. The
    // monitor row has 400 ms between readings, so noticing it only at the next reading could
    // exceed this bound.
    EXPECT_LT(clock.Now(), std::chrono::milliseconds(1100)) << "ended soon after the interrupt";
}

// The sequence row sleeps for 0.8 s first, which leaves under 0.2 s before the interrupt, so it
// lands in the sequence's first wait. Its log therefore shows two starts, the jog's and the
// sequence's, and then the stop.
const InterruptRow kInterruptRows[] = {
    {.what = "sleep",
     .script = "sleep 30",
     .lastOut = "3: sleep 30: FAILED (interrupted; stop confirmed)",
     .err = "vmx7804ctl: stdin:3: sleep 30: interrupted; stop confirmed\n"},
    {.what = "wait",
     .script = "wait --timeout 30",
     .lastOut = "3: wait --timeout 30: FAILED (interrupted; stop confirmed)",
     .err = "vmx7804ctl: stdin:3: wait --timeout 30: interrupted; stop confirmed\n"},
    {.what = "monitor",
     .script = "monitor --interval 400 --for 30",
     .lastOut = "3: monitor --interval 400 --for 30: FAILED (interrupted; stop confirmed)",
     .err = "vmx7804ctl: stdin:3: monitor --interval 400 --for 30: interrupted; stop confirmed\n"},
    // The sequence's start is lost on the jogging chip; its first wait is cut short.
    {.what = "sequence",
     .script = "sleep 0.8\nsequence",
     .lastOut = "4: sequence: FAILED (interrupted; stop confirmed)",
     .err = "vmx7804ctl: stdin:4: sequence: interrupted; stop confirmed\n",
     .commands = {CMD_START_UD, CMD_START_UD, CMD_STOP}},
};

INSTANTIATE_TEST_SUITE_P(Cli, InterruptTest, ::testing::ValuesIn(kInterruptRows),
                         testsupport::NameFromWhat{});

// The counter lives in the lambda, which is mutable for that reason: the first call makes it 1 and
// answers no, the second makes it 2 and answers yes, as do later ones. An extra query during the
// bring-up would shift the interrupt to an earlier point and break this test.
TEST_F(CliTest, InterruptBeforeACommandRunsNothingButTheStop) {
    // Asked once before the bring-up, then before the first command.
    interrupted = [asked = 0]() mutable { return ++asked > 1; };
    std::vector<uint8_t> commands;
    inspect = [&](sim::SimulatedBoard& board) { commands = board.chip().commandLog(); };
    const CliRun run = Run({"--simulate", "run", "-"}, "move 5\nmove 6\n");
    EXPECT_EQ(run.status, 1);
    // The whole output is compared, which also shows that "move 6" was not even echoed.
    EXPECT_EQ(run.out,
              "DLP-USB2 ready.\n1: move 5: FAILED (interrupted; stop confirmed)\n"
              "stop after the interruption of line 1: 0 RESULT_OK, stop confirmed\n");
    // The stop is sent although no move was started, so an interruption ends with a stop whether
    // or not the script had set the axis going.
    EXPECT_EQ(commands, std::vector<uint8_t>{CMD_STOP});
}

// Interrupts from the first query on, before the link is opened. The result is status 1, as for
// other interruptions, and not the 3 that a failed bring-up gives.
TEST_F(CliTest, InterruptDuringTheBringUpWritesNothing) {
    interrupted = [] { return true; };
    // Starts at -1 so that the 0 expected below can only come from the board itself, which also
    // proves that the callback was called.
    int opened = -1;
    inspect = [&](sim::SimulatedBoard& board) { opened = board.openCount(); };
    const CliRun run = Run({"--simulate", "run", "-"}, "move 5\n");
    EXPECT_EQ(run.status, 1);
    // Neither the ready line nor a stop report is expected: without a link there is nothing to
    // send a stop over, and the interruption is reported on standard error alone.
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "vmx7804ctl: interrupted during the bring-up\n");
    EXPECT_EQ(opened, 0) << "the link was not ready: nothing reached the chip";
}

}  // namespace
}  // namespace vmx::clitest
