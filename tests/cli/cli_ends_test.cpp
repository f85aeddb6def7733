// What a rig that runs a script a hundred times relies on: expectations that compare the
// counter exactly, sign included; the output and the trace that fail loudly; the end that says
// whether the axis still moves; words with blanks and bytes that are no text; the bridges
// listed and chosen.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "chip/register_map.h"
#include "cli/script.h"
#include "session/bridge_name.h"
#include "session/register_table.h"
#include "tests/cli/cli_fixture.h"
#include "tests/cli/json_line.h"
#include "tests/support/case_name.h"
#include "tests/support/test_folder.h"
#include "text/outside_text.h"

namespace vmx::clitest {
namespace {

// ---- expect counter: exact, sign included ----

struct CounterRow {
    const char* what;
    int move;
    // Kept as text because it goes into the script as written, which lets a row try the sign and
    // the hex form as well as the value.
    std::string expected;
    bool ok;
};

class ExpectCounterTest : public CliTest, public ::testing::WithParamInterface<CounterRow> {};

// Runs a four-line script on the simulated board: set the speed, move, wait, compare. The last
// line alone decides the exit status, since the first three are the same for passing and failing
// rows.
TEST_P(ExpectCounterTest, PassesOnlyOnTheExactCount) {
    const CounterRow& row = GetParam();
    // The wait is needed: a move returns while the axis is still running, so without it the
    // comparison would see a count short of the target.
    const CliRun run = Run({"--simulate", "run", "-"},
                           "set-speed --fl 1000 --start fl\nmove " + std::to_string(row.move) +
                               "\nwait\nexpect counter " + row.expected + "\n");
    // The message gives the count in signed decimal, so a move of -300 must read "counter is -300,
    // expected ". The search stops there and leaves the form of the expected value open.
    const std::string counter = std::to_string(row.move);
    if (row.ok) {
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        return;
    }
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("counter is " + counter + ", expected "), std::string::npos) << run.err;
}

// The failing rows miss by one on either side and by sign alone, so neither a tolerance nor a
// comparison of magnitudes would pass. In the hex row 0x12c is 256 + 32 + 12 = 300, and the minus
// sign stands before the prefix.
const CounterRow kCounterRows[] = {
    {"minus move at its count", -300, "-300", true},
    {"minus move against the plus count", -300, "300", false},
    {"minus move short of its count", -300, "-299", false},
    {"minus move past its count", -300, "-301", false},
    {"minus move in hex", -300, "-0x12c", true},
    {"plus move at its count", 300, "300", true},
    {"plus move short of its count", 300, "299", false},
    {"plus move past its count", 300, "301", false},
    {"plus move against the minus count", 300, "-300", false},
};

INSTANTIATE_TEST_SUITE_P(Cli, ExpectCounterTest, ::testing::ValuesIn(kCounterRows),
                         testsupport::NameFromWhat{});

// A negative counter reads as status shows it, and what read prints passes in expect.
TEST_F(CliTest, NegativeCounterReadsSignedAndFeedsExpect) {
    // The chip's counter is 32 bits wide: -505 is stored as 2^32 - 505 = 0xfffffe07. The text
    // shows both forms, and the last line feeds the signed one back to expect.
    const std::string script =
        "set-speed --fl 1000 --start fl\nmove -505\nwait\nread COUNTER\nexpect counter -505\n";
    const CliRun text = Run({"--simulate", "run", "-"}, script);
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("4: read COUNTER: 0 RESULT_OK (COUNTER/4 = 0xfffffe07 = -505)\n"),
              std::string::npos)
        << text.out;
    const auto objects = JsonLines(Run({"--json", "--simulate", "run", "-"}, script).out);
    // The bring-up object comes first and each script line adds one, so index 4 is the fourth
    // line, the read. The assertion guards that index.
    ASSERT_GE(objects.size(), 5u);
    EXPECT_EQ(objects[4].String("register"), "COUNTER");
    EXPECT_EQ(objects[4].Number("value"), -505.0);
    // The hex field keeps the raw register bits and has no 0x prefix, while the number beside it
    // is signed.
    EXPECT_EQ(objects[4].String("value_hex"), "fffffe07");
}

// ---- the ends of a script ----

TEST_F(CliTest, ScriptThatEndsWhileTheAxisMovesSaysSo) {
    std::vector<uint8_t> commands;
    // Assigns instead of appending, so the vector holds the log of the run inspected last and not
    // a sum over several runs.
    inspect = [&](sim::SimulatedBoard& board) { commands = board.chip().commandLog(); };
    const std::string script = "set-speed --fl 500 --start fl\njog plus\n";
    const CliRun text = Run({"--simulate", "run", "-"}, script);
    EXPECT_EQ(text.status, 0);
    // The notice must be the last line of the output, where a rig that looks at the end of a log
    // finds it.
    EXPECT_EQ(Lines(text.out).back(),
              "end: the axis is still moving (the script ends without a stop)");
    EXPECT_EQ(commands, std::vector<uint8_t>{CMD_START_FL}) << "ended as written, not stopped";

    const auto objects = JsonLines(Run({"--json", "--simulate", "run", "-"}, script).out);
    ASSERT_FALSE(objects.empty());
    EXPECT_EQ(objects.back().String("type"), "end");
    EXPECT_TRUE(objects.back().Bool("moving"));
    // Ending in motion is reported but is no failure, so the exit stays 0 here as in the text run.
    EXPECT_EQ(objects.back().Number("exit"), 0.0);
}

// The third line fails because the jogging axis is not at count 5. The run then stops the chip
// itself and skips the fourth line.
TEST_F(CliTest, FailedLineStopsTheChipAndSaysSoInJson) {
    std::vector<uint8_t> commands;
    inspect = [&](sim::SimulatedBoard& board) { commands = board.chip().commandLog(); };
    const auto objects = JsonLines(Run({"--json", "--simulate", "run", "-"},
                                       "set-speed --fl 500 --start fl\njog plus\n"
                                       "expect counter 5\nstop --decelerate\n")
                                       .out);
    // One stop in the log, not two: it belongs to the failure, and the script's own stop line did
    // not run after it.
    EXPECT_EQ(commands, (std::vector<uint8_t>{CMD_START_FL, CMD_STOP}));
    ASSERT_GE(objects.size(), 3u);
    // The end object is last, so the stop is the one before it. The size check above keeps the
    // index from wrapping below zero.
    const JsonObject& stop = objects[objects.size() - 2];
    EXPECT_EQ(stop.String("type"), "stop");
    EXPECT_EQ(stop.String("reason"), "failure");
    EXPECT_EQ(stop.Number("line"), 3.0);
    EXPECT_EQ(stop.String("name"), "RESULT_OK");
    EXPECT_EQ(objects.back().Number("exit"), 1.0);
}

