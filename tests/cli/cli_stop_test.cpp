// The stop on every way out of vmx7804ctl: a signal at each point from the last line to the end
// line, an exception out of a command, an interrupted wait or sequence, and a cable bump
// before the failure's stop. Each time the chip gets the stop, the session looks at STATUS
// after it, the `stop` line says what became of it and the run fails.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "chip/register_map.h"
#include "tests/cli/cli_fixture.h"
#include "tests/cli/json_line.h"
#include "tests/support/case_name.h"

namespace vmx::clitest {
namespace {

// The trace's access lines (from --trace - on the error stream), without their times.
std::vector<std::string> TraceAccesses(const std::string& err) {
    std::vector<std::string> accesses;
    for (const std::string& line : Lines(err)) {
        if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) {
            accesses.push_back(line.substr(line.find(' ') + 1));
        }
    }
    return accesses;
}

std::string ReadBack(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

const std::string kStopAccess = "command COMMAND/1 0x31 0 RESULT_OK";
const std::string kStoppedStatus = "read STATUS/4 0x00000000 0 RESULT_OK";

// The trace ends with the stop and the one STATUS read that confirms it.
void ExpectTraceEndsWithTheConfirmedStop(const std::string& err) {
    const std::vector<std::string> accesses = TraceAccesses(err);
    ASSERT_GE(accesses.size(), 2u) << err;
    EXPECT_EQ(accesses[accesses.size() - 2], kStopAccess) << err;
    EXPECT_EQ(accesses.back(), kStoppedStatus) << err;
}

// ---- a signal at each point from the last line on ----

enum class When {
    LastLinesCommand,  // while the jog, the last line, writes its command
    AfterLastResult,   // once the last line's result is out (its check is done)
    FinalStatusRead,   // during the end's one STATUS read
    JUnitWritten,      // while the JUnit file is written
    EndLine,           // while the end line is written
};

struct LateRow {
    const char* what;
    When when;
    bool json;
};

class LateSignalTest : public CliTest, public ::testing::WithParamInterface<LateRow> {};

TEST_P(LateSignalTest, StopsTheChipAndFails) {
    const LateRow& row = GetParam();
    const std::string junit = CaseTempPath("late", ".xml");
    std::filesystem::remove(junit);
    bool jogged = false;
    bool signalled = false;
    decorate = [&](RegisterAccess& link) {
        return std::make_unique<WatchedAccess>(link, [&](uint8_t number, bool write, uint32_t v) {
            if (number == reg::COMMAND.number && write && v == CMD_START_FL) {
                jogged = true;
                if (row.when == When::LastLinesCommand) signalled = true;
            }
            if (number == reg::STATUS.number && !write && jogged &&
                row.when == When::FinalStatusRead) {
                signalled = true;
            }
        });
    };
    interrupted = [&] {
        switch (row.when) {
            case When::AfterLastResult:
                signalled = signalled || outputSoFar().find("jog plus") != std::string::npos;
                break;
            case When::JUnitWritten:
                signalled = signalled || std::filesystem::exists(junit);
                break;
            case When::EndLine:
                signalled = signalled || outputSoFar().find(row.json ? "\"type\":\"end\""
                                                                     : "end:") != std::string::npos;
                break;
            default:
                break;
        }
        return signalled;
    };
    std::vector<uint8_t> commands;
    inspect = [&](sim::SimulatedBoard& board) { commands = board.chip().commandLog(); };
    std::vector<std::string> args{"--simulate", "--trace", "-", "--junit", junit, "run", "-"};
    if (row.json) args.insert(args.begin(), "--json");
    const CliRun run = Run(args, "set-speed --fl 500 --start fl\njog plus\n");

    EXPECT_TRUE(signalled) << "the signal never came";
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(commands, (std::vector<uint8_t>{CMD_START_FL, CMD_STOP}));
    ExpectTraceEndsWithTheConfirmedStop(run.err);
    EXPECT_NE(run.err.find("stdin:2: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("interrupted after the line; stop confirmed"), std::string::npos)
        << run.err;
    EXPECT_NE(ReadBack(junit).find("interrupted after the line; stop confirmed"), std::string::npos)
        << ReadBack(junit);
    if (!row.json) return;
    const std::vector<JsonObject> objects = JsonLines(run.out);
    ASSERT_GE(objects.size(), 2u);
    if (row.when == When::EndLine) {
        // The end line was out when the signal came: the error stream alone says the rest.
        EXPECT_EQ(objects.back().String("type"), "end");
        return;
    }
    const JsonObject& stop = objects[objects.size() - 2];
    EXPECT_EQ(stop.String("type"), "stop");
    EXPECT_EQ(stop.String("reason"), "interrupted");
    EXPECT_EQ(stop.Number("line"), 2.0);
    EXPECT_TRUE(stop.Bool("confirmed"));
    EXPECT_EQ(stop.String("why"), "");
    const JsonObject& end = objects.back();
    EXPECT_EQ(end.String("type"), "end");
    EXPECT_EQ(end.Number("exit"), 1.0);
    EXPECT_TRUE(end.Bool("stop_confirmed"));
    EXPECT_FALSE(end.Has("moving")) << "the stop answered whether the axis moves";
}

const LateRow kLateRows[] = {
    {"during the last lines command", When::LastLinesCommand, false},
    {"after the last lines result", When::AfterLastResult, false},
    {"during the final status read", When::FinalStatusRead, false},
    {"during the junit write", When::JUnitWritten, false},
    {"during the end line", When::EndLine, false},
    {"json during the last lines command", When::LastLinesCommand, true},
    {"json after the last lines result", When::AfterLastResult, true},
    {"json during the final status read", When::FinalStatusRead, true},
    {"json during the junit write", When::JUnitWritten, true},
    {"json during the end line", When::EndLine, true},
};

INSTANTIATE_TEST_SUITE_P(Cli, LateSignalTest, ::testing::ValuesIn(kLateRows),
                         testsupport::NameFromWhat{});

// ---- an exception out of a command ----

struct ThrowRow {
    const char* what;
    std::string script;
    int line;  // the line under way when it threw
};

class ThrowTest : public CliTest, public ::testing::WithParamInterface<ThrowRow> {};

// The access throws once, on the first read after the jog: the guard around the run stops
// the chip and ends the run with 1, whatever the command was doing.
TEST_P(ThrowTest, StopsTheChipAndFails) {
    const ThrowRow& row = GetParam();
    const std::string junit = CaseTempPath("throw", ".xml");
    bool jogged = false;
    bool thrown = false;
    decorate = [&](RegisterAccess& link) {
        return std::make_unique<WatchedAccess>(link, [&](uint8_t number, bool write, uint32_t v) {
            if (number == reg::COMMAND.number && write && v == CMD_START_FL) jogged = true;
            if (jogged && !write && !thrown) {
                thrown = true;
                throw std::runtime_error("the access broke");
            }
        });
    };
    std::vector<uint8_t> commands;
    inspect = [&](sim::SimulatedBoard& board) { commands = board.chip().commandLog(); };
    const CliRun run = Run({"--json", "--simulate", "--trace", "-", "--junit", junit, "run", "-"},
                           "set-speed --fl 500 --start fl\njog plus\n" + row.script);
    EXPECT_TRUE(thrown);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(commands, (std::vector<uint8_t>{CMD_START_FL, CMD_STOP}));
    ExpectTraceEndsWithTheConfirmedStop(run.err);
    EXPECT_NE(run.err.find("internal error: the access broke; stop confirmed"), std::string::npos)
        << run.err;
    const std::vector<JsonObject> objects = JsonLines(run.out);
    ASSERT_GE(objects.size(), 3u);
    EXPECT_EQ(objects[objects.size() - 3].String("type"), "error");
    const JsonObject& stop = objects[objects.size() - 2];
    EXPECT_EQ(stop.String("type"), "stop");
    EXPECT_EQ(stop.String("reason"), "error");
    EXPECT_EQ(stop.Number("line"), static_cast<double>(row.line));
    EXPECT_TRUE(stop.Bool("confirmed"));
    EXPECT_EQ(objects.back().Number("exit"), 1.0);
    EXPECT_NE(ReadBack(junit).find("internal error: the access broke"), std::string::npos);
}

const ThrowRow kThrowRows[] = {
    {"in a command", "read COUNTER\nread COUNTER\n", 3},
    {"in a wait", "wait --timeout 5\n", 3},
    {"in the final status read", "", 2},
};

INSTANTIATE_TEST_SUITE_P(Cli, ThrowTest, ::testing::ValuesIn(kThrowRows),
                         testsupport::NameFromWhat{});

// ---- an interrupted wait or sequence ----

class InterruptedWaitTest
    : public CliTest,
      public ::testing::WithParamInterface<std::pair<const char*, const char*>> {};

TEST_P(InterruptedWaitTest, SaysInterruptedAndNotTimedOut) {
    const std::string command = GetParam().second;
    interrupted = [this] { return clock.Now() >= std::chrono::seconds(1); };
    const CliRun run =
        Run({"--json", "--simulate", "run", "-"},
            "set-speed --fl 100 --fh 800 --acc 0.3 --dec 0.3\njog plus\n" + command + "\n");
    EXPECT_EQ(run.status, 1);
    const std::vector<JsonObject> objects = JsonLines(run.out);
    std::optional<JsonObject> result;
    for (const JsonObject& o : objects) {
        if (o.String("type") == "result" && o.String("command") == command) result = o;
    }
    ASSERT_TRUE(result.has_value()) << run.out;
    EXPECT_TRUE(result->Bool("interrupted"));
    EXPECT_FALSE(result->Bool("timed_out"));
    EXPECT_FALSE(result->Bool("ok"));
    ASSERT_GE(objects.size(), 2u);
    EXPECT_EQ(objects[objects.size() - 2].String("reason"), "interrupted");
    EXPECT_TRUE(objects[objects.size() - 2].Bool("confirmed"));
    EXPECT_EQ(objects.back().Number("exit"), 1.0);
}

INSTANTIATE_TEST_SUITE_P(Cli, InterruptedWaitTest,
                         ::testing::Values(std::pair{"wait", "wait --timeout 30"},
                                           std::pair{"sequence", "sequence"}),
                         [](const auto& row) { return std::string(row.param.first); });

// ---- a cable bump before the failure's stop ----

struct BumpRow {
    const char* what;
    bool comesBack;  // the part is there again when the stop path looks for it
    std::vector<uint8_t> commands;
    bool confirmed;
    std::string text;
};

class CableBumpTest : public CliTest, public ::testing::WithParamInterface<BumpRow> {};

// The bridge goes under a wait on a jogging chip; the wait fails and the failure's stop looks
// for the same part once: back, it is brought up and the stop reaches the chip.
TEST_P(CableBumpTest, TheFailuresStopLooksForThePartOnce) {
    const BumpRow& row = GetParam();
    fault = {.fault = sim::Fault::UnplugAfter, .count = 20};
    int lists = 0;
    beforeList = [&](sim::SimulatedBoard& board) {
        if (!board.plugged()) {
            ++lists;
            if (row.comesBack) board.Replug();
        }
    };
    std::vector<uint8_t> commands;
    int opened = 0;
    inspect = [&](sim::SimulatedBoard& board) {
        commands = board.chip().commandLog();
        opened = board.openCount();
    };
    const std::string script = "set-speed --fl 500 --start fl\njog plus\nwait --timeout 30\n";
    const CliRun text = Run({"--simulate", "run", "-"}, script);
    EXPECT_EQ(text.status, 1);
    EXPECT_EQ(commands, row.commands);
    EXPECT_EQ(lists, 1) << "one look for the part";
    EXPECT_EQ(opened, row.comesBack ? 2 : 1);
    EXPECT_EQ(Lines(text.out).back(), "stop after the failure of line 3: " + row.text) << text.out;

    const CliRun json = Run({"--json", "--simulate", "run", "-"}, script);
    const std::vector<JsonObject> objects = JsonLines(json.out);
    ASSERT_GE(objects.size(), 2u);
    const JsonObject& stop = objects[objects.size() - 2];
    EXPECT_EQ(stop.String("type"), "stop");
    EXPECT_EQ(stop.Bool("confirmed"), row.confirmed);
    EXPECT_EQ(stop.Bool("ok"), row.confirmed);
    EXPECT_EQ(stop.Bool("brought_back"), row.comesBack);
    EXPECT_EQ(stop.String("why"), row.confirmed ? "" : "bridge gone");
    EXPECT_EQ(objects.back().Number("exit"), 1.0);
    EXPECT_EQ(objects.back().Bool("stop_confirmed"), row.confirmed);
}

const BumpRow kBumpRows[] = {
    {"part back", true, {CMD_START_FL, CMD_STOP}, true, "0 RESULT_OK, stop confirmed"},
    {"part stays away",
     false,
     {CMD_START_FL},
     false,
     "fffffffe ERR_WRITE, the stop may not have reached the chip: bridge gone: the axis may "
     "still be moving"},
};

INSTANTIATE_TEST_SUITE_P(Cli, CableBumpTest, ::testing::ValuesIn(kBumpRows),
                         testsupport::NameFromWhat{});

}  // namespace
}  // namespace vmx::clitest
