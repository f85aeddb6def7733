// Usage errors: each names what is wrong (with the script line) and gives a hint, exits with
// 2, and runs nothing: the bridge is not even brought up.

#include <string>
#include <vector>

#include "tests/cli/cli_fixture.h"
#include "tests/support/case_name.h"

namespace vmx::clitest {
namespace {

// One usage error: the arguments and script to run, and the exact error text they must give. The
// rows are written with designated initializers, so a field left out takes its default here, and
// those given must stay in the order of declaration: what, args, script, err. A row for a bad
// script line gives only `what`, `script` and `err`.
struct UsageRow {
    // Names the test case, so it must differ from row to row: GoogleTest refuses two cases of one
    // suite with the same name. It has no default and no part in the run itself.
    const char* what;
    // The default suits a bad script line: the script comes from standard input, which is why
    // those messages begin with `stdin:` and the line's number. A row about the program's own
    // arguments or a one-shot command replaces the whole list, `--simulate` included.
    std::vector<std::string> args = {"--simulate", "run", "-"};
    // Passed to Run as the text of the script. It stays empty in the rows that give their own
    // `args`, since none of them reads a script from `-`.
    std::string script = {};
    // The whole error stream, compared for equality: the program's name, the message, the hint
    // where there is one, and the newline at the end. A change to any wording, even to the list of
    // commands or registers in a hint, has to be made in each row that quotes it.
    std::string err = {};
};

// CliTest supplies Run and the hooks, WithParamInterface supplies GetParam. The interface is used
// rather than TestWithParam because CliTest is already a GoogleTest fixture, and TestWithParam
// would bring in a second Test base. The class has to be separate from CliTest, which serves plain
// TEST_F cases further down: one suite cannot mix the two kinds.
class UsageTest : public CliTest, public ::testing::WithParamInterface<UsageRow> {};

// Runs one row and checks all that a caller can see of a usage error: the error stream, the
// output, the exit status and whether the board was opened. All four are EXPECT checks, so a row
// that fails shows every difference at once instead of stopping at the first.
TEST_P(UsageTest, ExitsWithTwoAndRunsNothing) {
    const UsageRow& row = GetParam();
    // Starts at -1 to tell "the hook was not called" from a count of 0. Both are right for a usage
    // error; only a count of 1 or more means that the bridge was opened.
    int opened = -1;
    // Has to be set before Run, as the board is reachable only through this hook. It writes to the
    // local `opened` by reference, so the value is there to check once Run has returned.
    inspect = [&](sim::SimulatedBoard& board) { opened = board.openCount(); };
    const CliRun run = Run(row.args, row.script);
    // Equality rather than a search: a second error, a trace line or a message about the bridge
    // would also fail here. That matters for a row such as `status --simulate`, where the option
    // comes too late to choose the simulated board.
    EXPECT_EQ(run.err, row.err);
    // Not even a result from the valid lines ahead of the bad one may appear: with a bad third
    // line, the set-speed and the move before it must have printed nothing.
    EXPECT_EQ(run.out, "");
    // 2 keeps a usage error apart from the other failures: a run that fails ends with 1, and a
    // bridge that does not come up ends with 3.
    EXPECT_EQ(run.status, 2);
    // Accepts -1 and 0, see `opened` above. An equality with 0 would fail wherever the hook is not
    // called.
    EXPECT_LE(opened, 0) << "the bridge was brought up";
}

// Script lines that fail to parse, each the third line of a script that would otherwise move.
std::string OnLineThree(const std::string& line) {
    return "set-speed --fl 100 --fh 800 --acc 0.3 --dec 0.3\nmove 1600\n" + line + "\nwait\n";
}

// Many rows sit just past a limit. `move 2147483648` is one more than the largest signed 32-bit
// value, and -99999999999999999999 does not fit 64 bits either, so it must be reported as typed
// and not wrapped. `wait --timeout 86401` is a day and one second, and condition 16 is one past
// the last. 4294966791 is 0xfffffe07, the unsigned reading of -505, which the signed counter
// refuses. In the row that repeats the options, an argument holding a blank is quoted as a whole,
// so the hint can be pasted into a shell.
const UsageRow kUsageRows[] = {
    // The program's own arguments.
    {.what = "no command",
     .args = {"--simulate"},
     .err = "vmx7804ctl: no command\nhint: vmx7804ctl --help lists the commands\n"},
    {.what = "unknown program option",
     .args = {"--simulated", "status"},
     .err =
         "vmx7804ctl: unknown option '--simulated'\n"
         "hint: options: --simulate, --json, --trace FILE, --device SERIAL|PATH, --wait-for-bridge "
         "S, --junit FILE, --connect[=SOCKET], --take, --tls-cert FILE, --tls-key FILE, "
         "--tls-ca FILE, --version, --help\n"},
    {.what = "take without connect",
     .args = {"--take", "status"},
     .err = "vmx7804ctl: --take goes with --connect\nhint: --connect --take\n"},
    {.what = "simulate with connect",
     .args = {"--simulate", "--connect", "status"},
     .err = "vmx7804ctl: --simulate and --connect: the daemon chooses the board\nhint: vmx7804d "
            "--simulate, then vmx7804ctl --connect\n"},
    {.what = "tls files for a unix socket",
     .args = {"--connect=rig.sock", "--tls-ca", "ca.pem", "status"},
     .err = "vmx7804ctl: --tls-cert, --tls-key and --tls-ca go with --connect=tcp:HOST:PORT\nhint: "
            "a Unix socket needs none\n"},
    {.what = "trace without a file",
     .args = {"--trace"},
     .err = "vmx7804ctl: --trace needs a file\nhint: --trace FILE, or --trace - for standard "
            "error\n"},
    {.what = "trace with an empty name",
     .args = {"--trace=", "status"},
     .err = "vmx7804ctl: --trace needs a file\nhint: --trace FILE, or --trace - for standard "
            "error\n"},
    {.what = "trace that cannot be written",
     .args = {"--simulate", "--trace", "/nonexistent/dir/trace.txt", "status"},
     .err = "vmx7804ctl: cannot write the trace '/nonexistent/dir/trace.txt': No such file or "
            "directory\n"},
    {.what = "unknown command",
     .args = {"--simulate", "staus"},
     .err = "vmx7804ctl: unknown command 'staus'\nhint: commands: status, read, write, registers, "
            "stop, "
            "set-speed, move, jog, wait, sleep, monitor, sequence, expect, run, list, help "
            "(vmx7804ctl --help)\n"},
    {.what = "program option after the command",
     .args = {"status", "--simulate"},
     .err = "vmx7804ctl: status: unknown option '--simulate'\nhint: usage: status\n"},
    {.what = "script command alone",
     .args = {"--simulate", "move", "1600"},
     .err = "vmx7804ctl: move runs only in a script, where the driver keeps its state\n"
            "hint: echo 'move 1600' | vmx7804ctl --simulate run -  (or put it in a file)\n"},
    {.what = "script command alone repeats the options as typed",
     .args = {"--simulate", "--trace", "my trace.txt", "--device=VMX 01", "monitor"},
     .err = "vmx7804ctl: monitor runs only in a script, where the driver keeps its state\n"
            "hint: echo monitor | vmx7804ctl --simulate --trace 'my trace.txt' '--device=VMX 01' "
            "run -  (or put it in a file)\n"},
    {.what = "script that cannot be opened",
     .args = {"--simulate", "run", "/nonexistent/script.vmx"},
     .err = "vmx7804ctl: cannot open script '/nonexistent/script.vmx': No such file or "
            "directory\n"},
    {.what = "script that cannot be read",
     .args = {"--simulate", "run", "/"},
     .err = "vmx7804ctl: cannot read script '/': Is a directory\n"},
    {.what = "run without a script",
     .args = {"--simulate", "run"},
     .err = "vmx7804ctl: run: missing argument\nhint: usage: run FILE|-\n"},
    {.what = "help for an unknown command",
     .args = {"help", "fly"},
     .err = "vmx7804ctl: help: unknown command 'fly'\nhint: vmx7804ctl --help\n"},
    // One-shot commands.
    {.what = "unknown register",
     .args = {"--simulate", "read", "STATS"},
     .err = "vmx7804ctl: read: unknown register 'STATS'\nhint: registers: AUX_CONTROL, "
            "DECEL_RATE, ACCEL_RATE, RATE_MULT, RAMPDOWN_POINT, FL_SPEED, FH_SPEED, "
            "PRESET_AMOUNT, OP_MODE, COMMAND, STATUS, PORT_STATUS, COUNTER, CURRENT_SPEED, or "
            "their numbers\n"},
    {.what = "register number not in the table",
     .args = {"--simulate", "read", "0x99"},
     .err = "vmx7804ctl: read: unknown register '0x99'\nhint: registers: AUX_CONTROL, "
            "DECEL_RATE, ACCEL_RATE, RATE_MULT, RAMPDOWN_POINT, FL_SPEED, FH_SPEED, "
            "PRESET_AMOUNT, OP_MODE, COMMAND, STATUS, PORT_STATUS, COUNTER, CURRENT_SPEED, or "
            "their numbers\n"},
    {.what = "read without a register",
     .args = {"--simulate", "read"},
     .err = "vmx7804ctl: read: missing argument\nhint: usage: read REGISTER\n"},
    {.what = "read with too many arguments",
     .args = {"--simulate", "read", "COUNTER", "STATUS"},
     .err = "vmx7804ctl: read: unexpected 'STATUS'\nhint: usage: read REGISTER\n"},
    // The values themselves are in the register value table (cli_values_test); here the
    // whole message with its hint.
    {.what = "write value that does not parse",
     .args = {"--simulate", "write", "COUNTER", "12z"},
     .err = "vmx7804ctl: write: COUNTER: '12z' is no number; it takes -2147483648 to "
            "2147483647, or its raw word 0x0 to 0xffffffff\nhint: usage: write REGISTER VALUE; "
            "numbers are decimal or 0x hexadecimal, a minus only for COUNTER\n"},
    {.what = "write to a read-only register",
     .args = {"--simulate", "write", "STATUS", "1"},
     .err = "vmx7804ctl: write: STATUS is read-only: it cannot be written\nhint: registers "
            "that take a write: AUX_CONTROL, DECEL_RATE, ACCEL_RATE, RATE_MULT, RAMPDOWN_POINT, "
            "FL_SPEED, FH_SPEED, PRESET_AMOUNT, OP_MODE, COMMAND, COUNTER\n"},
    {.what = "write negative command byte",
     .args = {"--simulate", "write", "COMMAND", "-1"},
     .err = "vmx7804ctl: write: COMMAND takes 0 to 255 (0x0 to 0xff); -1 is out of range\n"
            "hint: usage: write REGISTER VALUE; numbers are decimal or 0x hexadecimal, a minus "
            "only for COUNTER\n"},
    {.what = "stop with an unknown option",
     .args = {"--simulate", "stop", "--slowly"},
     .err = "vmx7804ctl: stop: unknown option '--slowly'\nhint: usage: stop [--decelerate]\n"},
    {.what = "flag with a value",
     .args = {"--simulate", "stop", "--decelerate=yes"},
     .err = "vmx7804ctl: stop: --decelerate takes no value\nhint: usage: stop [--decelerate]\n"},
    // Script lines: the line is named, and nothing before it ran.
    {.what = "script unknown command",
     .script = OnLineThree("jump 5"),
     .err = "vmx7804ctl: stdin:3: unknown command 'jump'\nhint: commands: status, read, write, "
            "registers, stop, set-speed, move, jog, wait, sleep, monitor, sequence, expect, run, "
            "list, help "
            "(vmx7804ctl --help)\n"},
    {.what = "set-speed option given twice",
     .script = OnLineThree("set-speed --fl 100 --fl 200 --fh 800 --acc 0.3 --dec 0.3"),
     .err = "vmx7804ctl: stdin:3: set-speed: --fl given twice\nhint: usage: set-speed --fl HZ "
            "[--fh HZ --acc S --dec S] [--s-curve] [--start fl|ud] [--profile FILE]\n"},
    {.what = "set-speed option without its value",
     .script = OnLineThree("set-speed --fh 800 --acc 0.3 --dec 0.3 --fl"),
     .err = "vmx7804ctl: stdin:3: set-speed: --fl needs a value\nhint: usage: set-speed --fl HZ "
            "[--fh HZ --acc S --dec S] [--s-curve] [--start fl|ud] [--profile FILE]\n"},
    {.what = "set-speed without fl",
     .script = OnLineThree("set-speed --fh 800 --acc 0.3 --dec 0.3"),
     .err = "vmx7804ctl: stdin:3: set-speed: --fl is missing\nhint: usage: set-speed --fl HZ "
            "[--fh HZ --acc S --dec S] [--s-curve] [--start fl|ud] [--profile FILE]\n"},
    {.what = "set-speed ramped without fh",
     .script = OnLineThree("set-speed --fl 100 --acc 0.3 --dec 0.3"),
     .err = "vmx7804ctl: stdin:3: set-speed: --start ud needs --fh\nhint: give --fh, --acc and "
            "--dec, or --start fl for a run at FL\n"},
    {.what = "set-speed at fl with ramp options",
     .script = OnLineThree("set-speed --fl 100 --start fl --dec 0.3"),
     .err = "vmx7804ctl: stdin:3: set-speed: --dec has no effect with --start fl\nhint: --start "
            "fl runs at FL alone; leave out --fh, --acc, --dec and --s-curve\n"},
    {.what = "set-speed unknown start mode",
     .script = OnLineThree("set-speed --fl 100 --start fh"),
     .err = "vmx7804ctl: stdin:3: set-speed: unknown start mode 'fh'\nhint: --start fl (run at "
            "FL) or --start ud (ramp up and down)\n"},
    {.what = "set-speed speed that does not parse",
     .script = OnLineThree("set-speed --fl 100,5 --fh 800 --acc 0.3 --dec 0.3"),
     .err = "vmx7804ctl: stdin:3: set-speed: --fl '100,5' is not a number\nhint: Hz, such as "
            "100 or 2500.5\n"},
    {.what = "set-speed time that is not finite",
     .script = OnLineThree("set-speed --fl 100 --fh 800 --acc inf --dec 0.3"),
     .err = "vmx7804ctl: stdin:3: set-speed: --acc 'inf' is not a number\nhint: seconds, such "
            "as 0.3\n"},
    // Checked with the driver's own computation: nothing before the line runs.
    {.what = "set-speed negative speed",
     .script = OnLineThree("set-speed --fl -5 --fh 800 --acc 0.3 --dec 0.3"),
     .err = "vmx7804ctl: stdin:3: set-speed: the chip cannot take this profile: 4005 "
            "ERR_SPEED_RANGE\nhint: speeds must be more than 0 Hz and within the chip's range, "
            "with FL at most FH\n"},
    {.what = "set-speed fl above fh",
     .script = OnLineThree("set-speed --fl 900 --fh 800 --acc 0.3 --dec 0.3"),
     .err = "vmx7804ctl: stdin:3: set-speed: the chip cannot take this profile: 4005 "
            "ERR_SPEED_RANGE\nhint: speeds must be more than 0 Hz and within the chip's range, "
            "with FL at most FH\n"},
    {.what = "set-speed at fl beyond the chip",
     .script = OnLineThree("set-speed --fl 3000000 --start fl"),
     .err = "vmx7804ctl: stdin:3: set-speed: the chip cannot take this profile: 4005 "
            "ERR_SPEED_RANGE\nhint: speeds must be more than 0 Hz and within the chip's range, "
            "with FL at most FH\n"},
    {.what = "set-speed no acceleration time",
     .script = OnLineThree("set-speed --fl 100 --fh 800 --acc 0 --dec 0.3"),
     .err = "vmx7804ctl: stdin:3: set-speed: the chip cannot take this profile: 4006 "
            "ERR_RAMP_TIME\nhint: ramp times must be more than 0 s and short enough for the chip "
            "at these speeds\n"},
    {.what = "set-speed positional argument",
     .script = OnLineThree("set-speed 100"),
     .err = "vmx7804ctl: stdin:3: set-speed: unexpected '100'\nhint: usage: set-speed --fl HZ "
            "[--fh HZ --acc S --dec S] [--s-curve] [--start fl|ud] [--profile FILE]\n"},
    {.what = "move by a fraction",
     .script = OnLineThree("move 1.5"),
     .err = "vmx7804ctl: stdin:3: move: '1.5' is not a whole number\nhint: usage: move PULSES | "
            "move --profile FILE; "
            "numbers are decimal or 0x hexadecimal, negative for the minus direction\n"},
    {.what = "move beyond 32 bits",
     .script = OnLineThree("move 2147483648"),
     .err = "vmx7804ctl: stdin:3: move: 2147483648 is out of range for PULSES: -2147483648 to "
            "2147483647\nhint: usage: move PULSES | move --profile FILE\n"},
    {.what = "move beyond 64 bits",
     .script = OnLineThree("move -99999999999999999999"),
     .err = "vmx7804ctl: stdin:3: move: -99999999999999999999 is out of range for PULSES: "
            "-2147483648 to 2147483647\nhint: usage: move PULSES | move --profile FILE\n"},
    {.what = "move without pulses",
     .script = OnLineThree("move"),
     .err = "vmx7804ctl: stdin:3: move: missing argument\nhint: usage: move PULSES | move "
            "--profile FILE\n"},
    {.what = "jog unknown direction",
     .script = OnLineThree("jog up"),
     .err = "vmx7804ctl: stdin:3: jog: unknown direction 'up'\nhint: usage: jog plus|minus | jog "
            "--profile FILE\n"},
    {.what = "wait without a bound",
     .script = OnLineThree("wait --timeout 0"),
     .err = "vmx7804ctl: stdin:3: wait: --timeout 0 is out of range: more than 0 and at most "
            "86400 seconds\nhint: such as 5 or 0.5\n"},
    {.what = "wait longer than a day",
     .script = OnLineThree("wait --timeout 86401"),
     .err = "vmx7804ctl: stdin:3: wait: --timeout 86401 is out of range: more than 0 and at "
            "most 86400 seconds\nhint: such as 5 or 0.5\n"},
    {.what = "sleep negative",
     .script = OnLineThree("sleep -1"),
     .err = "vmx7804ctl: stdin:3: sleep: -1 is out of range: 0 to 86400 seconds\nhint: such as "
            "2 or 0.25\n"},
    {.what = "sleep not a number",
     .script = OnLineThree("sleep nan"),
     .err = "vmx7804ctl: stdin:3: sleep: 'nan' is not a number\nhint: 0 to 86400 seconds, such "
            "as 2 or 0.25\n"},
    {.what = "monitor interval below a millisecond",
     .script = OnLineThree("monitor --interval 0.5"),
     .err = "vmx7804ctl: stdin:3: monitor: --interval 0.5 is out of range: 1 to 60000 "
            "milliseconds\nhint: such as 100\n"},
    {.what = "monitor for a negative time",
     .script = OnLineThree("monitor --for -2"),
     .err = "vmx7804ctl: stdin:3: monitor: --for -2 is out of range: 0 to 86400 seconds\nhint: "
            "such as 5\n"},
    {.what = "expect nothing",
     .script = OnLineThree("expect"),
     .err = "vmx7804ctl: stdin:3: expect: what to expect is missing\nhint: usage: expect "
            "counter N | expect condition NAME\n"},
    {.what = "expect unknown quantity",
     .script = OnLineThree("expect speed 800"),
     .err = "vmx7804ctl: stdin:3: expect: unknown quantity 'speed'\nhint: usage: expect "
            "counter N | expect condition NAME\n"},
    {.what = "expect counter without a value",
     .script = OnLineThree("expect counter"),
     .err = "vmx7804ctl: stdin:3: expect: the value is missing\nhint: usage: expect counter N "
            "| expect condition NAME\n"},
    {.what = "expect counter that does not parse",
     .script = OnLineThree("expect counter -0x"),
     .err = "vmx7804ctl: stdin:3: expect: counter '-0x' is not a number\nhint: usage: expect "
            "counter N | expect condition NAME; numbers are decimal or 0x hexadecimal\n"},
    {.what = "expect counter as read used to print it",
     .script = OnLineThree("expect counter 4294966791"),
     .err = "vmx7804ctl: stdin:3: expect: 4294966791 is out of range for the counter: "
            "-2147483648 to 2147483647\nhint: the counter is signed, as status shows it\n"},
    {.what = "expect unknown condition",
     .script = OnLineThree("expect condition stopped"),
     .err = "vmx7804ctl: stdin:3: expect: unknown condition 'stopped'\nhint: a number 0 to 15 "
            "or a name such as cessation, accelerating, fh1-const, decelerating (vmx7804ctl "
            "help expect)\n"},
    {.what = "expect condition beyond 15",
     .script = OnLineThree("expect condition 16"),
     .err = "vmx7804ctl: stdin:3: expect: unknown condition '16'\nhint: a number 0 to 15 or a "
            "name such as cessation, accelerating, fh1-const, decelerating (vmx7804ctl help "
            "expect)\n"},
    {.what = "script inside a script",
     .script = OnLineThree("run other.vmx"),
     .err = "vmx7804ctl: stdin:3: run: a script cannot run another script\nhint: put the "
            "other script's lines here\n"},
    {.what = "help inside a script",
     .script = OnLineThree("move --help"),
     .err = "vmx7804ctl: stdin:3: move: help is not a script command\nhint: vmx7804ctl help "
            "move shows it\n"},
    {.what = "first of several errors is named",
     .script = "move x\nmove y\n",
     .err = "vmx7804ctl: stdin:1: move: 'x' is not a whole number\nhint: usage: move PULSES | move "
            "--profile FILE; "
            "numbers are decimal or 0x hexadecimal, negative for the minus direction\n"},
    {.what = "script from a file names the file",
     .args = {"--simulate", "run", VMX_CLI_TEST_DATA "/bad_line.vmx"},
     .err = "vmx7804ctl: " VMX_CLI_TEST_DATA "/bad_line.vmx:4: write: unknown register "
            "'OPMODE'\nhint: registers: AUX_CONTROL, DECEL_RATE, ACCEL_RATE, RATE_MULT, "
            "RAMPDOWN_POINT, FL_SPEED, FH_SPEED, PRESET_AMOUNT, OP_MODE, COMMAND, STATUS, "
            "PORT_STATUS, COUNTER, CURRENT_SPEED, or their numbers\n"},
};

// Makes one test of each row, so a new row needs no other code. The names come from `what`, which
// keeps a failure readable where GoogleTest would otherwise number the cases by their position,
// and a number would shift whenever a row is inserted.
INSTANTIATE_TEST_SUITE_P(Cli, UsageTest, ::testing::ValuesIn(kUsageRows),
                         testsupport::NameFromWhat{});

// Help and version need no bridge and succeed.
struct HelpRow {
    // Names the test case, as in UsageRow, and must likewise be unique within this table.
    const char* what;
    // The rows here pass no script, and most leave out `--simulate`: a command that went on to the
    // bridge would not end with 0 and an empty error stream.
    std::vector<std::string> args;
    // Compared with the complete first line, not only with its beginning, so a synopsis has to be
    // given in full, down to its last option.
    std::string starts;    // the output's first line
    // Shows that the text goes on to the right subject after the first line. It must not be left
    // empty: a search for an empty string succeeds in any output, and the check would then prove
    // nothing.
    std::string mentions;  // somewhere in the output
};

// A suite of its own because its parameter is a HelpRow: a parameterized fixture has one parameter
// type, so these rows cannot join UsageTest.
class HelpTest : public CliTest, public ::testing::WithParamInterface<HelpRow> {};

// Help goes to the output stream with status 0, the reverse of a usage error, which leaves the
// output empty and writes to the error stream.
TEST_P(HelpTest, PrintsAndSucceeds) {
    const HelpRow& row = GetParam();
    const CliRun run = Run(row.args);
    EXPECT_EQ(run.status, 0);
    // An empty error stream also rules out a usage message printed along with the help, as could
    // happen for `move x -h`, whose `x` is no whole number.
    EXPECT_EQ(run.err, "");
    // ASSERT and not EXPECT: the next check takes the first line, and calling front() on an empty
    // vector is undefined. With no output the test ends here.
    ASSERT_FALSE(Lines(run.out).empty());
    EXPECT_EQ(Lines(run.out).front(), row.starts);
    // Searches the entire output, first line included. For the version row the first line alone
    // already satisfies it.
    EXPECT_NE(run.out.find(row.mentions), std::string::npos) << run.out;
}

// The two ways to the program's help expect the same first line but look for different passages,
// one about exit statuses and one from the list of commands. `move x -h` has two reasons to be
// refused, a bad number and a command that runs only in a script, and the help option must win
// over both. The synopses repeat those in the usage hints above, so a new option changes both
// tables.
const HelpRow kHelpRows[] = {
    {.what = "program",
     .args = {"--help"},
     .starts = "usage: vmx7804ctl [OPTIONS] COMMAND [ARGUMENTS]",
     .mentions = "3 when the bridge did not come up"},
    {.what = "program by help command",
     .args = {"help"},
     .starts = "usage: vmx7804ctl [OPTIONS] COMMAND [ARGUMENTS]",
     .mentions = "* expect counter N | expect condition NAME"},
    {.what = "command by help command",
     .args = {"help", "wait"},
     .starts = "usage: vmx7804ctl [OPTIONS] wait [--timeout S]",
     .mentions = "default 60"},
    {.what = "command by option",
     .args = {"--simulate", "set-speed", "--help"},
     .starts = "usage: vmx7804ctl [OPTIONS] set-speed --fl HZ [--fh HZ --acc S --dec S] "
               "[--s-curve] [--start fl|ud] [--profile FILE]",
     .mentions = "--start fl runs at FL"},
    {.what = "option wins over bad arguments",
     .args = {"move", "x", "-h"},
     .starts = "usage: vmx7804ctl [OPTIONS] move PULSES | move --profile FILE",
     .mentions = "negative for the minus direction"},
    {.what = "version",
     .args = {"--version"},
     .starts = "vmx7804ctl 1.0.0.1",
     .mentions = "vmx7804ctl"},
};

// Shares the prefix `Cli` with the suite above; the two stay distinct because the fixture's name
// is part of the full test name.
INSTANTIATE_TEST_SUITE_P(Cli, HelpTest, ::testing::ValuesIn(kHelpRows),
                         testsupport::NameFromWhat{});

// Every command has its help, and the program's help lists every command.
TEST_F(CliTest, EveryCommandHasHelpListedByTheProgram) {
    // Run once and kept, since each command's synopsis is looked up in this same text.
    const CliRun program = Run({"--help"});
    // The names are written out by hand, so a command is covered only once it stands in this list.
    // Script-only commands such as `move` and `jog` belong here too: alone on the command line
    // they are refused, but with `--help` they must succeed.
    for (const char* name : {"status", "read", "write", "stop", "set-speed", "move", "jog", "wait",
                             "sleep", "monitor", "sequence", "expect", "run", "list", "help"}) {
        // Adds the command's name to any failure reported in this pass of the loop. Without it the
        // checks on status and prefix would not say which command they were about.
        SCOPED_TRACE(name);
        const CliRun run = Run({name, "--help"});
        EXPECT_EQ(run.status, 0);
        // The part that every command's usage line has in common. The blank at its end belongs to
        // it, so that what remains begins with the command's own name.
        const std::string prefix = "usage: vmx7804ctl [OPTIONS] ";
        const std::string first = Lines(run.out).front();
        // Must hold before the prefix is cut off. substr(0, n) merely gives less when the line is
        // short, but substr(n) in the next step throws std::out_of_range if the line has fewer
        // than n characters. As an ASSERT it ends the whole test, so the commands after this one
        // are not tried.
        ASSERT_EQ(first.substr(0, prefix.size()), prefix);
        // For `wait`, the line `usage: vmx7804ctl [OPTIONS] wait [--timeout S]` leaves `wait
        // [--timeout S]`.
        const std::string synopsis = first.substr(prefix.size());
        // The blank in front and the newline behind make the synopsis match as the end of a line,
        // not as a piece of a longer word or entry. A bare `status` could be found in any sentence
        // about the exit status. The blank also fits entries marked with a star, such as `* expect
        // counter N | expect condition NAME`. It follows that the program's help must give each
        // synopsis word for word, with nothing after it on the line.
        EXPECT_NE(program.out.find(" " + synopsis + "\n"), std::string::npos) << synopsis;
    }
}

}  // namespace
}  // namespace vmx::clitest