// A signal, or an output that stops taking writes, during the last line of a script: no next
// line notices it, yet the chip is stopped and the run fails, as in the middle of a script.
TEST_F(CliTest, AnEndDuringTheLastLineStopsTheChipAndFails) {
    struct Case {
        const char* what;
        bool signal;  // else the output fails
    };
    // The signal case has to come first: its counting run must finish with the output still
    // unlimited, and the output case lowers the limit for whatever follows it.
    for (const Case c : {Case{"a signal", true}, Case{"a full output", false}}) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> commands;
        inspect = [&](sim::SimulatedBoard& board) { commands = board.chip().commandLog(); };
        const std::string script = "set-speed --fl 500 --start fl\njog plus\n";
        // The signal comes while the jog, the last line, runs: after the last time the run
        // asks before the jog's end, counted on a run without one.
        int asked = 0;
        // Zero means count only. It stays zero in the output case, so no interrupt is reported
        // there.
        int lastAsk = 0;
        // The increment stands first so that asks are counted even while lastAsk is 0. If the
        // counting run asked 6 times, the real run gets true at its sixth ask and at any later
        // one.
        interrupted = [&] { return ++asked >= lastAsk && lastAsk > 0; };
        if (c.signal) {
            // A counting run whose result is thrown away. Afterwards the counter goes back to 0;
            // left at its old value, it would report the interrupt at the first ask of the real
            // run, before the jog had started.
            Run({"--simulate", "run", "-"}, script);
            lastAsk = asked;
            asked = 0;
        }
        // The output takes the bring-up and the first line, then no more.
        outputLimit = c.signal ? std::string::npos : 80;
        const CliRun run = Run({"--simulate", "run", "-"}, script);
        EXPECT_EQ(run.status, 1);
        // The counting run's log has been replaced by now. The start shows that the jog did go
        // out, and the stop that the late end was still noticed.
        EXPECT_EQ(commands, (std::vector<uint8_t>{CMD_START_FL, CMD_STOP}));
        EXPECT_NE(run.err.find("stdin:2: "), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("; stop confirmed"), std::string::npos) << run.err;
    }
}

// ---- output and trace that cannot be written ----

TEST_F(CliTest, OutputThatCannotBeWrittenStopsTheChipAndFails) {
    std::vector<uint8_t> commands;
    inspect = [&](sim::SimulatedBoard& board) { commands = board.chip().commandLog(); };
    outputLimit = 200;  // the bring-up and the first results, then a full disk
    const CliRun run = Run({"--simulate", "run", "-"},
                           "set-speed --fl 100 --fh 800 --acc 0.3 --dec 0.3\njog plus\n"
                           "monitor --interval 10 --for 30\nread COUNTER\n");
    EXPECT_EQ(run.status, 1);
    // The script gives no --start, and with ramp times set the jog starts with CMD_START_UD,
    // unlike the FL starts in the tests above.
    EXPECT_EQ(commands, (std::vector<uint8_t>{CMD_START_UD, CMD_STOP}));
    // The cause comes first on standard error, ahead of the message about the line it cut short.
    EXPECT_EQ(Lines(run.err).front(), "vmx7804ctl: cannot write the output: write failed");
    EXPECT_NE(run.err.find("monitor --interval 10 --for 30: the output cannot be written; stop "
                           "confirmed"),
              std::string::npos)
        << run.err;
    // The monitor was asked for 30 seconds, so a clock still below 2 shows that it did not run to
    // its end with nowhere to write.
    EXPECT_LT(clock.Now(), std::chrono::seconds(2)) << "the monitor ended at the failed write";
}

TEST_F(CliTest, HelpAndVersionThatCannotBeWrittenFail) {
    // Not one byte gets through. Neither command needs a bridge, so the lost output is the sole
    // reason for the exit status 1.
    outputLimit = 0;
    EXPECT_EQ(Run({"--help"}).status, 1);
    EXPECT_EQ(Run({"--json", "--version"}).status, 1);
}

TEST_F(CliTest, TraceThatCannotBeWrittenSaysSoOnceAndTheRunGoesOn) {
    // On Linux /dev/full opens normally and refuses each write with "No space left on device", so
    // the failure shows up at a write and not when the file is opened.
    const CliRun run =
        Run({"--simulate", "--trace", "/dev/full", "run", "-"}, "read COUNTER\nread STATUS\n");
    EXPECT_EQ(run.status, 1);
    // Compared as a whole and not searched: a second message, from the second read for instance,
    // would fail the test.
    EXPECT_EQ(run.err,
              "vmx7804ctl: cannot write the trace '/dev/full': No space left on device; the run "
              "goes on without it\n");
    // The bring-up line and one line for each read.
    EXPECT_EQ(Lines(run.out).size(), 3u) << "both reads ran: " << run.out;

    const auto objects =
        JsonLines(Run({"--json", "--simulate", "--trace", "/dev/full", "status"}).out);
    // Counted over all objects because the place of the trace_failed line among the others is not
    // what is tested, just that there is one.
    std::size_t failures = 0;
    for (const JsonObject& o : objects) {
        if (o.String("type") == "trace_failed") {
            ++failures;
            EXPECT_EQ(o.String("path"), "/dev/full");
        }
    }
    EXPECT_EQ(failures, 1u);
    // The command itself ran, yet the lost trace still makes the run fail, as in the text form.
    EXPECT_EQ(objects.back().Number("exit"), 1.0);
}

