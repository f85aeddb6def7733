// The plot on the simulated board: what a preset move leaves in it, that it adds no register
// access at the monitor's pace, how fast its own readings go, where and how its window opens,
// and the command markers.

#include <QCheckBox>
#include <QTest>
#include <QWindow>
#include <algorithm>
#include <string>
#include <vector>

#include "panel/dialog_template.h"
#include "tests/plot/plot_fixture.h"

namespace vmx::paneltest {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

constexpr int kReadsPerReading = 6;  // STATUS, COUNTER, RATE_MULT, CURRENT_SPEED, STATUS, PORT

// The first band of the kind that starts after `after`.
const PlotBand* FirstBand(const std::vector<PlotBand>& bands, ConditionBand kind,
                          nanoseconds after = nanoseconds::min()) {
    for (const PlotBand& band : bands) {
        if (band.band == kind && band.begin > after) return &band;
    }
    return nullptr;
}
double Seconds(nanoseconds t) {
    return std::chrono::duration<double>(t).count();
}

TEST_F(PlotTest, APresetMoveShowsItsRampsAndItsRunAtFh) {
    const struct {
        const char* what;
        const char *fl, *fh, *acc, *dec;
        bool sCurve;
        int amount;
        double accel, atFh, decel;  // s, from the profile
    } cases[] = {
        // Each ramp puts out (FL + FH) / 2 x its time; the rest of the amount runs at FH.
        {.what = "linear ramps",
         .fl = "100",
         .fh = "1000",
         .acc = "0.5",
         .dec = "0.5",
         .sCurve = false,
         .amount = 3000,
         .accel = 0.5,
         .atFh = (3000 - 550.0) / 1000,
         .decel = 0.5},
        {.what = "S-shaped ramps take as long for as many pulses",
         .fl = "100",
         .fh = "1000",
         .acc = "0.5",
         .dec = "0.5",
         .sCurve = true,
         .amount = 3000,
         .accel = 0.5,
         .atFh = (3000 - 550.0) / 1000,
         .decel = 0.5},
        {.what = "a slower deceleration than acceleration (ramp-down point)",
         .fl = "200",
         .fh = "2000",
         .acc = "0.3",
         .dec = "0.8",
         .sCurve = false,
         .amount = 6000,
         .accel = 0.3,
         .atFh = (6000 - 1100.0 * 1.1) / 2000,
         .decel = 0.8},
    };
    for (const auto& c : cases) {
        StartWithPlot();
        TypeProfile(c.fl, c.fh, c.acc, c.dec, c.sCurve);
        Click(item::kSetSpd);
        Type(item::kAmount, QString::number(c.amount));
        Click(item::kInc);
        ASSERT_EQ(Text(item::kResult), "0") << c.what;
        ASSERT_TRUE(plot->fineActive()) << c.what << ": the command starts the fine readings";
        Run(20s, true);
        EXPECT_FALSE(plot->fineActive()) << c.what << ": back at the monitor's pace at rest";
        const double sample = Seconds(PlotController::kFinePeriod);
        EXPECT_DOUBLE_EQ(Seconds(plot->finePeriod()), sample) << c.what;

        const std::vector<PlotBand> bands = plot->model().Bands();
        const PlotBand* up = FirstBand(bands, ConditionBand::Accelerating);
        ASSERT_NE(up, nullptr) << c.what;
        const PlotBand* flat = FirstBand(bands, ConditionBand::AtFh, up->begin);
        ASSERT_NE(flat, nullptr) << c.what;
        const PlotBand* down = FirstBand(bands, ConditionBand::Decelerating, flat->begin);
        ASSERT_NE(down, nullptr) << c.what;
        EXPECT_EQ(up->end, flat->begin) << c.what;
        EXPECT_EQ(flat->end, down->begin) << c.what;
        EXPECT_NEAR(Seconds(up->end - up->begin), c.accel, sample) << c.what;
        EXPECT_NEAR(Seconds(flat->end - flat->begin), c.atFh, sample) << c.what;
        EXPECT_NEAR(Seconds(down->end - down->begin), c.decel, sample) << c.what;
        EXPECT_EQ(bands.back().band, ConditionBand::Stopped) << c.what;

        // The curves reach FH and the counter ends at the amount.
        const std::vector<PlotSample> samples = plot->model().Samples();
        double top = 0.0;
        for (const PlotSample& s : samples) top = std::max(top, s.speed.value_or(0.0));
        EXPECT_NEAR(top, std::stod(c.fh), 1.0) << c.what;
        EXPECT_EQ(samples.back().counter, c.amount) << c.what;
        TearDown();
    }
}

TEST_F(PlotTest, AddsNoRegisterAccessAtTheMonitorsPace) {
    const struct {
        const char* what;
        bool open, fine, moving;
    } cases[] = {
        {.what = "window open, chip at rest", .open = true, .fine = true, .moving = false},
        {.what = "window open, fine readings off, moving",
         .open = true,
         .fine = false,
         .moving = true},
        {.what = "window closed, moving", .open = false, .fine = true, .moving = true},
    };
    constexpr int kTicks = 30;
    for (const auto& c : cases) {
        StartWithPlot(c.open);
        plot->SetFineSampling(c.fine);
        if (c.moving) {
            Click(item::kSetSpd);
            Click(item::kJog);  // Jog: runs until stopped
            ASSERT_EQ(Text(item::kResult), "0") << c.what;
        }
        const std::size_t samplesBefore = plot->model().size();
        access->ClearLog();
        for (int i = 0; i < kTicks; ++i) {
            for (int step = 0; step < 10; ++step) {
                clock.Advance(10ms);
                plot->FineTick();
            }
            Tick();
        }
        EXPECT_EQ(access->log().size(), std::size_t{kTicks * kReadsPerReading}) << c.what;
        EXPECT_FALSE(std::any_of(access->log().begin(), access->log().end(),
                                 [](const LoggedAccess& a) { return a.write; }))
            << c.what;
        EXPECT_EQ(plot->model().size() - samplesBefore, std::size_t{kTicks}) << c.what;
        if (c.moving) {
            EXPECT_NE(plot->model().Bands().back().band, ConditionBand::Stopped) << c.what;
        }
        TearDown();
    }
}

TEST_F(PlotTest, FineReadingsLeaveTheDialogAtItsOwnPace) {
    StartWithPlot();
    Click(item::kSetSpd);
    Click(item::kJog);
    Tick();
    const QString counter = Text(item::kCounter);
    const QString speed = Text(item::kSpeed);
    access->ClearLog();
    for (int step = 0; step < 9; ++step) {
        clock.Advance(10ms);
        plot->FineTick();
    }
    EXPECT_EQ(access->log().size(), std::size_t{9 * kReadsPerReading}) << "one reading a step";
    EXPECT_EQ(Text(item::kCounter), counter) << "the fields change only on the monitor's tick";
    EXPECT_EQ(Text(item::kSpeed), speed);
    clock.Advance(10ms);
    Tick();
    EXPECT_NE(Text(item::kCounter), counter);
}

TEST_F(PlotTest, FineReadingsSlowDownToTheBridgesRoundTrip) {
    // 18 ms an exchange: a reading (its six registers in one batch) takes 18 ms, so the next
    // is due 36 ms later.
    Start({}, 18ms);
    plot = new PlotController(*dialog, *session);
    plot->ShowWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(plot->window()));
    Click(item::kSetSpd);
    Click(item::kJog);
    plot->FineTick();
    EXPECT_EQ(plot->finePeriod(), 36ms);
    // Ticks every simulated millisecond take a reading only when one is due.
    const std::size_t before = plot->model().size();
    const nanoseconds until = clock.Now() + 1s;
    while (clock.Now() < until) {
        clock.Advance(1ms);
        plot->FineTick();
    }
    const std::vector<PlotSample> samples = plot->model().Samples();
    ASSERT_GT(samples.size(), before + 20);
    for (std::size_t i = before + 1; i < samples.size(); ++i) {
        const nanoseconds gap = samples[i].at - samples[i - 1].at;
        EXPECT_GE(gap, 34ms) << "reading " << i << ": due 36 ms on, taken up to 2 ms early";
        EXPECT_LE(gap, 37ms) << "reading " << i;
    }
}

