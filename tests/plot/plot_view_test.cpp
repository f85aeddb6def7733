// What the plot window draws from readings put straight into its model: curves that break
// over the sequence's status polls (on screen and in the PNG), axis labels that never repeat,
// the status line's count, and zoom, pan and the way back to the live view.

#include <QApplication>
#include <QImage>
#include <QLineSeries>
#include <QScreen>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>
#include <QValueAxis>
#include <QWheelEvent>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "plot/placement.h"
#include "plot/plot_chart_view.h"
#include "tests/plot/plot_fixture.h"
#include "tests/support/test_folder.h"

namespace vmx::paneltest {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

class PlotViewTest : public PlotTest {
  protected:
    void SetUp() override {
        StartWithPlot();
        window = plot->window();
        plot->model().Clear();
    }
    // A monitor reading at `at` after the plot's origin.
    void Reading(nanoseconds at, int32_t counter, double speed, int condition = 8) {
        PlotSample s;
        s.at = plot->origin() + at;
        s.counter = counter;
        s.speed = speed;
        s.status = uint32_t(condition) << 24;
        s.condition = condition;
        ASSERT_TRUE(plot->model().Add(s));
    }
    void Poll(nanoseconds at, int condition) {
        ASSERT_TRUE(plot->model().AddConditionSample(plot->origin() + at, condition));
    }
    // The labels an axis prints: its ticks from the anchor at the step, within its range.
    static QStringList Labels(const QValueAxis* axis) {
        QStringList labels;
        const double step = axis->tickInterval();
        const double anchor = axis->tickAnchor();
        double value = anchor - std::floor((anchor - axis->min()) / step) * step;
        for (; value <= axis->max(); value += step) {
            labels << QString::asprintf(qPrintable(axis->labelFormat()), value);
        }
        return labels;
    }
    PlotChartView* view() const { return window->chartView(); }
    // The viewport's x of a time on the time axis.
    double XOf(double seconds) const {
        const QRectF area = view()->PlotAreaInView();
        return area.left() + (seconds - window->viewFrom()) /
                                 (window->viewTo() - window->viewFrom()) * area.width();
    }