// Every type the program prints is one the README documents.
TEST_F(CliTest, EveryJsonTypeIsADocumentedOne) {
    const std::vector<std::string> documented{"bridge", "result",  "reading", "failure",
                                              "stop",   "usage",   "error",   "trace_failed",
                                              "found",  "version", "help",    "end"};
    // One bridge is present so that the list run has something to report.
    listed = {{.serial = "VMX001", .description = "DLP-USB2", .path = "1-1.2"}};
    // The runs are picked to draw out many types: a lost trace, readings and a failing expectation
    // in the first, then a bad argument, a script file that is not there, and the commands that
    // print their own kind of object. The check goes one way: a documented type that none of these
    // prints goes unnoticed.
    const std::vector<std::pair<std::vector<std::string>, std::string>> runs{
        {{"--simulate", "--trace", "/dev/full", "run", "-"},
         "set-speed --fl 500 --start fl\njog plus\nmonitor --for 0.2\nexpect counter 5\n"},
        {{"--simulate", "run", "-"}, "move x\n"},
        {{"--simulate", "run", "/nonexistent.vmx"}, ""},
        {{"status"}, ""},
        {{"list"}, ""},
        {{"--version"}, ""},
        {{"help", "run"}, ""},
    };
    // Taken by value because the table is const and --json has to be put in front of the
    // arguments.
    for (auto [args, script] : runs) {
        args.insert(args.begin(), "--json");
        for (const JsonObject& o : JsonLines(Run(args, script).out)) {
            EXPECT_NE(std::find(documented.begin(), documented.end(), o.String("type")),
                      documented.end())
                << o.String("type");
        }
    }
}

// ---- --json for version and help ----

TEST_F(CliTest, VersionAndHelpAsJsonLines) {
    // Each ends with the end line, as every run does.
    auto objects = JsonLines(Run({"--json", "--version"}).out);
    // Exactly two objects, so the version run prints no bring-up line.
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[0].String("type"), "version");
    EXPECT_EQ(objects[0].String("version"), "1.0.0.1");
    EXPECT_EQ(objects[1].String("type"), "end");
    EXPECT_EQ(objects[1].Number("exit"), 0.0);

    objects = JsonLines(Run({"--json", "help", "wait"}).out);
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[0].String("type"), "help");
    EXPECT_EQ(objects[0].String("command"), "wait");
    // The JSON carries the same text as the plain command, line breaks included, so the two cannot
    // drift apart.
    EXPECT_EQ(objects[0].String("text"), Run({"help", "wait"}).out);
    EXPECT_EQ(objects[1].String("type"), "end");

    objects = JsonLines(Run({"--json", "--help"}).out);
    ASSERT_EQ(objects.size(), 2u);
    // Help for the whole program has no command to name: the key is there with null, where help
    // for wait gave "wait".
    EXPECT_TRUE(objects[0].IsNull("command"));
    EXPECT_EQ(objects[1].String("type"), "end");
}

// The help's numbers are the constants' own.
TEST_F(CliTest, HelpNumbersComeFromTheConstants) {
    // The numbers are spelled out here on purpose: changing a default or a limit that the help
    // shows means changing this test too.
    EXPECT_NE(Run({"help", "wait"}).out.find("default 60)"), std::string::npos);
    // The 100, 800 and 0.3 are the same values that the test of SequenceProfile pins, so the help
    // and the profile are held to one set of numbers.
    const std::string sequence = Run({"help", "sequence"}).out;
    for (const char* number : {"100 Hz to 800 Hz", "0.3 s", "+1600", "-1600", "20 s each"}) {
        EXPECT_NE(sequence.find(number), std::string::npos) << number;
    }
    EXPECT_NE(Run({"help", "monitor"}).out.find("1 to 60000 milliseconds; default 100"),
              std::string::npos);
}

// ---- words: quotes, and bytes that are no text ----

TEST_F(CliTest, QuotedConditionAsThePanelWritesIt) {
    // The condition's name has a blank in it and needs the quotes. The third line also ends in a
    // comment, with an apostrophe that must not open a quote.
    const CliRun run = Run({"--simulate", "run", "-"},
                           "set-speed --fl 500 --start fl\njog plus\n"
                           "expect condition \"FL Const\"   # the panel's text\nstop\n");
    EXPECT_EQ(run.status, 0) << run.err;
    // The echoed line keeps its quotes and has lost the comment, and the result adds the
    // condition's number, 7.
    EXPECT_NE(run.out.find("3: expect condition \"FL Const\": ok (condition FL Const (7))"),
              std::string::npos)
        << run.out;
}

struct WordRow {
    const char* what;
    // Without its line end, which the test adds. A std::string and not a char pointer, since one
    // row holds a zero byte.
    std::string line;
    std::string err;
};

class WordTest : public CliTest, public ::testing::WithParamInterface<WordRow> {};

// Status 2 marks a usage error. The text is compared in full, so a raw control byte anywhere in
// the message would fail the row.
TEST_P(WordTest, IsAUsageErrorShownPrintable) {
    const WordRow& row = GetParam();
    const CliRun run = Run({"--simulate", "run", "-"}, row.line + "\n");
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, row.err);
}

const WordRow kWordRows[] = {
    {"quote left open", "expect condition \"FL Const",
     "vmx7804ctl: stdin:1: a double quote is not closed\nhint: close it on the same line; \\\" "
     "puts a quote inside the word\n"},
    {"escaped quote and backslash inside", R"(expect condition "FL \"Const\\")",
     "vmx7804ctl: stdin:1: expect: unknown condition 'FL \"Const\\\\'\nhint: a number 0 to 15 or "
     "a name such as cessation, accelerating, fh1-const, decelerating (vmx7804ctl help "
     "expect)\n"},
    {"comment sign inside quotes", "expect condition \"#7\"",
     "vmx7804ctl: stdin:1: expect: unknown condition '#7'\nhint: a number 0 to 15 or a name "
     "such as cessation, accelerating, fh1-const, decelerating (vmx7804ctl help expect)\n"},
    {"nul byte", std::string("sta\0tus", 7),
     "vmx7804ctl: stdin:1: unknown command 'sta\\x00tus'\nhint: commands: status, read, write, "
     "registers, stop, set-speed, move, jog, wait, sleep, monitor, sequence, expect, run, list, "
     "help "
     "(vmx7804ctl --help)\n"},
    {"terminal escape", "\x1b]0;owned\x07status",
     "vmx7804ctl: stdin:1: unknown command '\\x1b]0;owned\\x07status'\nhint: commands: status, "
     "read, write, registers, stop, set-speed, move, jog, wait, sleep, monitor, sequence, expect, "
     "run, "
     "list, help (vmx7804ctl --help)\n"},
};

