// The plot window's exports on a real move of the simulated board, what a failed export
// shows, and a screenshot of the plot mid-move with S-shaped ramps for the README:
// <build>/screenshots/plot.png.

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "panel/dialog_template.h"
#include "tests/plot/plot_fixture.h"
#include "tests/support/test_folder.h"

namespace vmx::paneltest {
namespace {

using namespace std::chrono_literals;

using PlotExportTest = PlotTest;

// The samples copied from the model before the export are the expected value. The file is read
// back through ReadPlotCsv, so a loss in either the writer or the reader shows up.
TEST_F(PlotExportTest, CsvHoldsEveryReadingOfTheRun) {
    StartWithPlot();
    Run(500ms);
    Click(item::kSetSpd);
    Click(item::kInc);  // the default preset move
    Run(1500ms);
    const std::vector<PlotSample> samples = plot->model().Samples();
    // Without a real run behind it, the comparison below would also pass on two empty lists.
    ASSERT_GT(samples.size(), 100u);

    QTemporaryDir dir(QString::fromStdString(testsupport::TestFile("export")));
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("readings.csv"));
    QString error;
    ASSERT_TRUE(plot->window()->ExportCsv(path, error)) << error.toStdString();
    EXPECT_TRUE(plot->window()->statusText().contains(path));

    std::ifstream in(path.toStdString());
    std::vector<PlotSample> back;
    std::string readError;
    // The reader gets the plot's own origin, because the times it returns are compared with the
    // model's absolute ones.
    ASSERT_TRUE(ReadPlotCsv(in, plot->origin(), back, readError)) << readError;
    EXPECT_EQ(back, samples);
}

TEST_F(PlotExportTest, AFailedExportSaysWhyAndKeepsTheOldFile) {
    StartWithPlot();
    Tick();
    QTemporaryDir dir(QString::fromStdString(testsupport::TestFile("export")));
    ASSERT_TRUE(dir.isValid());
    // None of these paths can be opened as a file, whatever the permissions of the account running
    // the test.
    const struct {
        const char* what;
        QString path;
        bool csv;
    } cases[] = {
        {"CSV into a folder that is not there", dir.filePath("missing/readings.csv"), true},
        {"PNG into a folder that is not there", dir.filePath("missing/plot.png"), false},
        {"CSV over a folder", dir.path(), true},
    };
    for (const auto& c : cases) {
        // Declared afresh for each case, so a message left by the previous one cannot satisfy the
        // checks.
        QString error;
        const bool written = c.csv ? plot->window()->ExportCsv(c.path, error)
                                   : plot->window()->ExportPng(c.path, error);
        EXPECT_FALSE(written) << c.what;
        EXPECT_TRUE(error.startsWith("Could not write " + c.path + ": ")) << error.toStdString();
        EXPECT_EQ(plot->window()->statusText(), error) << c.what;
    }
    // A refresh does not hide the error; the next export does.
    Tick();
    // Refresh otherwise rewrites the status line with the reading count, which would wipe out the
    // message.
    plot->window()->Refresh();
    EXPECT_TRUE(plot->window()->statusText().startsWith("Could not write"));
    QString error;
    ASSERT_TRUE(plot->window()->ExportCsv(dir.filePath("readings.csv"), error));
    EXPECT_FALSE(plot->window()->statusText().startsWith("Could not write"));
}

TEST_F(PlotExportTest, WritesAScreenshotOfAnSCurveMove) {
    StartWithPlot();
    Run(800ms);  // a little rest before the move
    Type(item::kAcc, "1");
    Type(item::kDec, "1");
    QTest::mouseClick(Item<QCheckBox>(item::kSCurve), Qt::LeftButton);
    ASSERT_TRUE(Item<QCheckBox>(item::kSCurve)->isChecked());
    // SetSpd takes the profile from the fields, so it has to follow the typing and the check box
    // and precede Inc.
    Click(item::kSetSpd);
    ASSERT_EQ(Text(item::kResult), "0");
    Click(item::kInc);  // Inc, 5000 pulses: 1 s up, 3.9 s at FH, 1 s down
    ASSERT_EQ(Text(item::kResult), "0");
    // The ramp down starts at 1 + 3.9 = 4.9 s and ends at 5.9 s, so 5.5 s falls inside it.
    Run(5500ms);  // halfway down
    // Fine readings end when the axis comes to rest, so this proves the move is still under way.
    ASSERT_TRUE(plot->fineActive());
    // The rest and the move so far take 0.8 + 5.5 = 6.3 s, which fits in the span.
    plot->window()->SetVisibleSpan(10s);

    const QString directory = ScreenshotDirectory();
    // ExportPng fails when the folder is missing; mkpath also succeeds if it already exists.
    ASSERT_TRUE(QDir().mkpath(directory));
    const QString path = directory + "/plot.png";
    QString error;
    ASSERT_TRUE(plot->window()->ExportPng(path, error)) << error.toStdString();
    const QImage picture(path);
    // Widget sizes are in logical pixels: 800 x 500 at a ratio of 2 needs a 1600 x 1000 image. An
    // unreadable file gives an empty size and fails too.
    EXPECT_EQ(picture.size(),
              plot->window()->picture()->size() * plot->window()->picture()->devicePixelRatioF());
    std::printf("screenshot: %s\n", qPrintable(path));
}

}  // namespace
}  // namespace vmx::paneltest
