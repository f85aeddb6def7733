// Usage errors: each names what is wrong (with the script line) and gives a hint, exits with
// 2, and runs nothing: the bridge is not even brought up.

#include <string>
#include <vector>

#include "tests/cli/cli_fixture.h"

namespace vmx::clitest {
namespace {

struct UsageRow {
    const char* name;
    std::vector<std::string> args = {"--simulate", "run", "-"};
    std::string script = {};
    std::string err = {};
};

class UsageTest : public CliTest, public ::testing::WithParamInterface<UsageRow> {};

TEST_P(UsageTest, ExitsWithTwoAndRunsNothing) {
    const UsageRow& row = GetParam();
    int opened = -1;
    inspect = [&](sim::SimulatedBoard& board) { opened = board.openCount(); };
    const CliRun run = Run(row.args, row.script);
    EXPECT_EQ(run.err, row.err);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.status, 2);
    EXPECT_LE(opened, 0) << "the bridge was brought up";
}

// Script lines that fail to parse, each the third line of a script that would otherwise move.
std::string OnLineThree(const std::string& line) {
    return "set-speed --fl 100 --fh 800 --acc 0.3 --dec 0.3\nmove 1600\n" + line + "\nwait\n";
}

const UsageRow kUsageRows[] = {
    // The program's own arguments.
    {.name = "no_command",
     .args = {"--simulate"},
     .err = "vmx7804ctl: no command\nhint: vmx7804ctl --help lists the commands\n"},
    {.name = "unknown_program_option",
     .args = {"--simulated", "status"},
     .err = "vmx7804ctl: unknown option '--simulated'\n"
            "hint: options: --simulate, --json, --trace FILE, --version, --help\n"},
    {.name = "trace_without_a_file",
     .args = {"--trace"},
     .err = "vmx7804ctl: --trace needs a file\nhint: --trace FILE, or --trace - for standard "
            "error\n"},
    {.name = "trace_with_an_empty_name",
     .args = {"--trace=", "status"},
     .err = "vmx7804ctl: --trace needs a file\nhint: --trace FILE, or --trace - for standard "
            "error\n"},
    {.name = "trace_that_cannot_be_written",
     .args = {"--simulate", "--trace", "/nonexistent/dir/trace.txt", "status"},
     .err = "vmx7804ctl: cannot write the trace '/nonexistent/dir/trace.txt'\n"},
    {.name = "unknown_command",
     .args = {"--simulate", "staus"},
     .err = "vmx7804ctl: unknown command 'staus'\nhint: commands: status, read, write, stop, "
            "set-speed, move, jog, wait, sleep, monitor, sequence, expect, run, help "
            "(vmx7804ctl --help)\n"},
    {.name = "program_option_after_the_command",
     .args = {"status", "--simulate"},
     .err = "vmx7804ctl: status: unknown option '--simulate'\nhint: usage: status\n"},
    {.name = "script_command_alone",
     .args = {"--simulate", "move", "1600"},
     .err = "vmx7804ctl: move runs only in a script, where the driver keeps its state\n"
            "hint: echo 'move 1600' | vmx7804ctl run -  (or put it in a file)\n"},
    {.name = "script_that_cannot_be_opened",
     .args = {"--simulate", "run", "/nonexistent/script.vmx"},
     .err = "vmx7804ctl: cannot open script '/nonexistent/script.vmx'\n"},
    {.name = "run_without_a_script",
     .args = {"--simulate", "run"},
     .err = "vmx7804ctl: run: missing argument\nhint: usage: run FILE|-\n"},
    {.name = "help_for_an_unknown_command",
     .args = {"help", "fly"},
     .err = "vmx7804ctl: help: unknown command 'fly'\nhint: vmx7804ctl --help\n"},
    // One-shot commands.
    {.name = "unknown_register",
     .args = {"--simulate", "read", "STATS"},
     .err = "vmx7804ctl: read: unknown register 'STATS'\nhint: registers: AUX_CONTROL, "
            "DECEL_RATE, ACCEL_RATE, RATE_MULT, RAMPDOWN_POINT, FL_SPEED, FH_SPEED, "
            "PRESET_AMOUNT, OP_MODE, COMMAND, STATUS, PORT_STATUS, COUNTER, CURRENT_SPEED, or "
            "their numbers\n"},
    {.name = "register_number_not_in_the_table",
     .args = {"--simulate", "read", "0x99"},
     .err = "vmx7804ctl: read: unknown register '0x99'\nhint: registers: AUX_CONTROL, "
            "DECEL_RATE, ACCEL_RATE, RATE_MULT, RAMPDOWN_POINT, FL_SPEED, FH_SPEED, "
            "PRESET_AMOUNT, OP_MODE, COMMAND, STATUS, PORT_STATUS, COUNTER, CURRENT_SPEED, or "
            "their numbers\n"},
    {.name = "read_without_a_register",
     .args = {"--simulate", "read"},
     .err = "vmx7804ctl: read: missing argument\nhint: usage: read REGISTER\n"},
    {.name = "read_with_too_many_arguments",
     .args = {"--simulate", "read", "COUNTER", "STATUS"},
     .err = "vmx7804ctl: read: unexpected 'STATUS'\nhint: usage: read REGISTER\n"},
    {.name = "write_value_that_does_not_parse",
     .args = {"--simulate", "write", "COUNTER", "12z"},
     .err = "vmx7804ctl: write: '12z' is not a number\nhint: usage: write REGISTER VALUE; "
            "numbers are decimal or 0x hexadecimal\n"},
    {.name = "write_hex_prefix_without_digits",
     .args = {"--simulate", "write", "COUNTER", "0x"},
     .err = "vmx7804ctl: write: '0x' is not a number\nhint: usage: write REGISTER VALUE; "
            "numbers are decimal or 0x hexadecimal\n"},
    {.name = "write_value_wider_than_the_register",
     .args = {"--simulate", "write", "OP_MODE", "0x10000"},
     .err = "vmx7804ctl: write: 0x10000 does not fit OP_MODE (2 bytes)\n"
            "hint: values from -32768 to 0xffff\n"},
    {.name = "write_negative_value_below_the_register",
     .args = {"--simulate", "write", "COMMAND", "-129"},
     .err = "vmx7804ctl: write: -129 does not fit COMMAND (1 bytes)\n"
            "hint: values from -128 to 0xff\n"},
    {.name = "write_value_beyond_64_bits",
     .args = {"--simulate", "write", "COUNTER", "99999999999999999999"},
     .err = "vmx7804ctl: write: '99999999999999999999' is not a number\nhint: usage: write "
            "REGISTER VALUE; numbers are decimal or 0x hexadecimal\n"},
    {.name = "stop_with_an_unknown_option",
     .args = {"--simulate", "stop", "--slowly"},
     .err = "vmx7804ctl: stop: unknown option '--slowly'\nhint: usage: stop [--decelerate]\n"},
    {.name = "flag_with_a_value",
     .args = {"--simulate", "stop", "--decelerate=yes"},
     .err = "vmx7804ctl: stop: --decelerate takes no value\nhint: usage: stop [--decelerate]\n"},
    // Script lines: the line is named, and nothing before it ran.
    {.name = "script_unknown_command",
     .script = OnLineThree("jump 5"),
     .err = "vmx7804ctl: stdin:3: unknown command 'jump'\nhint: commands: status, read, write, "
            "stop, set-speed, move, jog, wait, sleep, monitor, sequence, expect, run, help "
            "(vmx7804ctl --help)\n"},
    {.name = "set_speed_option_given_twice",
     .script = OnLineThree("set-speed --fl 100 --fl 200 --fh 800 --acc 0.3 --dec 0.3"),
     .err = "vmx7804ctl: stdin:3: set-speed: --fl given twice\nhint: usage: set-speed --fl HZ "
            "[--fh HZ --acc S --dec S] [--s-curve] [--start fl|ud]\n"},
    {.name = "set_speed_option_without_its_value",
     .script = OnLineThree("set-speed --fh 800 --acc 0.3 --dec 0.3 --fl"),
     .err = "vmx7804ctl: stdin:3: set-speed: --fl needs a value\nhint: usage: set-speed --fl HZ "
            "[--fh HZ --acc S --dec S] [--s-curve] [--start fl|ud]\n"},
    {.name = "set_speed_without_fl",
     .script = OnLineThree("set-speed --fh 800 --acc 0.3 --dec 0.3"),
     .err = "vmx7804ctl: stdin:3: set-speed: --fl is missing\nhint: usage: set-speed --fl HZ "
            "[--fh HZ --acc S --dec S] [--s-curve] [--start fl|ud]\n"},
    {.name = "set_speed_ramped_without_fh",
     .script = OnLineThree("set-speed --fl 100 --acc 0.3 --dec 0.3"),
     .err = "vmx7804ctl: stdin:3: set-speed: --start ud needs --fh\nhint: give --fh, --acc and "
            "--dec, or --start fl for a run at FL\n"},
    {.name = "set_speed_at_fl_with_ramp_options",
     .script = OnLineThree("set-speed --fl 100 --start fl --dec 0.3"),
     .err = "vmx7804ctl: stdin:3: set-speed: --dec has no effect with --start fl\nhint: --start "
            "fl runs at FL alone; leave out --fh, --acc, --dec and --s-curve\n"},
    {.name = "set_speed_unknown_start_mode",
     .script = OnLineThree("set-speed --fl 100 --start fh"),
     .err = "vmx7804ctl: stdin:3: set-speed: unknown start mode 'fh'\nhint: --start fl (run at "
            "FL) or --start ud (ramp up and down)\n"},
    {.name = "set_speed_speed_that_does_not_parse",
     .script = OnLineThree("set-speed --fl 100,5 --fh 800 --acc 0.3 --dec 0.3"),
     .err = "vmx7804ctl: stdin:3: set-speed: --fl '100,5' is not a number\nhint: speeds are in "
            "Hz, such as 100 or 2500.5\n"},
    {.name = "set_speed_time_that_is_not_finite",
     .script = OnLineThree("set-speed --fl 100 --fh 800 --acc inf --dec 0.3"),
     .err = "vmx7804ctl: stdin:3: set-speed: --acc 'inf' is not a number\nhint: times are in "
            "seconds, such as 0.3\n"},
    {.name = "set_speed_positional_argument",
     .script = OnLineThree("set-speed 100"),
     .err = "vmx7804ctl: stdin:3: set-speed: unexpected '100'\nhint: usage: set-speed --fl HZ "
            "[--fh HZ --acc S --dec S] [--s-curve] [--start fl|ud]\n"},
    {.name = "move_by_a_fraction",
     .script = OnLineThree("move 1.5"),
     .err = "vmx7804ctl: stdin:3: move: '1.5' is not a whole number\nhint: usage: move PULSES; "
            "numbers are decimal or 0x hexadecimal, negative for the minus direction\n"},
    {.name = "move_beyond_32_bits",
     .script = OnLineThree("move 2147483648"),
     .err = "vmx7804ctl: stdin:3: move: 2147483648 pulses is more than the chip can take\n"
            "hint: PULSES from -2147483648 to 2147483647\n"},
    {.name = "move_without_pulses",
     .script = OnLineThree("move"),
     .err = "vmx7804ctl: stdin:3: move: missing argument\nhint: usage: move PULSES\n"},
    {.name = "jog_unknown_direction",
     .script = OnLineThree("jog up"),
     .err = "vmx7804ctl: stdin:3: jog: unknown direction 'up'\nhint: usage: jog plus|minus\n"},
    {.name = "wait_without_a_bound",
     .script = OnLineThree("wait --timeout 0"),
     .err = "vmx7804ctl: stdin:3: wait: --timeout '0' is not a time in seconds\nhint: more than "
            "0 and at most 86400 seconds, such as 5 or 0.5\n"},
    {.name = "wait_longer_than_a_day",
     .script = OnLineThree("wait --timeout 86401"),
     .err = "vmx7804ctl: stdin:3: wait: --timeout '86401' is not a time in seconds\nhint: more "
            "than 0 and at most 86400 seconds, such as 5 or 0.5\n"},
    {.name = "sleep_negative",
     .script = OnLineThree("sleep -1"),
     .err = "vmx7804ctl: stdin:3: sleep: '-1' is not a time in seconds\nhint: 0 to 86400 "
            "seconds, such as 2 or 0.25\n"},
    {.name = "sleep_not_a_number",
     .script = OnLineThree("sleep nan"),
     .err = "vmx7804ctl: stdin:3: sleep: 'nan' is not a time in seconds\nhint: 0 to 86400 "
            "seconds, such as 2 or 0.25\n"},
    {.name = "monitor_interval_below_a_millisecond",
     .script = OnLineThree("monitor --interval 0.5"),
     .err = "vmx7804ctl: stdin:3: monitor: --interval '0.5' is not a time in milliseconds\n"
            "hint: 1 to 60000 milliseconds, such as 100\n"},
    {.name = "monitor_for_a_negative_time",
     .script = OnLineThree("monitor --for -2"),
     .err = "vmx7804ctl: stdin:3: monitor: --for '-2' is not a time in seconds\nhint: 0 to "
            "86400 seconds, such as 5\n"},
    {.name = "expect_nothing",
     .script = OnLineThree("expect"),
     .err = "vmx7804ctl: stdin:3: expect: what to expect is missing\nhint: usage: expect "
            "counter N | expect condition NAME\n"},
    {.name = "expect_unknown_quantity",
     .script = OnLineThree("expect speed 800"),
     .err = "vmx7804ctl: stdin:3: expect: unknown quantity 'speed'\nhint: usage: expect "
            "counter N | expect condition NAME\n"},
    {.name = "expect_counter_without_a_value",
     .script = OnLineThree("expect counter"),
     .err = "vmx7804ctl: stdin:3: expect: the value is missing\nhint: usage: expect counter N "
            "| expect condition NAME\n"},
    {.name = "expect_counter_that_does_not_parse",
     .script = OnLineThree("expect counter -0x"),
     .err = "vmx7804ctl: stdin:3: expect: counter '-0x' is not a 32-bit number\nhint: usage: "
            "expect counter N | expect condition NAME; numbers are decimal or 0x hexadecimal\n"},
    {.name = "expect_unknown_condition",
     .script = OnLineThree("expect condition stopped"),
     .err = "vmx7804ctl: stdin:3: expect: unknown condition 'stopped'\nhint: a number 0 to 15 "
            "or a name such as cessation, accelerating, fh1-const, decelerating (vmx7804ctl "
            "help expect)\n"},
    {.name = "expect_condition_beyond_15",
     .script = OnLineThree("expect condition 16"),
     .err = "vmx7804ctl: stdin:3: expect: unknown condition '16'\nhint: a number 0 to 15 or a "
            "name such as cessation, accelerating, fh1-const, decelerating (vmx7804ctl help "
            "expect)\n"},
    {.name = "script_inside_a_script",
     .script = OnLineThree("run other.vmx"),
     .err = "vmx7804ctl: stdin:3: run: a script cannot run another script\nhint: put the "
            "other script's lines here\n"},
    {.name = "help_inside_a_script",
     .script = OnLineThree("move --help"),
     .err = "vmx7804ctl: stdin:3: move: help is not a script command\nhint: vmx7804ctl help "
            "move shows it\n"},
    {.name = "first_of_several_errors_is_named",
     .script = "move x\nmove y\n",
     .err = "vmx7804ctl: stdin:1: move: 'x' is not a whole number\nhint: usage: move PULSES; "
            "numbers are decimal or 0x hexadecimal, negative for the minus direction\n"},
    {.name = "script_from_a_file_names_the_file",
     .args = {"--simulate", "run", VMX_CLI_TEST_DATA "/bad_line.vmx"},
     .err = "vmx7804ctl: " VMX_CLI_TEST_DATA "/bad_line.vmx:4: write: unknown register "
            "'OPMODE'\nhint: registers: AUX_CONTROL, DECEL_RATE, ACCEL_RATE, RATE_MULT, "
            "RAMPDOWN_POINT, FL_SPEED, FH_SPEED, PRESET_AMOUNT, OP_MODE, COMMAND, STATUS, "
            "PORT_STATUS, COUNTER, CURRENT_SPEED, or their numbers\n"},
};

INSTANTIATE_TEST_SUITE_P(Cli, UsageTest, ::testing::ValuesIn(kUsageRows), RowName());

// Help and version need no bridge and succeed.
struct HelpRow {
    const char* name;
    std::vector<std::string> args;
    std::string starts;    // the output's first line
    std::string mentions;  // somewhere in the output
};

class HelpTest : public CliTest, public ::testing::WithParamInterface<HelpRow> {};

TEST_P(HelpTest, PrintsAndSucceeds) {
    const HelpRow& row = GetParam();
    const CliRun run = Run(row.args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    ASSERT_FALSE(Lines(run.out).empty());
    EXPECT_EQ(Lines(run.out).front(), row.starts);
    EXPECT_NE(run.out.find(row.mentions), std::string::npos) << run.out;
}

const HelpRow kHelpRows[] = {
    {"program",
     {"--help"},
     "usage: vmx7804ctl [OPTIONS] COMMAND [ARGUMENTS]",
     "3 when the bridge did not come up"},
    {"program_by_help_command",
     {"help"},
     "usage: vmx7804ctl [OPTIONS] COMMAND [ARGUMENTS]",
     "* expect counter N | expect condition NAME"},
    {"command_by_help_command",
     {"help", "wait"},
     "usage: vmx7804ctl [OPTIONS] wait [--timeout S]",
     "default 60"},
    {"command_by_option",
     {"--simulate", "set-speed", "--help"},
     "usage: vmx7804ctl [OPTIONS] set-speed --fl HZ [--fh HZ --acc S --dec S] [--s-curve] "
     "[--start fl|ud]",
     "--start fl runs at FL"},
    {"option_wins_over_bad_arguments",
     {"move", "x", "-h"},
     "usage: vmx7804ctl [OPTIONS] move PULSES",
     "negative for the minus direction"},
    {"version", {"--version"}, "vmx7804ctl 1.0.0.1", "vmx7804ctl"},
};

INSTANTIATE_TEST_SUITE_P(Cli, HelpTest, ::testing::ValuesIn(kHelpRows), RowName());

// Every command has its help, and the program's help lists every command.
TEST_F(CliTest, EveryCommandHasHelpListedByTheProgram) {
    const CliRun program = Run({"--help"});
    for (const char* name : {"status", "read", "write", "stop", "set-speed", "move", "jog", "wait",
                             "sleep", "monitor", "sequence", "expect", "run", "help"}) {
        SCOPED_TRACE(name);
        const CliRun run = Run({name, "--help"});
        EXPECT_EQ(run.status, 0);
        const std::string prefix = "usage: vmx7804ctl [OPTIONS] ";
        const std::string first = Lines(run.out).front();
        ASSERT_EQ(first.substr(0, prefix.size()), prefix);
        const std::string synopsis = first.substr(prefix.size());
        EXPECT_NE(program.out.find(" " + synopsis + "\n"), std::string::npos) << synopsis;
    }
}

}  // namespace
}  // namespace vmx::clitest