INSTANTIATE_TEST_SUITE_P(Cli, WordTest, ::testing::ValuesIn(kWordRows),
                         testsupport::NameFromWhat{});

// Each control byte and each quote through the JSON escaping: the strict reader takes every
// line back and finds the word as written.
TEST_F(CliTest, EveryControlByteAndQuoteComesBackFromJson) {
    // Covers 31 of the 32 control bytes, the line feed being left out.
    for (int byte = 0; byte < 0x20; ++byte) {
        if (byte == '\n') continue;  // ends the script line
        SCOPED_TRACE(byte);
        // The word as the program should see it: a, the control byte, a double quote, a single
        // quote, a backslash and b.
        const std::string word = "a" + std::string(1, static_cast<char>(byte)) + "\"'\\b";
        // The same word as a script spells it. Inside double quotes the double quote and the
        // backslash each need a backslash in front, while the control byte and the single quote
        // stand as they are.
        const std::string line =
            "expect condition \"a" + std::string(1, static_cast<char>(byte)) + "\\\"'\\\\b\"\n";
        const CliRun run = Run({"--json", "--simulate", "run", "-"}, line);
        EXPECT_EQ(run.status, 2);
        const std::vector<std::string> lines = Lines(run.out);
        // The usage object and the end object. A control byte that broke the output would show up
        // here as an extra line.
        ASSERT_EQ(lines.size(), 2u) << run.out;
        for (const char c : lines[0]) {
            // The cast matters where char is signed: a byte of 0x80 or more would be negative and
            // fail the comparison though it is no control byte.
            EXPECT_GE(static_cast<unsigned char>(c), 0x20) << "a raw control byte in " << lines[0];
        }
        const std::optional<JsonObject> usage = ParseJsonLine(lines[0]);
        ASSERT_TRUE(usage.has_value()) << lines[0];
        // The parsed message must hold the word unescaped, which proves that the escaping loses
        // nothing on the way out and back.
        EXPECT_EQ(usage->String("message"), "expect: unknown condition '" + word + "'");
        for (const char c : run.err) {
            const auto u = static_cast<unsigned char>(c);
            // Standard error is plain text, so its own line ends are let through and any other
            // control byte fails.
            EXPECT_TRUE(u >= 0x20 || c == '\n') << "a raw control byte on standard error";
        }
    }
}

// ---- bridges listed and chosen ----

std::vector<usb::BridgeInfo> TwoBridges() {
    // The second bridge has no serial, so it has to be named by its path, @1-4, and it is busy.
    // The first leaves its access at the default, which the listing shows as ok.
    return {{.serial = "VMX001",
             .description = "DLP-USB2",
             .path = "1-1.2",
             .vendorId = 0x0403,
             .productId = 0x6010},
            {.serial = "",
             .description = "Dual RS232 A",
             .path = "1-4",
             .vendorId = 0x0403,
             .productId = 0x6010,
             .access = usb::BridgeAccess::Busy}};
}

TEST_F(CliTest, ListShowsEveryBridgeAndOpensNone) {
    listed = TwoBridges();
    // Starts at -1 so that the check for 0 also fails if the board was not inspected at all.
    int opened = -1;
    inspect = [&](sim::SimulatedBoard& board) { opened = board.openCount(); };
    const CliRun text = Run({"list"});
    EXPECT_EQ(text.status, 0);
    // Five fields, two blanks apart: name, serial, description, path, state. An empty field shows
    // as "" and one with a blank is quoted, so the columns can still be told apart.
    EXPECT_EQ(text.out,
              "VMX001  VMX001  DLP-USB2  1-1.2  ok\n@1-4  \"\"  \"Dual RS232 A\"  1-4  busy\n");
    EXPECT_EQ(opened, 0);

    const auto objects = JsonLines(Run({"--json", "list"}).out);
    ASSERT_EQ(objects.size(), 3u);
    // Pins the order of the keys as well as their names.
    EXPECT_EQ(objects[0].keys,
              (std::vector<std::string>{"type", "name", "serial", "description", "path", "state"}));
    EXPECT_EQ(objects[0].String("type"), "found");
    EXPECT_EQ(objects[1].String("name"), "@1-4");
    EXPECT_EQ(objects[1].String("serial"), "");
    EXPECT_EQ(objects[1].String("path"), "1-4");
    EXPECT_EQ(objects[1].String("state"), "busy");
    EXPECT_EQ(objects[2].String("type"), "end");

    // With nothing plugged in, --simulate still lists its own board, while the plain listing says
    // that there is none.
    listed.clear();
    EXPECT_EQ(Run({"--simulate", "list"}).out, "VMXSIM01  VMXSIM01  \"Dual RS232\"  sim-1  ok\n");
    EXPECT_EQ(Run({"list"}).out, "no bridge found\n");
}

// Serials that a plain listing would confuse: each line splits back into its five fields the
// way a script line splits into words, no serial shows as a part without one does, and each
// part's name opens that part alone.
struct ListedPart {
    const char* what;
    // Empty stands for a part without a serial, which must not look like one whose serial is
    // blanks or a dash.
    std::string serial;
    std::string path;
    std::string line;  // as `list` shows it
};

// A serial that is unique serves as the name. A part without one is named @path, and two parts
// sharing a serial get serial@path, as VMXC@1-6 and VMXC@1-7. A serial with an at sign gets its
// path too, since A@1-9 alone would read as serial A at port 1-9. The last serial, 1-1, equals the
// first part's path and must still name its own part.
const ListedPart kListedParts[] = {
    {"blanks", "  ", "1-1", "\"  \"  \"  \"  \"Dual RS232\"  1-1  ok"},
    {"a dash", "-", "1-2", "\"-\"  \"-\"  \"Dual RS232\"  1-2  ok"},
    {"no serial", "", "1-3", "@1-3  \"\"  \"Dual RS232\"  1-3  ok"},
    {"quotes and a comment sign", "say \"#1\"", "1-4",
     "\"say \\\"#1\\\"\"  \"say \\\"#1\\\"\"  \"Dual RS232\"  1-4  ok"},
    {"an at sign", "A@1-9", "1-5", "A@1-9@1-5  A@1-9  \"Dual RS232\"  1-5  ok"},
    {"a clone", "VMXC", "1-6", "VMXC@1-6  VMXC  \"Dual RS232\"  1-6  ok"},
    {"its twin", "VMXC", "1-7", "VMXC@1-7  VMXC  \"Dual RS232\"  1-7  ok"},
    {"a port path of another part", "1-1", "1-8", "1-1  1-1  \"Dual RS232\"  1-8  ok"},
};

