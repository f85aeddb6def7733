// --json: every line of the output is one JSON object that a strict reader takes back, with
// the results, readings, failures and exit status a test rig needs.

#include <cmath>
#include <string>
#include <vector>

#include "tests/cli/cli_fixture.h"
#include "tests/cli/json_line.h"

namespace vmx::clitest {
namespace {

// Runs the program in JSON mode and checks the objects it prints, field by field. RunJson puts the
// switch in front of the arguments, goes through CliTest's Run and parses the output line by line;
// the complete CliRun stays in last, where the tests find exit status and standard error until the
// next call overwrites it. A fault has to be set before RunJson. The tests compare the sequence of
// object types before they index into the list, so a missing object ends the test there. The last
// test feeds good and bad text to the reader itself.
class JsonTest : public CliTest {
  protected:
    // Runs with --json and reads every line back; a line that is no object fails the test.
    std::vector<JsonObject> RunJson(std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.begin(), "--json");
        last = Run(args, input);
        std::vector<JsonObject> objects;
        for (const std::string& line : Lines(last.out)) {
            const std::optional<JsonObject> object = ParseJsonLine(line);
            // EXPECT and not ASSERT, because gtest's ASSERT macros need a function that returns
            // void. A line that does not parse is recorded as a failure and left out, which moves
            // the later objects down by one.
            EXPECT_TRUE(object.has_value()) << "not a JSON object: " << line;
            if (object) objects.push_back(*object);
        }
        return objects;
    }
    static std::vector<std::string> Types(const std::vector<JsonObject>& objects) {
        std::vector<std::string> types;
        for (const JsonObject& o : objects) types.push_back(o.String("type"));
        return types;
    }
    CliRun last;
};

TEST_F(JsonTest, ScriptResultsAndTheEnd) {
    const auto objects = RunJson({"--simulate", "run", "-"},
                                 "set-speed --fl 100 --fh 800 --acc 0.3 --dec 0.3\n"
                                 "move 1600\n"
                                 "wait\n"
                                 "expect counter 1600\n"
                                 "read FH_SPEED\n");
    EXPECT_EQ(last.status, 0);
    EXPECT_EQ(last.err, "");
    ASSERT_EQ(Types(objects), (std::vector<std::string>{"bridge", "result", "result", "result",
                                                        "result", "result", "end"}));
    EXPECT_TRUE(objects[0].Bool("ready"));
    EXPECT_EQ(objects[0].String("text"), "DLP-USB2 ready.");
    // The bridge object takes index 0 and the script has no blank or comment lines, so the object
    // at index i belongs to script line i.
    for (std::size_t i = 1; i <= 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(objects[i].Number("line"), double(i));
        EXPECT_TRUE(objects[i].Bool("ok"));
    }
    EXPECT_EQ(objects[2].String("command"), "move 1600");
    EXPECT_EQ(objects[2].Number("result"), 0.0);
    EXPECT_EQ(objects[2].String("hex"), "0");
    EXPECT_EQ(objects[2].String("name"), "RESULT_OK");
    EXPECT_FALSE(objects[3].Bool("timed_out"));
    // At a steady 800 a second, 1600 pulses would take 2 s. Two linear ramps of 0.3 s between 100
    // and 800 average 450 and cover 135 pulses each, the other 1330 take 1.6625 s, so the move
    // lasts about 2.26 s.
    EXPECT_GT(objects[3].Number("elapsed_us"), 2e6) << "the move takes over 2 s";
    EXPECT_EQ(objects[4].Number("counter"), 1600.0);
    EXPECT_EQ(objects[4].Number("expected"), 1600.0);
    // An expectation carries its read's code as every result does.
    EXPECT_EQ(objects[4].Number("result"), 0.0);
    EXPECT_EQ(objects[4].String("hex"), "0");
    EXPECT_EQ(objects[4].String("name"), "RESULT_OK");
    EXPECT_EQ(objects[5].String("register"), "FH_SPEED");
    EXPECT_EQ(objects[5].Number("width"), 2.0);
    // The register holds twice the speed given here: --fh 800 is stored as 1600, or 0x0640. The
    // hex text is padded to the width, two digits a byte.
    EXPECT_EQ(objects[5].Number("value"), 1600.0);
    EXPECT_EQ(objects[5].String("value_hex"), "0640");
    EXPECT_EQ(objects[6].Number("exit"), 0.0);
    EXPECT_FALSE(objects[6].Bool("moving"));
    // The key is checked as well, so that a missing field cannot pass as false; a run that ends on
    // a failure leaves it out.
    EXPECT_TRUE(objects[6].Has("moving"));
}

TEST_F(JsonTest, ReadingsCarryTheirTimeOnTheMonitorsSchedule) {
    const auto objects = RunJson({"--simulate", "run", "-"},
                                 "set-speed --fl 100 --fh 800 --acc 0.3 --dec 0.3\n"
                                 "move 1600\n"
                                 "monitor --interval 50 --for 0.2\n");
    ASSERT_EQ(Types(objects),
              (std::vector<std::string>{"bridge", "result", "result", "reading", "reading",
                                        "reading", "reading", "reading", "result", "end"}));
    // Objects 3 to 7 are the readings at 0, 50, 100, 150 and 200 ms of the monitor's time. The gap
    // has to be exactly 50000 us although each register access costs 20 us: the schedule must not
    // drift by the time a reading takes.
    for (std::size_t i = 4; i <= 7; ++i) {
        EXPECT_EQ(objects[i].Number("t_us") - objects[i - 1].Number("t_us"), 50000.0) << i;
    }
    const JsonObject& first = objects[3];
    EXPECT_EQ(first.keys, (std::vector<std::string>{"type",
                                                    "line",
                                                    "t_us",
                                                    "ok",
                                                    "result",
                                                    "hex",
                                                    "name",
                                                    "status",
                                                    "status_hex",
                                                    "counter",
                                                    "speed",
                                                    "condition",
                                                    "condition_name",
                                                    "mel",
                                                    "pel",
                                                    "org",
                                                    "stp",
                                                    "p0",
                                                    "p1",
                                                    "p2",
                                                    "p3"}));
    EXPECT_EQ(first.Number("line"), 3.0);
    EXPECT_EQ(first.Number("condition"), 8.0);
    EXPECT_EQ(first.String("condition_name"), "Accelerating");
    EXPECT_EQ(first.String("status_hex"), "8000000");
    EXPECT_EQ(first.Number("status"), double(0x08000000));
    // The move speeds up while the monitor watches.
    EXPECT_GT(objects[7].Number("speed"), objects[3].Number("speed"));
    // The ramp lasts 0.3 s and the last reading comes 0.2 s after the first, soon enough to find
    // the chip still accelerating.
    EXPECT_GT(objects[7].Number("counter"), objects[3].Number("counter"));
    EXPECT_EQ(objects[8].Number("readings"), 5.0);
}

TEST_F(JsonTest, FailedReadingShowsNullFieldsAndTheFailure) {
    // With a count of 0 the bridge still comes up, and the first register access after that fails.
    fault = {sim::Fault::UnplugAfter, 0};
    const auto objects = RunJson({"--simulate", "status"});
    EXPECT_EQ(last.status, 1);
    ASSERT_EQ(Types(objects),
              (std::vector<std::string>{"bridge", "reading", "result", "failure", "end"}));
    const JsonObject& reading = objects[1];
    EXPECT_FALSE(reading.Bool("ok"));
    EXPECT_EQ(reading.String("hex"), "ffffffff");
    EXPECT_EQ(reading.String("name"), "ERR_READ");
    // The keys stay in the object with null as their value, so a reader can tell an unknown
    // counter from a counter of 0.
    for (const char* key :
         {"status", "counter", "speed", "condition", "condition_name", "mel", "p3"}) {
        EXPECT_TRUE(reading.IsNull(key)) << key;
    }
    EXPECT_FALSE(objects[3].Has("line")) << "a command given on the command line has no line";
    EXPECT_EQ(objects[3].Number("exit"), 1.0);
    EXPECT_EQ(objects[4].Number("exit"), 1.0);
}

TEST_F(JsonTest, FailureInTheMiddleNamesItsLine) {
    const auto objects =
        RunJson({"--simulate", "run", "-"}, "move 100\nexpect counter 100\nstop\n");
    EXPECT_EQ(last.status, 1);
    ASSERT_EQ(Types(objects),
              (std::vector<std::string>{"bridge", "result", "result", "failure", "stop", "end"}));
    EXPECT_FALSE(objects[2].Bool("ok"));
    EXPECT_EQ(objects[3].Number("line"), 2.0);
    EXPECT_EQ(objects[3].String("command"), "expect counter 100");
    EXPECT_EQ(objects[3].String("message"), "counter is 0, expected 100");
    EXPECT_EQ(objects[4].String("reason"), "failure");
    EXPECT_EQ(objects[4].Number("line"), 2.0);
    EXPECT_TRUE(objects[4].Bool("ok"));
    EXPECT_EQ(objects[4].String("name"), "RESULT_OK");
    EXPECT_EQ(objects[5].Number("exit"), 1.0);
    EXPECT_FALSE(objects[5].Has("moving")) << "the run ended on the failure, not as written";
    EXPECT_EQ(last.err, "vmx7804ctl: stdin:2: expect counter 100: counter is 0, expected 100\n")
        << "people watching still get the text";
}

TEST_F(JsonTest, UsageErrorAndMissingBridge) {
    auto objects = RunJson({"--simulate", "run", "-"}, "move 1\nmove \"\\\"5\xC3\xA9\x80\"\n");
    EXPECT_EQ(last.status, 2);
    ASSERT_EQ(Types(objects), (std::vector<std::string>{"usage", "end"}));
    EXPECT_EQ(objects[0].Number("line"), 2.0);
    // The word as written, with its quote and its UTF-8; the byte that is no UTF-8 replaced.
    EXPECT_EQ(objects[0].String("message"),
              "move: '\"5\xC3\xA9\xEF\xBF\xBD' is not a whole number");
    EXPECT_EQ(objects[0].String("hint").rfind("usage: move PULSES", 0), 0u);
    EXPECT_EQ(objects[0].Number("exit"), 2.0);

    objects = RunJson({"status"});
    EXPECT_EQ(last.status, 3);
    ASSERT_EQ(Types(objects), (std::vector<std::string>{"bridge", "failure", "end"}));
    EXPECT_FALSE(objects[0].Bool("ready"));
    EXPECT_EQ(objects[0].String("text"), "USB1 not responding");
    EXPECT_EQ(objects[2].Number("exit"), 3.0);
}

// The reader is strict, so the checks above cannot pass on output a rig would choke on.
TEST(JsonLineReader, TakesOnlyFlatWellFormedObjects) {
    const auto object = ParseJsonLine(R"({"a":"x\"\\\u00e9","b":-1.5e3,"c":true,"d":null,"e":0})");
    ASSERT_TRUE(object.has_value());
    EXPECT_EQ(object->String("a"), "x\"\\\xC3\xA9");
    EXPECT_EQ(object->Number("b"), -1500.0);
    EXPECT_TRUE(object->Bool("c"));
    EXPECT_TRUE(object->IsNull("d"));
    // Some of these are refused although JSON itself allows them, such as a nested object, an
    // array or a space before the brace: the program's lines are flat objects with nothing around
    // them.
    for (const char* bad :
         {R"({"a":1,})", R"({"a":1}x)", R"({"a":{"b":1}})", R"({"a":[1]})", R"({"a":01})",
          R"({"a":1.})", R"({"a":"\x"})", R"({"a":1,"a":2})", R"({'a':1})", R"({"a":nan})",
          "{\"a\":\"\t\"}", R"( {"a":1})", R"({"a":"\u12"})", ""}) {
        EXPECT_FALSE(ParseJsonLine(bad).has_value()) << bad;
    }
}

}  // namespace
}  // namespace vmx::clitest
