// The plot's model without any widget: bands from the readings' conditions, the 30 s window,
// and the CSV of the readings, both ways and on bad input.

#include "plot/plot_model.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

namespace vmx {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

PlotSample At(nanoseconds at, std::optional<int> condition) {
    PlotSample s;
    s.at = at;
    s.counter = 7;
    s.speed = 100.0;
    s.status = condition ? uint32_t(*condition) << 24 : 0u;
    s.condition = condition;
    return s;
}

TEST(PlotModel, BandsRunFromThePhasesFirstReadingToTheNextPhasesFirst) {
    const struct {
        const char* what;
        std::vector<std::optional<int>> conditions;  // one reading every 10 ms from 1 s on
        std::vector<PlotBand> bands;
    } cases[] = {
        {.what = "a whole move; FH1 and FH2 are one band",
         .conditions = {0, 8, 8, 9, 10, 9, 11, 11, 7, 0, 0},
         .bands = {{1000ms, 1010ms, Phase::Stopped},
                   {1010ms, 1030ms, Phase::Accelerating},
                   {1030ms, 1060ms, Phase::AtFh},
                   {1060ms, 1080ms, Phase::Decelerating},
                   {1080ms, 1090ms, Phase::FlConstant},
                   {1090ms, 1100ms, Phase::Stopped}}},
        {.what = "a failed status read ends a band and starts none",
         .conditions = {8, 8, std::nullopt, 8, 9},
         .bands = {{1000ms, 1020ms, Phase::Accelerating},
                   {1030ms, 1040ms, Phase::Accelerating},
                   {1040ms, 1040ms, Phase::AtFh}}},
        {.what = "waits, timers and start control are one kind",
         .conditions = {1, 6, 12, 15, 0},
         .bands = {{1000ms, 1040ms, Phase::Other}, {1040ms, 1040ms, Phase::Stopped}}},
        {.what = "no readings with a condition, no bands",
         .conditions = {std::nullopt, std::nullopt},
         .bands = {}},
    };
    for (const auto& c : cases) {
        PlotModel model;
        nanoseconds t = 1s;
        for (const auto& condition : c.conditions) {
            ASSERT_TRUE(model.Add(At(t, condition))) << c.what;
            t += 10ms;
        }
        const std::vector<PlotBand> bands = model.Bands();
        ASSERT_EQ(bands.size(), c.bands.size()) << c.what;
        for (std::size_t i = 0; i < bands.size(); ++i) {
            EXPECT_EQ(bands[i].begin, c.bands[i].begin) << c.what << ", band " << i;
            EXPECT_EQ(bands[i].end, c.bands[i].end) << c.what << ", band " << i;
            EXPECT_EQ(bands[i].phase, c.bands[i].phase) << c.what << ", band " << i;
        }
    }
}

TEST(PlotModel, KeepsTheLastSpanInTimeOrder) {
    PlotModel model(30s);
    model.AddMarker({500ms, "SetSpd", 0});
    for (nanoseconds t = 0s; t <= 40s; t += 100ms) ASSERT_TRUE(model.Add(At(t, 0)));
    model.AddMarker({39s, "Inc", 0x4005});
    model.AddMarker({38s, "Jog", 0});  // late, still in order

    EXPECT_EQ(model.samples().front().at, 10s);
    EXPECT_EQ(model.samples().back().at, 40s);
    EXPECT_EQ(model.samples().size(), 301u);
    ASSERT_EQ(model.markers().size(), 2u) << "the marker of 0.5 s has gone";
    EXPECT_EQ(model.markers()[0].name, "Jog");
    EXPECT_EQ(model.markers()[1].result, 0x4005);

    const uint64_t revision = model.revision();
    EXPECT_FALSE(model.Add(At(39s, 0))) << "a reading older than the latest is dropped";
    EXPECT_EQ(model.samples().back().at, 40s);
    EXPECT_EQ(model.revision(), revision);

    // A chip at rest changes nothing but the time; a view need not redraw for it.
    const uint64_t content = model.contentRevision();
    ASSERT_TRUE(model.Add(At(41s, 0)));
    EXPECT_EQ(model.contentRevision(), content);
    EXPECT_GT(model.revision(), revision);
    ASSERT_TRUE(model.Add(At(42s, 8)));
    EXPECT_NE(model.contentRevision(), content);
}

TEST(PlotCsv, RoundTripsEveryField) {
    std::deque<PlotSample> samples;
    PlotSample full;
    full.at = 5s + 123456789ns;
    full.counter = -2147483647 - 1;
    full.speed = 1000.0 / 3.0;
    full.status = 0xFFFFFFFFu;
    full.condition = 15;
    samples.push_back(full);
    PlotSample failed;  // every read failed
    failed.at = 5s + 223456789ns;
    samples.push_back(failed);
    PlotSample early = full;  // before the origin
    early.at = 5s + 300ms;
    early.counter = 2147483647;
    early.speed = 0.1;
    early.status = 0;
    early.condition = 0;
    samples.push_back(early);

    const nanoseconds origin = 7s;  // the first two lie before it
    std::stringstream csv;
    WritePlotCsv(csv, samples, origin);
    EXPECT_EQ(csv.str(),
              "time_s,counter,speed_hz,status,condition\n"
              "-1.876543211,-2147483648,333.3333333333333,0xffffffff,15\n"
              "-1.776543211,,,,\n"
              "-1.700000000,2147483647,0.1,0x00000000,0\n");

    std::vector<PlotSample> back;
    std::string error;
    ASSERT_TRUE(ReadPlotCsv(csv, origin, back, error)) << error;
    EXPECT_EQ(std::vector<PlotSample>(samples.begin(), samples.end()), back);
}

TEST(PlotCsv, BadInputIsNamedByLineAndLosesNothing) {
    const std::string header = std::string(kPlotCsvHeader) + "\n";
    const struct {
        const char* what;
        std::string text;
        std::string error;
    } cases[] = {
        {"empty file", "", "empty file: no header"},
        {"another header", "t,c\n", "line 1: expected the header"},
        {"a field short", header + "0.1,1,2,0x0\n", "line 2: expected 5 fields, found 4"},
        {"letters for time", header + "x,1,2,0x0,0\n", "line 2: bad time 'x'"},
        {"ten decimals of a second", header + "0.1234567891,1,2,0x0,0\n", "line 2: bad time"},
        {"counter beyond 32 bits", header + "0.1,2147483648,2,0x0,0\n", "line 2: bad counter"},
        {"speed with a decimal comma", header + "0.1,1,2;5,0x0,0\n", "line 2: bad speed '2;5'"},
        {"status without 0x", header + "0.1,1,2,ff,0\n", "line 2: bad status 'ff'"},
        {"status beyond 32 bits", header + "0.1,1,2,0x100000000,0\n", "line 2: bad status"},
        {"condition 16", header + "0.1,1,2,0x0,16\n", "line 2: bad condition '16'"},
        {"time running backwards", header + "0.2,1,2,0x0,0\n0.1,1,2,0x0,0\n",
         "line 3: time runs backwards"},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.text);
        std::vector<PlotSample> samples(1);  // what was there before
        std::string error;
        EXPECT_FALSE(ReadPlotCsv(in, 0s, samples, error)) << c.what;
        EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.what << ": " << error;
        EXPECT_EQ(samples.size(), 1u) << c.what;
    }
    // Line ends of another system and blank lines are no error.
    std::istringstream crlf(header.substr(0, header.size() - 1) + "\r\n0.5,1,2,0x0,0\r\n\r\n");
    std::vector<PlotSample> samples;
    std::string error;
    ASSERT_TRUE(ReadPlotCsv(crlf, 0s, samples, error)) << error;
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].at, 500ms);
}

}  // namespace
}  // namespace vmx