TEST_F(CliTest, ListLinesSplitBackAndNameEachPartAlone) {
    std::vector<usb::BridgeInfo> parts;
    for (const ListedPart& part : kListedParts) {
        parts.push_back({.serial = part.serial,
                         .description = "Dual RS232",
                         .path = part.path,
                         .vendorId = 0x0403,
                         .productId = 0x6010});
    }
    // All parts are listed together, because the names depend on one another: VMXC needs its path
    // just because its twin is there.
    listed = parts;
    const std::vector<std::string> lines = Lines(Run({"list"}).out);
    const auto objects = JsonLines(Run({"--json", "list"}).out);
    ASSERT_EQ(lines.size(), std::size(kListedParts));
    // One more object than parts, for the end line.
    ASSERT_EQ(objects.size(), std::size(kListedParts) + 1);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const ListedPart& part = kListedParts[i];
        SCOPED_TRACE(part.what);
        EXPECT_EQ(lines[i], part.line);
        cli::UsageError error;
        // Uses the script's own splitter, so a name copied from the listing into a script line
        // reads as the same word.
        const auto fields = cli::SplitWords(lines[i], error);
        ASSERT_TRUE(fields);
        ASSERT_EQ(fields->size(), 5u);
        const std::string& name = (*fields)[0];
        EXPECT_EQ((*fields)[1], part.serial);
        EXPECT_EQ((*fields)[3], part.path);
        EXPECT_EQ(objects[i].String("name"), name);
        // The round trip: the printed name is parsed and looked up among all parts. It must find
        // one, and the path tells which, since a serial may occur twice.
        const std::vector<usb::BridgeInfo> named = PartsNamed(ParseBridgeName(name), parts);
        ASSERT_EQ(named.size(), 1u) << name;
        EXPECT_EQ(named[0].path, part.path) << name;
    }
}

// A part whose strings hold a terminal escape, a C1 CSI, raw C1 and invalid bytes, a line
// break and a backslash: the text escapes each, JSON keeps the value (U+FFFD for the invalid
// bytes), and neither output holds a control a terminal would act on.
const std::string kHostileSerial =
    "VMX\x1b[2J\xc2\x9b"
    "1\x9b\xff";
// Bytes are shown one by one. The valid two-byte character U+009B appears as \xc2\x9b, the stray
// bytes as \x9b and \xff, and the 1 between them stays as it is.
const std::string kHostileSerialShown = "VMX\\x1b[2J\\xc2\\x9b1\\x9b\\xff";

std::vector<usb::BridgeInfo> HostileBridges() {
    // Just the first bridge is changed, so the second still appears as @1-4 in the messages and
    // shows that one bad part leaves the others readable.
    std::vector<usb::BridgeInfo> bridges = TwoBridges();
    bridges[0].serial = kHostileSerial;
    bridges[0].description = "Dual\r\nRS232\\";
    return bridges;
}

// Why `out` could act on a terminal (a control other than the line ends, or no UTF-8), or "".
std::string TerminalFault(std::string_view out) {
    // Walks the text one character at a time and stops at the first fault.
    while (!out.empty()) {
        const Utf8Char c = DecodeUtf8(out);
        // Must come before the prefix is removed: a length of 0 would take nothing off and the
        // loop would not end.
        if (c.length == 0) return "a byte that is no UTF-8";
        // The second range is DEL and the C1 controls. They are compared as code points, so U+009B
        // gives "the control 155", while a valid letter whose encoding has a 0x9B byte in it
        // passes.
        if ((c.code < 0x20 && c.code != '\n') || (c.code >= 0x7F && c.code <= 0x9F)) {
            return "the control " + std::to_string(c.code);
        }
        out.remove_prefix(c.length);
    }
    return {};
}

