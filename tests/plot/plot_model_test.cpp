// The plot's model without any widget: bands from the readings' conditions, the bounded
// history, the axes' ticks, and the CSV of the readings, both ways and on bad input.

#include "plot/plot_model.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace vmx {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// The condition goes in twice, as the field and as the status's top byte, so 8 gives 0x08000000. A
// missing condition still leaves a status of 0, not an empty one. Counter and speed are fixed, so
// two readings made here differ only in time and condition, which the check of contentRevision()
// relies on.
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
    // A band ends where the next phase begins, not at its own last reading: in the first case
    // condition 8 is last read at 1020 ms, yet its band runs to 1030 ms. The last band has nothing
    // after it and ends at its own last reading, so a phase seen once at the very end has no
    // width, as 1040 to 1040 ms.
    const struct {
        const char* what;
        std::vector<std::optional<int>> conditions;  // one reading every 10 ms from 1 s on
        std::vector<PlotBand> bands;
    } cases[] = {
        {.what = "a whole move; FH1 and FH2 are one band",
         .conditions = {0, 8, 8, 9, 10, 9, 11, 11, 7, 0, 0},
         .bands = {{1000ms, 1010ms, ConditionBand::Stopped},
                   {1010ms, 1030ms, ConditionBand::Accelerating},
                   {1030ms, 1060ms, ConditionBand::AtFh},
                   {1060ms, 1080ms, ConditionBand::Decelerating},
                   {1080ms, 1090ms, ConditionBand::FlConstant},
                   {1090ms, 1100ms, ConditionBand::Stopped}}},
        {.what = "a failed status read ends a band and starts none",
         .conditions = {8, 8, std::nullopt, 8, 9},
         .bands = {{1000ms, 1020ms, ConditionBand::Accelerating},
                   {1030ms, 1040ms, ConditionBand::Accelerating},
                   {1040ms, 1040ms, ConditionBand::AtFh}}},
        {.what = "waits, timers and start control are one kind",
         .conditions = {1, 6, 12, 15, 0},
         .bands = {{1000ms, 1040ms, ConditionBand::Other},
                   {1040ms, 1040ms, ConditionBand::Stopped}}},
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
        // This must stop the test on a mismatch, because the loop below indexes the expected bands
        // by the model's count.
        ASSERT_EQ(bands.size(), c.bands.size()) << c.what;
        for (std::size_t i = 0; i < bands.size(); ++i) {
            EXPECT_EQ(bands[i].begin, c.bands[i].begin) << c.what << ", band " << i;
            EXPECT_EQ(bands[i].end, c.bands[i].end) << c.what << ", band " << i;
            EXPECT_EQ(bands[i].band, c.bands[i].band) << c.what << ", band " << i;
        }
    }
}

TEST(PlotModel, StatusPollsBandTheirTimeAndLeaveTheCurvesAGap) {
    // The monitor before and after, the sequence's polls (condition only) between.
    PlotModel model;
    ASSERT_TRUE(model.Add(At(1s, 0)));
    // The status is optional here. This poll passes one and the next two leave it out, so both
    // forms pass through the model and the CSV.
    ASSERT_TRUE(model.AddConditionSample(1100ms, 8, 8u << 24));
    ASSERT_TRUE(model.AddConditionSample(1200ms, 9));
    ASSERT_TRUE(model.AddConditionSample(1300ms, 11));
    // This reading's condition of 0 closes the last poll's band, so the decelerating band ends at
    // 1400 ms and not at 1300 ms.
    ASSERT_TRUE(model.Add(At(1400ms, 0)));

    const std::vector<PlotBand> bands = model.Bands();
    ASSERT_EQ(bands.size(), 5u);
    EXPECT_EQ(bands[1].band, ConditionBand::Accelerating);
    EXPECT_EQ(bands[2].band, ConditionBand::AtFh);
    EXPECT_EQ(bands[3].band, ConditionBand::Decelerating);
    EXPECT_EQ(bands[3].end, 1400ms);
    const PlotSample poll = model.sample(1);
    EXPECT_EQ(poll.condition, 8);
    EXPECT_EQ(poll.status, 8u << 24);
    EXPECT_FALSE(poll.counter) << "no counter was read: the curve has a gap";
    EXPECT_FALSE(poll.speed);
    EXPECT_FALSE(model.sample(2).status);

    // The CSV leaves what the poll did not read empty and reads it back so.
    std::stringstream csv;
    WritePlotCsv(csv, model, 0s);
    // The line breaks on both sides pin the whole row, so a stray field before or after it would
    // fail. Three commas after the time mean empty counter and speed; the row without a status has
    // four.
    EXPECT_NE(csv.str().find("\n1.100000000,,,0x08000000,8\n"), std::string::npos) << csv.str();
    EXPECT_NE(csv.str().find("\n1.200000000,,,,9\n"), std::string::npos) << csv.str();
    std::vector<PlotSample> back;
    std::string error;
    ASSERT_TRUE(ReadPlotCsv(csv, 0s, back, error)) << error;
    EXPECT_EQ(back, model.Samples());
}