    PlotWindow* window = nullptr;
};

TEST_F(PlotViewTest, CurvesBreakOverStatusPollsOnScreenAndInThePng) {
    // Monitor readings, then a run the sequence polls (condition only), then readings again.
    for (int i = 0; i < 50; ++i) Reading(1s + i * 10ms, 100 + i, 500.0, 0);
    for (int i = 0; i < 100; ++i) Poll(1500ms + i * 10ms, i < 50 ? 8 : 11);
    for (int i = 0; i < 50; ++i) Reading(2500ms + i * 10ms, 1700 + i, 500.0, 0);
    window->SetVisibleSpan(5s);

    for (const auto& [name, pieces] : {std::pair{"speed", window->speedPieces()},
                                       std::pair{"counter", window->counterPieces()}}) {
        ASSERT_EQ(pieces.size(), 2) << name << ": one piece either side of the run";
        EXPECT_DOUBLE_EQ(pieces[0].back().x(), 1.49) << name;
        EXPECT_DOUBLE_EQ(pieces[1].front().x(), 2.5) << name;
    }
    // The run is banded by the conditions the polls read.
    const std::vector<PlotBand> bands = plot->model().Bands();
    ASSERT_EQ(bands.size(), 4u);
    EXPECT_EQ(bands[1].band, ConditionBand::Accelerating);
    EXPECT_EQ(bands[2].band, ConditionBand::Decelerating);

    // In the picture: the speed curve's blue over the readings, none over the run.
    QTemporaryDir dir(QString::fromStdString(testsupport::TestFile("export")));
    ASSERT_TRUE(dir.isValid());
    QString error;
    ASSERT_TRUE(window->ExportPng(dir.filePath("plot.png"), error)) << error.toStdString();
    const QImage image = QImage(dir.filePath("plot.png")).convertToFormat(QImage::Format_RGB32);
    const double ratio = window->picture()->devicePixelRatioF();
    const QRectF area = view()->PlotAreaInView();
    const int top = view()->viewport()->mapTo(window->picture(), area.topLeft().toPoint()).y();
    const int bottom =
        view()->viewport()->mapTo(window->picture(), area.bottomLeft().toPoint()).y();
    const auto bluePixels = [&](double fromSeconds, double toSeconds) {
        int count = 0;
        const int left =
            view()->viewport()->mapTo(window->picture(), QPoint(int(XOf(fromSeconds)), 0)).x();
        const int right =
            view()->viewport()->mapTo(window->picture(), QPoint(int(XOf(toSeconds)), 0)).x();
        for (int x = left; x <= right; ++x) {
            for (int y = top; y <= bottom; ++y) {
                const QColor c = image.pixelColor(int(x * ratio), int(y * ratio));
                if (c.blue() > 140 && c.red() < 90 && c.green() < 120) ++count;
            }
        }
        return count;
    };
    EXPECT_GT(bluePixels(1.1, 1.4), 0) << "the speed curve over the readings";
    EXPECT_EQ(bluePixels(1.6, 2.4), 0) << "no curve over the run";
}

TEST_F(PlotViewTest, AxisLabelsNeverRepeat) {
    const struct {
        const char* what;
        std::vector<int32_t> counters;
        double speed;
        std::chrono::milliseconds span;  // the view's width, zoomed in from 5 s
    } cases[] = {
        {"a flat counter at 0, at rest", {0, 0, 0}, 0.0, 5000ms},
        {"a flat counter at 5000", {5000, 5000, 5000}, 1000.0, 5000ms},
        {"a counter over three pulses", {4999, 5000, 5001}, 100.0, 5000ms},
        {"a negative counter", {-505, -505, -505}, 0.5, 5000ms},
        {"a view of 60 ms", {10, 11, 12}, 1000.0, 60ms},
    };
    for (const auto& c : cases) {
        plot->model().Clear();
        window->SetVisibleSpan(5s);
        for (std::size_t i = 0; i < c.counters.size(); ++i) {
            Reading(10s + i * 10ms, c.counters[i], c.speed);
        }
        window->Refresh();
        if (c.span < 5s) {
            window->ZoomAt(10.01, std::chrono::duration<double>(c.span).count() / 5.0);
        }
        for (const QValueAxis* axis :
             {window->timeAxis(), window->speedAxis(), window->counterAxis()}) {
            const QStringList labels = Labels(axis);
            EXPECT_GE(labels.size(), 2) << c.what << ", " << axis->titleText().toStdString();
            EXPECT_EQ(QSet<QString>(labels.begin(), labels.end()).size(), labels.size())
                << c.what << ", " << axis->titleText().toStdString() << ": "
                << labels.join(',').toStdString();
        }
        if (c.span < 5s) continue;  // part of the readings in view only
        const double low = *std::min_element(c.counters.begin(), c.counters.end());
        const double high = *std::max_element(c.counters.begin(), c.counters.end());
        EXPECT_LE(window->counterAxis()->min(), low) << c.what;
        EXPECT_GE(window->counterAxis()->max(), high) << c.what;
    }
}

TEST_F(PlotViewTest, StatusLineCountsReadings) {
    window->Refresh();
    EXPECT_TRUE(window->statusText().startsWith("0 readings"))
        << window->statusText().toStdString();
    Reading(1s, 0, 0.0);
    window->Refresh();
    EXPECT_TRUE(window->statusText().startsWith("1 reading \u00b7"))
        << window->statusText().toStdString();
    Reading(2s, 0, 0.0);
    window->Refresh();
    EXPECT_TRUE(window->statusText().startsWith("2 readings"))
        << window->statusText().toStdString();
}

TEST_F(PlotViewTest, ZoomAndPanHoldTheViewUntilHomeReturnsToTheLiveOne) {
    for (nanoseconds t = 0s; t <= 60s; t += 10ms) {
        Reading(t, int32_t(t / 1ms), 1000.0);
    }
    window->SetVisibleSpan(30s);
    ASSERT_TRUE(window->live());
    EXPECT_DOUBLE_EQ(window->viewTo(), 60.0);
    EXPECT_DOUBLE_EQ(window->viewFrom(), 30.0);
    EXPECT_TRUE(window->statusText().contains("live view"));

    // A notch of the wheel over 40 s: 4/5 of the time shows, 40 s stays under the cursor.
    const double x40 = XOf(40.0);
    const QPointF at(x40, view()->PlotAreaInView().center().y());
    QWheelEvent wheel(at, view()->viewport()->mapToGlobal(at), QPoint(), QPoint(0, 120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(view()->viewport(), &wheel);
    EXPECT_FALSE(window->live());
    EXPECT_NEAR(window->viewTo() - window->viewFrom(), 24.0, 1e-9);
    EXPECT_NEAR(view()->TimeAt(x40), 40.0, 1e-6);
    EXPECT_TRUE(window->statusText().contains("Home")) << window->statusText().toStdString();
    const double from = window->viewFrom(), to = window->viewTo();

    // Readings come; the held view stays put.
    for (nanoseconds t = 60s + 10ms; t <= 62s; t += 10ms) Reading(t, int32_t(t / 1ms), 1000.0);
    window->Refresh();
    EXPECT_DOUBLE_EQ(window->viewFrom(), from);
    EXPECT_DOUBLE_EQ(window->viewTo(), to);

    // A drag to the right by a tenth of the plot area shows a tenth of the width earlier.
    const QRectF area = view()->PlotAreaInView();
    const QPoint start = area.center().toPoint();
    const int dx = int(area.width() / 10);
    QTest::mousePress(view()->viewport(), Qt::LeftButton, {}, start);
    QTest::mouseMove(view()->viewport(), start + QPoint(dx / 2, 0));
    QTest::mouseMove(view()->viewport(), start + QPoint(dx, 0));
    QTest::mouseRelease(view()->viewport(), Qt::LeftButton, {}, start + QPoint(dx, 0));
    EXPECT_NEAR(window->viewFrom(), from - 24.0 * dx / area.width(), 1e-6);
    EXPECT_NEAR(window->viewTo() - window->viewFrom(), 24.0, 1e-9);

    // Exports while held: the PNG is the view, the CSV the whole history.
    QTemporaryDir dir(QString::fromStdString(testsupport::TestFile("export")));
    ASSERT_TRUE(dir.isValid());
    QString error;
    const double held = window->viewFrom();
    ASSERT_TRUE(window->ExportPng(dir.filePath("plot.png"), error)) << error.toStdString();
    EXPECT_DOUBLE_EQ(window->viewFrom(), held);
    ASSERT_TRUE(window->ExportCsv(dir.filePath("readings.csv"), error)) << error.toStdString();
    std::ifstream csv(dir.filePath("readings.csv").toStdString());
    std::vector<PlotSample> back;
    std::string readError;
    ASSERT_TRUE(ReadPlotCsv(csv, plot->origin(), back, readError)) << readError;
    EXPECT_EQ(back.size(), plot->model().size());
    EXPECT_EQ(back.front().at, plot->origin());

    // Panned far off, some of the history still shows.
    window->Pan(-1e6);
    EXPECT_GE(window->viewTo(), 0.0);
    window->Pan(1e6);
    EXPECT_LE(window->viewFrom(), 62.0);

    // Home: the live view that follows the newest reading again.
    QTest::keyClick(window, Qt::Key_Home);
    EXPECT_TRUE(window->live());
    EXPECT_DOUBLE_EQ(window->viewTo(), 62.0);
    EXPECT_DOUBLE_EQ(window->viewTo() - window->viewFrom(), 30.0);
    Reading(62500ms, 62500, 1000.0);
    window->Refresh();
    EXPECT_DOUBLE_EQ(window->viewTo(), 62.5);
}

TEST_F(PlotTest, AThirdWindowStandsWhereItsFrameWasPlanned) {
    StartWithPlot();
    // A window whose layout makes it larger than it was sized: placed before it is shown, as
    // a new window is, its frame lands where the frame it has once shown belongs.
    QWidget registers(dialog.get(), Qt::Window);
    auto* layout = new QVBoxLayout(&registers);
    auto* table = new QWidget(&registers);
    table->setMinimumSize(420, 380);
    layout->addWidget(table);
    registers.resize(100, 100);
    PlaceWindowBeside(registers, *dialog, {plot->window()});
    registers.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&registers));

    const QRect room = dialog->screen()->availableGeometry();
    const QRect frame = registers.frameGeometry();
    EXPECT_EQ(frame.topLeft(), PlaceBeside(dialog->frameGeometry(),
                                           {plot->window()->frameGeometry()}, frame.size(), room))
        << frame.width() << "x" << frame.height();
    // The plot window's own frame, placed the same way, stands clear of the dialog's.
    PlaceWindowBeside(*plot->window(), *dialog, {});
    EXPECT_EQ(
        plot->window()->frameGeometry().topLeft(),
        PlaceBeside(dialog->frameGeometry(), {}, plot->window()->frameGeometry().size(), room));
}

}  // namespace
}  // namespace vmx::paneltest