TEST_F(CliTest, ListAndMessagesEscapeWhatAPartSays) {
    listed = HostileBridges();
    const CliRun text = Run({"list"});
    // The first description is not quoted: once its line break is escaped, no blank is left in it.
    // Dual RS232 A does have blanks and is quoted.
    EXPECT_EQ(text.out,
              kHostileSerialShown + "  " + kHostileSerialShown +
                  "  Dual\\x0d\\x0aRS232\\\\  1-1.2  ok\n@1-4  \"\"  \"Dual RS232 A\"  1-4  "
                  "busy\n");
    EXPECT_EQ(TerminalFault(text.out), "");

    const CliRun json = Run({"--json", "list"});
    // Checked on the raw JSON text, before parsing. The parsed serial below does hold control
    // characters again, which is right for a value.
    EXPECT_EQ(TerminalFault(json.out), "");
    const auto objects = JsonLines(json.out);
    ASSERT_EQ(objects.size(), 3u);
    // The escape and U+009B come back as they were, and each of the two invalid bytes has become
    // one U+FFFD, ef bf bd. The literal is split because \x9b1 would be read as a single hex
    // escape.
    EXPECT_EQ(objects[0].String("serial"),
              "VMX\x1b[2J\xc2\x9b"
              "1\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ(objects[0].String("description"), "Dual\r\nRS232\\");

    // Two bridges and no --device, so the bring-up fails and the message has to list the names
    // found, the hostile one among them.
    const CliRun several = Run({"--simulate", "read", "STATUS"});
    EXPECT_EQ(several.err,
              "vmx7804ctl: the bridge did not come up: USB1 not responding (2 bridges found: "
              "choose one with --device SERIAL@PATH); found: " +
                  kHostileSerialShown + ", @1-4\n");
    // Here the control comes from the command line and not from a part: the name asked for is
    // escaped by the same rule as the names that were found.
    const CliRun named = Run({"--simulate", "--device",
                              "\xc2\x9b"
                              "0m\\",
                              "read", "STATUS"});
    EXPECT_EQ(named.err,
              "vmx7804ctl: the bridge did not come up: USB1 not responding (\\xc2\\x9b0m\\\\ not "
              "found; bridges here: " +
                  kHostileSerialShown + " at 1-1.2, @1-4)\n");
}

TEST_F(CliTest, SimulatedBoardChosenByItsSerial) {
    // Nothing is listed in this test, so the name is matched against the simulated board's own
    // serial.
    EXPECT_EQ(Run({"--simulate", "--device", "VMXSIM01", "read", "STATUS"}).status, 0);
    const CliRun other = Run({"--simulate", "--device", "VMXSIM02", "read", "STATUS"});
    // Status 3 stands for a bridge that did not come up, apart from 1 for a failed run and 2 for a
    // usage error.
    EXPECT_EQ(other.status, 3);
    EXPECT_EQ(other.err,
              "vmx7804ctl: the bridge did not come up: USB1 not responding (VMXSIM02 not "
              "found; bridges here: VMXSIM01 at sim-1)\n");
}

struct DeviceRow {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string err;
};

class DeviceTest : public CliTest, public ::testing::WithParamInterface<DeviceRow> {};

TEST_P(DeviceTest, OpensTheBridgeNamedAndNoOther) {
    const DeviceRow& row = GetParam();
    // Each row meets the same two bridges, one free and one busy, so its result depends on its
    // arguments alone.
    listed = TwoBridges();
    const CliRun run = Run(row.args);
    EXPECT_EQ(run.status, row.status);
    EXPECT_EQ(run.err, row.err);
}

// A bridge can be given by serial or by path, and --device takes its value as the next word or
// after an equals sign. A path typed as 1-4 is reported in the listed form, @1-4. An empty name is
// a usage error, status 2, while a name that fits no bridge or a busy one is status 3.
const DeviceRow kDeviceRows[] = {
    {"by serial", {"--simulate", "--device", "VMX001", "read", "STATUS"}, 0, ""},
    {"by path", {"--simulate", "--device=1-1.2", "read", "STATUS"}, 0, ""},
    {"several and no choice",
     {"--simulate", "read", "STATUS"},
     3,
     "vmx7804ctl: the bridge did not come up: USB1 not responding (2 bridges found: choose one "
     "with --device SERIAL@PATH); found: VMX001, @1-4\n"},
    {"one that is not there",
     {"--simulate", "--device", "VMX999", "read", "STATUS"},
     3,
     "vmx7804ctl: the bridge did not come up: USB1 not responding (VMX999 not found; bridges "
     "here: VMX001 at 1-1.2, @1-4)\n"},
    {"busy",
     {"--simulate", "--device", "1-4", "read", "STATUS"},
     3,
     "vmx7804ctl: the bridge did not come up: USB1 not responding (@1-4 is busy: another program "
     "holds it)\n"},
    {"empty name",
     {"--simulate", "--device=", "status"},
     2,
     "vmx7804ctl: --device needs a serial number or a port path\nhint: vmx7804ctl list shows "
     "both for every bridge\n"},
};

INSTANTIATE_TEST_SUITE_P(Cli, DeviceTest, ::testing::ValuesIn(kDeviceRows),
                         testsupport::NameFromWhat{});

TEST_F(CliTest, WaitForBridgeWaitsItsTimeThenGivesUp) {
    // No bridge is listed and --simulate is absent, so the wait has to run its full 2 seconds
    // before it gives up.
    const CliRun missing = Run({"--wait-for-bridge", "2", "status"});
    EXPECT_EQ(missing.status, 3);
    // Compares the clock's own reading, which works because this is the first run of the test. The
    // later run measures from a saved start.
    EXPECT_GE(clock.Now(), std::chrono::seconds(2));
    EXPECT_LT(clock.Now(), std::chrono::seconds(3));

    // One bridge and not two: with both, the run would end by asking for a choice.
    listed = {TwoBridges().front()};
    const auto before = clock.Now();
    const CliRun there = Run({"--simulate", "--wait-for-bridge", "30", "status"});
    EXPECT_EQ(there.status, 0) << there.err;
    EXPECT_LT(clock.Now() - before, std::chrono::seconds(1))
        << "no wait for a bridge that is there";

    // A negative time is refused as a usage error, 2, and is not taken as no wait, which would
    // have ended in 3.
    EXPECT_EQ(Run({"--wait-for-bridge", "-1", "status"}).status, 2);
}

}  // namespace
}  // namespace vmx::clitest