TEST(PlotModel, KeepsABoundedHistoryInTimeOrder) {
    // Enough for ten minutes of the finest readings, in a ring allocated once.
    EXPECT_GE(PlotModel::kHistoryCapacity, std::size_t{60000});
    // A capacity of 100 makes the ring wrap within a few readings.
    PlotModel model(100);
    model.AddMarker({500ms, "SetSpd", 0});
    // From 0 to 15 s in steps of 100 ms are 151 readings. The 51 oldest fall out of the 100
    // places, so the first one kept is number 51, at 5100 ms.
    for (nanoseconds t = 0s; t <= 15s; t += 100ms) ASSERT_TRUE(model.Add(At(t, 0)));
    model.AddMarker({14s, "Inc", 0x4005});
    model.AddMarker({13s, "Jog", 0});  // late, still in order

    ASSERT_EQ(model.size(), 100u) << "the oldest have gone";
    EXPECT_EQ(model.timeAt(0), 5100ms);
    EXPECT_EQ(model.timeAt(99), 15s);
    EXPECT_EQ(model.earliest(), 5100ms);
    // LowerBound gives the index of the first reading at or after a time: (10000 - 5100) / 100 =
    // 49. A time between two readings gives the later one, so 10050 ms finds 10100 ms at 50, and a
    // time past the end gives the size.
    EXPECT_EQ(model.LowerBound(10s), 49u);
    EXPECT_EQ(model.LowerBound(10050ms), 50u);
    EXPECT_EQ(model.LowerBound(16s), 100u);
    ASSERT_EQ(model.markers().size(), 2u) << "the marker of 0.5 s went with its readings";
    EXPECT_EQ(model.markers()[0].name, "Jog");
    EXPECT_EQ(model.markers()[1].result, 0x4005);
    const std::vector<PlotSample> kept = model.Samples();
    // The ring has wrapped by now, so a copy that ignored where it starts would show a jump
    // backwards somewhere in these steps.
    for (std::size_t i = 1; i < kept.size(); ++i) {
        ASSERT_EQ(kept[i].at - kept[i - 1].at, 100ms) << i;
    }

    const uint64_t revision = model.revision();
    EXPECT_FALSE(model.Add(At(14s, 0))) << "a reading older than the latest is dropped";
    EXPECT_EQ(model.timeAt(model.size() - 1), 15s);
    EXPECT_EQ(model.revision(), revision);

    // A chip at rest changes nothing but the time; a view need not redraw for it.
    const uint64_t content = model.contentRevision();
    // Same counter, speed, status and condition as the reading before: revision() moves on,
    // contentRevision() does not.
    ASSERT_TRUE(model.Add(At(16s, 0)));
    EXPECT_EQ(model.contentRevision(), content);
    EXPECT_GT(model.revision(), revision);
    ASSERT_TRUE(model.Add(At(17s, 8)));
    EXPECT_NE(model.contentRevision(), content);

    model.Clear();
    EXPECT_TRUE(model.empty());
    // The latest reading was at 17 s, so accepting 1 s shows that Clear() also drops the limit on
    // older times.
    ASSERT_TRUE(model.Add(At(1s, 0)));
    EXPECT_EQ(model.sample(0).at, 1s);
}