TEST_F(PlotTest, F2OpensTheWindow) {
    StartWithPlot(false);
    const std::size_t controls = dialog->controls().size();
    ASSERT_EQ(plot->window(), nullptr);
    QTest::keyClick(dialog.get(), Qt::Key_F2);
    ASSERT_NE(plot->window(), nullptr);
    EXPECT_TRUE(plot->window()->isVisible());
    EXPECT_TRUE(plot->window()->isWindow()) << "a window of its own";
    EXPECT_TRUE(plot->window()->windowTitle().startsWith(dialog->windowTitle()));
    EXPECT_EQ(dialog->controls().size(), controls) << "the dialog gains no control";
    // The dialog's end is the window's end.
    dialog->reject();
    EXPECT_FALSE(plot->window()->isVisible());
}

TEST_F(PlotTest, TakesInputWhileTheDialogRunsModally) {
    Start();
    // As under exec(): the dialog blocks every other top-level window of the application.
    dialog->hide();
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    plot = new PlotController(*dialog, *session);
    plot->ShowWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(plot->window()));
    auto* fine = plot->window()->findChild<QCheckBox*>();
    ASSERT_NE(fine, nullptr);
    ASSERT_TRUE(fine->isChecked());
    // Clicked through the window system, where modality blocks windows.
    const QPoint at = fine->mapTo(plot->window(), QPoint(8, fine->height() / 2));
    QTest::mouseClick(plot->window()->windowHandle(), Qt::LeftButton, {}, at);
    EXPECT_FALSE(fine->isChecked()) << "the click reached the plot window";
    EXPECT_FALSE(plot->fineSampling());
}