namespace vmx::clitest {
namespace {

// ---- registers ----

TEST_F(CliTest, RegistersPrintsTheTableOfEveryRegisterButCommand) {
    const CliRun text = Run({"--simulate", "registers"});
    EXPECT_EQ(text.status, 0) << text.err;
    const std::vector<std::string> lines = Lines(text.out);
    // The bring-up, the heading, a row a register, the result.
    ASSERT_EQ(lines.size(), kTableRegisterCount + 3);
    // A search from position 0 backwards can match at the start alone, so this asks whether the
    // line begins with "number". Index 0 holds the bring-up line.
    EXPECT_EQ(lines[1].rfind("number", 0), 0u);
    EXPECT_EQ(lines.back(), "registers: 0 RESULT_OK");
    // COMMAND has no row, and no other line may mention it either.
    EXPECT_EQ(text.out.find("COMMAND"), std::string::npos);

    const CliRun json = Run({"--json", "--simulate", "registers"});
    std::size_t rows = 0;
    for (const std::string& line : Lines(json.out)) {
        // A row carries its fields as an object of their own: no flat line.
        if (line.rfind("{\"type\":\"register\",\"number\":", 0) == 0) {
            // Counted here and kept from the parser below, which takes flat objects alone. Any
            // other line must still be one of those.
            ++rows;
            continue;
        }
        EXPECT_TRUE(ParseJsonLine(line).has_value()) << line;
    }
    EXPECT_EQ(rows, kTableRegisterCount);
}

TEST_F(CliTest, RegistersFailsWhenAReadFails) {
    // A count of 0 pulls the bridge before the first register access, so the bring-up succeeds and
    // the first read of the table fails.
    fault = {sim::Fault::UnplugAfter, 0};
    const CliRun run = Run({"--simulate", "registers"});
    EXPECT_EQ(run.status, 1);
    // The failed read is reported in the output, not on standard error.
    EXPECT_NE(run.out.find("read failed: ffffffff ERR_READ"), std::string::npos) << run.out;
}

// ---- profiles ----

class ProfileTest : public CliTest {
  protected:
    std::string Write(const std::string& name, const std::string& text) {
        const std::string path = CaseTempPath(name, ".json");
        // The temporary stream closes at the end of this statement, so the file is complete before
        // its path is handed to a run.
        std::ofstream(path) << text;
        return path;
    }
    // The register traffic of a script, without the times.
    std::vector<std::string> Traffic(const std::string& script) {
        // A trace path of "-" sends the trace to standard error, which is why the accesses are
        // read from there.
        const CliRun run = Run({"--simulate", "--trace", "-", "run", "-"}, script);
        EXPECT_EQ(run.status, 0) << run.err;
        std::vector<std::string> accesses;
        for (const std::string& line : Lines(run.err)) {
            // Drops the heading and the notes, then cuts the time off: "1500 read OP_MODE/2 0x0100
            // 0 RESULT_OK" becomes " read OP_MODE/2 0x0100 0 RESULT_OK". Two scripts can then be
            // compared by their accesses, whatever time they took.
            if (!line.empty() && line[0] != '#') accesses.push_back(line.substr(line.find(' ')));
        }
        return accesses;
    }
    // One file serves three commands: set-speed takes the speeds, times and curve, move the
    // amount, and jog the direction. A command must accept the keys meant for the others.
    const std::string kShortRamp =
        R"({"format": 1, "fl_hz": 200, "fh_hz": 4000, "acc_s": 0.25, "dec_s": 0.4,
            "s_curve": true, "start_mode": "ud", "stop_mode": "sd_stop", "direction": "minus",
            "amount": -12000})";
};

TEST_F(ProfileTest, SetSpeedMoveAndJogTakeTheFilesKeys) {
    const std::string path = Write("short-ramp", kShortRamp);
    // Comparing register traffic instead of output proves that the keys reach the chip as the same
    // values the written options give.
    EXPECT_EQ(Traffic("set-speed --profile " + path + "\nmove --profile " + path +
                      "\nstop\njog --profile " + path + "\nstop\n"),
              Traffic("set-speed --fl 200 --fh 4000 --acc 0.25 --dec 0.4 --s-curve\n"
                      "move -12000\nstop\njog minus\nstop\n"));
    // The command's own words win over the keys.
    EXPECT_EQ(
        Traffic("set-speed --profile " + path + " --fh 3000\nmove 50 --profile " + path + "\n"),
        Traffic("set-speed --fl 200 --fh 3000 --acc 0.25 --dec 0.4 --s-curve\nmove 50\n"));
}

// A profile saved with a UTF-8 byte-order mark reads as the same profile without it.
TEST_F(ProfileTest, AByteOrderMarkIsRead) {
    // The mark is the three bytes EF BB BF ahead of the opening brace, which a strict JSON parser
    // would reject.
    const std::string path = Write("bom", "\xEF\xBB\xBF" + kShortRamp);
    EXPECT_EQ(Traffic("set-speed --profile " + path + "\n"),
              Traffic("set-speed --fl 200 --fh 4000 --acc 0.25 --dec 0.4 --s-curve\n"));
}

struct BadProfileRow {
    const char* what;
    std::string text;
    std::string line;  // PATH stands for the file
    // Just the start of the message, because the rest may hold details that the row does not pin
    // down.
    std::string errStarts;
};

class BadProfileTest : public ProfileTest, public ::testing::WithParamInterface<BadProfileRow> {};

TEST_P(BadProfileTest, IsAUsageErrorOnItsLineAndNothingRuns) {
    const BadProfileRow& row = GetParam();
    const std::string path = Write("bad", row.text);
    std::string line = row.line;
    // Each row's line must contain PATH: if the search found nothing, the replace would throw. The
    // expected text below may lack it, as in the speed row, so there the search is checked first.
    line.replace(line.find("PATH"), 4, path);
    int opened = -1;
    inspect = [&](sim::SimulatedBoard& board) { opened = board.openCount(); };
    const CliRun run = Run({"--simulate", "run", "-"}, "move 100\n" + line + "\n");
    EXPECT_EQ(run.status, 2);
    std::string expected = row.errStarts;
    if (const std::size_t at = expected.find("PATH"); at != std::string::npos) {
        expected.replace(at, 4, path);
    }
    EXPECT_EQ(run.err.rfind(expected, 0), 0u) << run.err;
    // Passes for 0, a board that was not opened, and for the initial -1, no board to inspect. A
    // count of 1 or more would mean that the run had begun.
    EXPECT_LE(opened, 0);
}

// The last row adds a suffix to PATH, so it names a file that does not exist although the test has
// written one at PATH itself.
const BadProfileRow kBadProfileRows[] = {
    {"not json", "fl_hz = 100", "set-speed --profile PATH", "vmx7804ctl: stdin:2: set-speed: PATH"},
    {"unknown key", R"({"format": 1, "fl": 100})", "set-speed --profile PATH",
     "vmx7804ctl: stdin:2: set-speed: PATH"},
    {"speed the chip cannot take", R"({"format": 1, "fl_hz": -5, "start_mode": "fl"})",
     "set-speed --profile PATH",
     "vmx7804ctl: stdin:2: set-speed: the chip cannot take this profile: 4005 ERR_SPEED_RANGE"},
    {"move without an amount", R"({"format": 1})", "move --profile PATH",
     "vmx7804ctl: stdin:2: move: PATH has no amount"},
    {"jog without a direction", R"({"format": 1})", "jog --profile PATH",
     "vmx7804ctl: stdin:2: jog: PATH has no direction"},
    {"file that is not there", "", "set-speed --profile PATH.missing",
     "vmx7804ctl: stdin:2: set-speed: PATH.missing: cannot be read"},
};

INSTANTIATE_TEST_SUITE_P(Cli, BadProfileTest, ::testing::ValuesIn(kBadProfileRows),
                         testsupport::NameFromWhat{});

}  // namespace
}  // namespace vmx::clitest