TEST(PlotTicks, LabelsNeverRepeat) {
    // A minStep of 1 belongs to the counters, which have no fractions to label; 0 leaves the step
    // free.
    const struct {
        const char* what;
        double low, high;
        int maxTicks;
        double minStep;
    } cases[] = {
        {"a flat counter at 0", 0, 0, 6, 1},
        {"a flat counter at 5000", 5000, 5000, 6, 1},
        {"a counter over three pulses", 4999, 5001, 11, 1},
        {"a flat speed", 1000, 1000, 6, 0},
        {"a speed at rest", 0, 1, 6, 0},
        {"a tenth of a second of time", 12.3, 12.4, 8, 0},
        {"a millisecond of time", 600.001, 600.002, 8, 0},
        {"a negative counter", -2147483648.0, -2147483000.0, 6, 1},
        {"the whole counter", -2147483648.0, 2147483647.0, 11, 1},
        {"a speed of megahertz", 0, 6.5e6, 11, 0},
    };
    // The labels as an axis prints them: each multiple of the step from `low` to `high`.
    const auto labelsOf = [](double low, double high, const AxisTicks& t) {
        std::vector<std::string> labels;
        // The division may land a hair above a whole number, and ceil would then skip the first
        // tick; the 1e-9 of a step absorbs that at both ends. Each value is k times the step and
        // not a running sum, so rounding errors do not add up.
        for (double k = std::ceil(low / t.step - 1e-9); k * t.step <= high + t.step * 1e-9; ++k) {
            char text[64];
            // The decimals must suit the step: with a step of 0.0002 and three decimals, 600.0010
            // and 600.0012 would both print as 600.001.
            std::snprintf(text, sizeof text, "%.*f", t.decimals, k * t.step);
            labels.push_back(text);
        }
        return labels;
    };
    const auto distinct = [](const std::vector<std::string>& labels) {
        return std::set<std::string>(labels.begin(), labels.end()).size() == labels.size();
    };
    for (const auto& c : cases) {
        const AxisTicks t = NiceTicks(c.low, c.high, c.maxTicks, c.minStep);
        EXPECT_LE(t.low, c.low) << c.what;
        EXPECT_GE(t.high, c.high) << c.what;
        EXPECT_GE(t.step, c.minStep) << c.what;
        const std::vector<std::string> labels = labelsOf(t.low, t.high, t);
        EXPECT_GE(labels.size(), 2u) << c.what;
        EXPECT_LE(labels.size(), std::size_t(c.maxTicks)) << c.what;
        // The message is built only on a failure, and an empty list counts as distinct, so front()
        // and back() are not reached without labels.
        EXPECT_TRUE(distinct(labels))
            << c.what << ": " << labels.front() << " .. " << labels.back();
        if (c.high == c.low) continue;
        // A time axis keeps its range and takes the step only.
        const AxisTicks step = NiceStep(c.low, c.high, c.maxTicks, c.minStep);
        EXPECT_EQ(step.low, c.low) << c.what;
        const std::vector<std::string> steps = labelsOf(c.low, c.high, step);
        // One label is enough here, not two as above, since the range is not widened to meet
        // multiples of the step.
        EXPECT_GE(steps.size(), 1u) << c.what;
        EXPECT_LE(steps.size(), std::size_t(c.maxTicks)) << c.what;
        EXPECT_TRUE(distinct(steps)) << c.what;
    }
}

TEST(PlotCsv, RoundTripsEveryField) {
    PlotModel samples;
    PlotSample full;
    full.at = 5s + 123456789ns;
    // Written as a subtraction because 2147483648 does not fit an int, so the lowest value has no
    // plain int literal.
    full.counter = -2147483647 - 1;
    // A third has no finite decimal form, so the exact comparison at the end needs enough digits
    // written to restore the same double, while 0.1 below must still print as 0.1.
    full.speed = 1000.0 / 3.0;
    full.status = 0xFFFFFFFFu;
    full.condition = 15;
    ASSERT_TRUE(samples.Add(full));
    PlotSample failed;  // every read failed
    failed.at = 5s + 223456789ns;
    ASSERT_TRUE(samples.Add(failed));
    PlotSample early = full;  // before the origin
    // Still later than the failed reading at 5.223456789 s, as Add() requires.
    early.at = 5s + 300ms;
    early.counter = 2147483647;
    early.speed = 0.1;
    // Zeros, unlike missing values, must be written out: this row ends in 0x00000000,0 where the
    // failed one has only commas.
    early.status = 0;
    early.condition = 0;
    ASSERT_TRUE(samples.Add(early));

    const nanoseconds origin = 7s;  // the first two lie before it
    std::stringstream csv;
    WritePlotCsv(csv, samples, origin);
    // Times are written less the origin: 5.123456789 - 7 = -1.876543211. The sign covers seconds
    // and fraction together, and all nine decimals are needed to get the nanoseconds back.
    EXPECT_EQ(csv.str(),
              "time_s,counter,speed_hz,status,condition\n"
              "-1.876543211,-2147483648,333.3333333333333,0xffffffff,15\n"
              "-1.776543211,,,,\n"
              "-1.700000000,2147483647,0.1,0x00000000,0\n");

    std::vector<PlotSample> back;
    std::string error;
    // The same origin must be given as for writing, since the file holds only the differences.
    ASSERT_TRUE(ReadPlotCsv(csv, origin, back, error)) << error;
    EXPECT_EQ(samples.Samples(), back);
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
        {"a field too many", header + "0.1,1,2,0x0,0\n0.2,1,2,0x0,0,7\n",
         "line 3: expected 5 fields, found 6"},
        {"a comma at the end", header + "0.1,,,,0,\n", "line 2: expected 5 fields, found 6"},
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
        // Only the start is compared, so a case may leave out the message's tail. substr accepts a
        // length beyond the end, so a shorter message fails the comparison without throwing.
        EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.what << ": " << error;
        EXPECT_EQ(samples.size(), 1u) << c.what;
    }
    // Line ends of another system and blank lines are no error.
    std::istringstream crlf(header.substr(0, header.size() - 1) + "\r\n0.5,1,2,0x0,0\r\n\r\n");
    std::vector<PlotSample> samples;
    std::string error;
    // A carriage return left in place would spoil the match with the header and the condition, the
    // last field of the row.
    ASSERT_TRUE(ReadPlotCsv(crlf, 0s, samples, error)) << error;
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].at, 500ms);
}

}  // namespace
}  // namespace vmx