TEST_F(PlotTest, MarksEachCommandWithItsResultAndTime) {
    StartWithPlot();
    const nanoseconds sequenceStart = clock.Now();
    Click(item::kSequence);  // the sequence, marked where it began
    Click(item::kSetSpd);
    Click(item::kJog);
    Click(item::kStop);
    board->InjectFault({sim::Fault::UnplugAfter, 0});
    Click(item::kInc);  // Inc on an unplugged board
    const QString incResult = Text(item::kResult);
    Type(item::kFl, "1e9");  // FL out of range
    Click(item::kSetSpd);

    const auto& markers = plot->model().markers();
    std::vector<std::string> names;
    for (const PlotMarker& m : markers) names.push_back(m.name);
    ASSERT_EQ(names,
              (std::vector<std::string>{"Sequnce", "SetSpd", "Jog", "Stop", "Inc", "SetSpd"}));
    EXPECT_EQ(markers[0].at, sequenceStart);
    EXPECT_GT(markers[1].at - markers[0].at, 4s) << "both moves of the sequence lie between";
    EXPECT_EQ(markers[1].result, RESULT_OK);
    EXPECT_EQ(QString::number(uint32_t(markers[4].result), 16), incResult);
    EXPECT_NE(markers[4].result, RESULT_OK);
    EXPECT_EQ(markers[5].result, ERR_SPEED_RANGE);
}

TEST_F(PlotTest, ASequenceIsBandedByItsOwnPollsWithTheCurvesBrokenOverIt) {
    StartWithPlot();
    const nanoseconds start = clock.Now();
    Click(item::kSequence);  // the monitor pauses: only the sequence's polls come
    const PlotModel& model = plot->model();
    // The run lasts from its start to its last poll (a poll has a condition and nothing else);
    // monitor readings may come just before it and in the drain just after it.
    nanoseconds lastPoll = start;
    for (std::size_t i = 0; i < model.size(); ++i) {
        const PlotSample sample = model.sample(i);
        if (!sample.counter && !sample.speed && sample.condition) lastPoll = sample.at;
    }
    std::size_t polls = 0;
    bool moved = false;
    for (std::size_t i = 0; i < model.size(); ++i) {
        const PlotSample sample = model.sample(i);
        if (sample.at <= start || sample.at >= lastPoll) continue;
        ++polls;
        EXPECT_FALSE(sample.counter || sample.speed) << "a poll reads no counter and no speed";
        if (sample.condition && *sample.condition != kConditionStopped) moved = true;
    }
    EXPECT_GT(polls, 10u);
    EXPECT_GT(lastPoll - start, 4s) << "both moves of the sequence are banded";
    EXPECT_TRUE(moved) << "the run shows its moves, not a flat stop";
    bool accelerating = false;
    for (const PlotBand& band : model.Bands(start, lastPoll)) {
        if (band.band == ConditionBand::Accelerating) accelerating = true;
    }
    EXPECT_TRUE(accelerating);
}

}  // namespace
}  // namespace vmx::paneltest