namespace vmx::clitest {
namespace {

// ---- --junit ----

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    // Moves on by one character after a match, so overlapping matches would count too. The tags
    // counted here cannot overlap.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

std::string ReadBack(const std::string& path) {
    // A file that is missing gives an empty string, so the caller's counts and searches fail there
    // without a check of their own.
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

struct JUnitRow {
    const char* what;
    std::vector<std::string> args;
    std::string script;
    int status;
    // In the order of the numbers in each row, after the status. The cases are the total and
    // include the other three kinds.
    std::size_t cases, failures, skipped, errors;
    std::string mentions;
};

class JUnitTest : public CliTest, public ::testing::WithParamInterface<JUnitRow> {};

TEST_P(JUnitTest, OneCaseALineOrOneErrorCase) {
    const JUnitRow& row = GetParam();
    const std::string path = CaseTempPath("junit", ".xml");
    // Removes a leftover file, so that a run that writes nothing cannot pass on an older result.
    std::remove(path.c_str());
    // Goes ahead of the row's own arguments, so the path is already known when a row fails on a
    // bad option.
    std::vector<std::string> args{"--junit", path};
    args.insert(args.end(), row.args.begin(), row.args.end());
    EXPECT_EQ(Run(args, row.script).status, row.status);
    const std::string xml = ReadBack(path);
    // The opening bracket keeps the counts to elements: a summary attribute such as errors="1" is
    // not matched by "<error".
    EXPECT_EQ(Count(xml, "<testcase "), row.cases) << xml;
    EXPECT_EQ(Count(xml, "<failure"), row.failures) << xml;
    EXPECT_EQ(Count(xml, "<skipped"), row.skipped) << xml;
    EXPECT_EQ(Count(xml, "<error"), row.errors) << xml;
    EXPECT_NE(xml.find(row.mentions), std::string::npos) << xml;
}

// In the second row the expectation fails because the move has no wait after it: 4 cases, of which
// 1 passed, 1 failed and 2 were skipped. A usage error gives a single case however many lines the
// script has, since none of them ran. Quotes and apostrophes appear as XML entities in names and
// messages.
const JUnitRow kJUnitRows[] = {
    {"script that passes",
     {"--simulate", "run", "-"},
     "status\nread COUNTER\n",
     0,
     2,
     0,
     0,
     0,
     "name=\"2: read COUNTER\""},
    {"failed line and the lines never run",
     {"--simulate", "run", "-"},
     "move 100\nexpect counter 100\nstop\nstatus\n",
     1,
     4,
     1,
     2,
     0,
     "counter is 0, expected 100"},
    {"usage error",
     {"--simulate", "run", "-"},
     "move 1\nmove x\n",
     2,
     1,
     0,
     0,
     1,
     "is not a whole number"},
    {"missing bridge", {"run", "-"}, "status\n", 3, 1, 0, 0, 1, "no bridge found"},
    {"usage error among the options",
     {"--bogus", "--simulate", "status"},
     "",
     2,
     1,
     0,
     0,
     1,
     "unknown option &apos;--bogus&apos;"},
    {"option without its value among the options",
     {"--simulate", "--json=1", "status"},
     "",
     2,
     1,
     0,
     0,
     1,
     "--json takes no value"},
    {"a command's words as a script line reads them",
     {"--simulate", "run", "-"},
     "expect condition \"FL Const\"\n",
     1,
     1,
     1,
     0,
     0,
     "name=\"1: expect condition &quot;FL Const&quot;\""},
};

INSTANTIATE_TEST_SUITE_P(Cli, JUnitTest, ::testing::ValuesIn(kJUnitRows),
                         testsupport::NameFromWhat{});

// A --junit file that cannot be written is a usage error before anything runs: no bring-up,
// no trace, no file.
TEST_F(CliTest, JUnitFileThatCannotBeWrittenIsAUsageError) {
    const std::string folder = testsupport::TestFolder().string();
    // Kept as a witness: a run that got as far as opening its trace would leave this file behind.
    const std::string trace = folder + "/never.trace";
    const struct {
        std::string path;
        // The system's own wording for the error, which the message must pass on.
        std::string why;
    } rows[] = {
        {folder + "/no/such/folder/r.xml", "No such file or directory"},
        {folder, "Is a directory"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        const CliRun run = Run({"--simulate", "--trace", trace, "--junit", row.path, "status"});
        EXPECT_EQ(run.status, 2);
        // No output at all, so not even the bring-up line was printed before the path was refused.
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "vmx7804ctl: --junit '" + row.path + "' cannot be written: " + row.why +
                               "\nhint: give a file in a folder you may write to\n");
        EXPECT_FALSE(std::filesystem::exists(trace));
    }
    // One that can be written is neither made nor cut at option time: the run's end writes
    // it, and a run that writes none (the version) leaves it as it was.
    const std::string made = folder + "/made.xml";
    // The version run succeeds, which shows that the path was accepted, and still no file may
    // appear.
    EXPECT_EQ(Run({"--junit", made, "--version"}).status, 0);
    EXPECT_FALSE(std::filesystem::exists(made));
    const std::string kept = folder + "/kept.xml";
    // Closed at the end of the statement, so the word is on disk before the run starts.
    std::ofstream(kept) << "earlier";
    EXPECT_EQ(Run({"--junit", kept, "--version"}).status, 0);
    EXPECT_EQ(ReadBack(kept), "earlier");
}

}  // namespace
}  // namespace vmx::clitest

namespace vmx::clitest {
namespace {

// A usage error before --junit among the options is still the file's one case.
TEST_F(CliTest, UsageErrorBeforeTheJUnitOptionIsItsCase) {
    const std::string path = CaseTempPath("junit", ".xml");
    // The bad option stands before --junit here, the reverse of the order in the table above, so
    // the path has to be picked up although the error came first.
    EXPECT_EQ(Run({"--bogus", "--junit", path, "status"}).status, 2);
    std::ifstream file(path);
    std::stringstream xml;
    xml << file.rdbuf();
    // Looks at the summary attribute this time, which must agree with the one error case in the
    // file.
    EXPECT_NE(xml.str().find("errors=\"1\""), std::string::npos) << xml.str();
    EXPECT_NE(xml.str().find("unknown option &apos;--bogus&apos;"), std::string::npos);
}

}  // namespace
}  // namespace vmx::clitest
