// --trace: the trace of a set-speed and a short move is, line by line, the register traffic
// the driver is known to make for them, and a trace file keeps every access up to the moment
// the bridge goes away.

#include <cstdio>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "chip/register_map.h"
#include "tests/cli/cli_fixture.h"
#include "tests/support/recording_register_access.h"
#include "tests/support/test_folder.h"

namespace vmx::clitest {
namespace {

using testsupport::Access;
using testsupport::Cmd;
using testsupport::R;
using testsupport::W;

// An access as a successful trace line shows it, without the time.
std::string Traced(const Access& a) {
    const Register r = *FindRegister(a.number);
    std::ostringstream line;
    line << (a.kind == Access::Kind::Read      ? "read"
             : a.number == reg::COMMAND.number ? "command"
                                               : "write")
         << ' ' << r.name << '/' << int{r.width} << " 0x" << std::hex << std::setfill('0')
         << std::setw(2 * r.width) << a.value << " 0 RESULT_OK";
    return line.str();
}

struct TraceLines {
    std::vector<std::string> comments;  // the lines starting with "# ", without it
    std::vector<long long> times;       // of the access lines, in microseconds
    std::vector<std::string> accesses;  // the access lines without their time
};

TraceLines Split(const std::string& trace) {
    TraceLines lines;
    for (const std::string& line : Lines(trace)) {
        if (line.rfind("# ", 0) == 0) {
            lines.comments.push_back(line.substr(2));
            continue;
        }
        const std::size_t blank = line.find(' ');
        lines.times.push_back(std::stoll(line.substr(0, blank)));
        lines.accesses.push_back(line.substr(blank + 1));
    }
    return lines;
}

// The asymmetric profile (FH 1000 Hz, 0.5 s up, 0.3 s down), then a move of 300 pulses too
// short to reach FH: the driver reprograms FH 1219 and ramp-down point 60 before the start.
const char* const kSetSpeedAndShortMove =
    "set-speed --fl 100 --fh 1000 --acc 0.5 --dec 0.3\n"
    "move 300\n";

std::vector<std::string> KnownTraffic() {
    const std::vector<Access> traffic{
        // SetSpeed with start command 0x43; the simulated chip's OP_MODE starts at 0.
        R(reg::OP_MODE, 0x0000), W(reg::RATE_MULT, 2399), W(reg::FL_SPEED, 200),
        W(reg::FH_SPEED, 2000), W(reg::ACCEL_RATE, 1364), W(reg::DECEL_RATE, 818),
        W(reg::RAMPDOWN_POINT, 164), W(reg::OP_MODE, 0x0480),
        // MovePreset 300: the corrected profile, then the preset mode, amount and start.
        R(reg::OP_MODE, 0x0480), W(reg::RATE_MULT, 2399), W(reg::FL_SPEED, 200),
        W(reg::FH_SPEED, 1219), W(reg::ACCEL_RATE, 1364), W(reg::DECEL_RATE, 818),
        W(reg::RAMPDOWN_POINT, 60), W(reg::OP_MODE, 0x0480), R(reg::OP_MODE, 0x0480),
        W(reg::OP_MODE, 0x0485), W(reg::PRESET_AMOUNT, 300), Cmd(CMD_START_UD)};
    std::vector<std::string> lines;
    for (const Access& access : traffic) lines.push_back(Traced(access));
    return lines;
}

TEST_F(CliTest, TraceOfSetSpeedAndMoveIsTheDriversTraffic) {
    const CliRun run = Run({"--simulate", "--trace", "-", "run", "-"}, kSetSpeedAndShortMove);
    ASSERT_EQ(run.status, 0) << run.err;
    const TraceLines trace = Split(run.err);
    EXPECT_EQ(trace.comments, (std::vector<std::string>{
                                  "time_us access register/width value result",
                                  "vmx7804ctl on the simulated board", "bridge: DLP-USB2 ready."}));
    EXPECT_EQ(Lines(run.err).at(2), "# bridge: DLP-USB2 ready.") << "the bring-up heads the trace";
    std::vector<std::string> known = KnownTraffic();
    // The script ends as written, with one last STATUS read for its end line: still moving.
    known.push_back("read STATUS/4 0x08000000 0 RESULT_OK");
    ASSERT_EQ(trace.accesses.size(), known.size());
    for (std::size_t i = 0; i < known.size(); ++i) {
        EXPECT_EQ(trace.accesses[i], known[i]) << "access " << i + 1;
    }
    // Times in microseconds since the start: after the bring-up's 150 ms pause, and each
    // access at least one access cost after the one before.
    EXPECT_GE(trace.times.front(), 150000);
    for (std::size_t i = 1; i < trace.times.size(); ++i) {
        EXPECT_GE(trace.times[i] - trace.times[i - 1], kAccessCost.count()) << "access " << i + 1;
    }
}

// A wait polls about once a millisecond, so a trace of a 2.3 s move stays readable.
TEST_F(CliTest, WaitPollsAboutOnceAMillisecond) {
    const CliRun run = Run({"--simulate", "--trace", "-", "run", "-"},
                           "set-speed --fl 100 --fh 800 --acc 0.3 --dec 0.3\nmove 1600\nwait\n");
    ASSERT_EQ(run.status, 0) << run.err;
    const TraceLines trace = Split(run.err);
    std::size_t polls = 0;
    for (const std::string& access : trace.accesses) {
        if (access.rfind("read STATUS/4", 0) == 0) ++polls;
    }
    // The move takes 2.26 s; each poll is two accesses of 20 us and a pause of 1 ms.
    EXPECT_GT(polls, 2100u);
    EXPECT_LT(polls, 2300u);
}

TEST_F(CliTest, TraceFileKeepsEveryAccessUpToTheUnplug) {
    const std::string path = testsupport::TestFile("unplug.trace");
    fault = {sim::Fault::UnplugAfter, 20};  // the set-speed and the move, then nothing
    const CliRun run =
        Run({"--simulate", "--trace", path, "run", "-"},
            std::string(kSetSpeedAndShortMove) + "expect counter 300\nread COUNTER\n");
    EXPECT_EQ(run.status, 1);
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    const TraceLines trace = Split(text.str());
    EXPECT_EQ(trace.comments.back(), "bridge gone");  // seen by the failure's stop
    std::vector<std::string> expected = KnownTraffic();
    expected.push_back("read COUNTER/4 - ffffffff ERR_READ");         // the expectation's read
    expected.push_back("command COMMAND/1 0x31 fffffffe ERR_WRITE");  // the failure's stop
    EXPECT_EQ(trace.accesses, expected);
    EXPECT_EQ(text.str().back(), '\n') << "the last line is whole";
}

TEST_F(CliTest, TraceOfABridgeThatDoesNotComeUpHoldsItsStatus) {
    const CliRun run = Run({"--trace", "-", "status"});
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(Lines(run.err).at(1), "# vmx7804ctl on the USB bridge");
    EXPECT_EQ(Lines(run.err).at(2), "# bridge: USB1 not responding");
    EXPECT_EQ(Lines(run.err).size(), 4u) << "the trace, then the failure: " << run.err;
}

}  // namespace
}  // namespace vmx::clitest
