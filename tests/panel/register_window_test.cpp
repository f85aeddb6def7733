// The register window on a chip session over the simulated board: its table against the
// chip's registers mid-move, one exchange for each refresh (writes counted at the USB layer),
// edits that round-trip and bad ones that send nothing, the question before a write while
// the chip moves, the live pace and its pause during the sequence, the copy as text, the
// trace, a failed read kept to its row, and a screenshot mid-move.

#include "panel/register_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QPixmap>
#include <QScreen>
#include <QSettings>
#include <QStyle>
#include <QTableWidget>
#include <QTest>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "panel/profile_io.h"
#include "plot/plot_controller.h"
#include "plot/plot_window.h"
#include "session/chip_session.h"
#include "session/register_table.h"
#include "sim/simulated_board.h"
#include "tests/panel/panel_fixture.h"
#include "tests/session/counting_library.h"
#include "tests/support/case_name.h"
#include "tests/support/register_value_cases.h"
#include "tests/support/test_folder.h"
#include "usb/clock.h"

namespace vmx::paneltest {
namespace {

using namespace std::chrono_literals;

int RowOf(const Register& r) {
    for (std::size_t i = 0; i < kTableRegisters.size(); ++i) {
        if (kTableRegisters[i].number == r.number) return int(i);
    }
    ADD_FAILURE() << r.name;
    return 0;
}

class RegisterWindowTest : public ::testing::Test {
  protected:
    void Start(bool traced = false) {
        SessionOptions options;
        options.board = BoardKind::Simulated;
        options.trace = traced ? &trace : nullptr;
        session = std::make_unique<ChipSession>(
            options, clock, [this](BoardKind, usb::Clock&) -> std::unique_ptr<usb::DeviceLibrary> {
                auto library = std::make_unique<sessiontest::CountingLibrary>(board);
                counting = library.get();
                return library;
            });
        ASSERT_TRUE(session->BringUp()) << session->statusText();
        window = std::make_unique<RegisterWindow>(*session);
        window->SetConfirm([this](const QString& question) {
            questions.push_back(question);
            return answer;
        });
    }
    void TearDown() override {
        window.reset();
        session.reset();
    }
    uint64_t Writes() const { return counting->writes(); }
    uint32_t Chip(const Register& r) { return board.chip().ReadRegisterValue(r.number); }
    QString Cell(const Register& r, int column) const {
        return window->table()->item(RowOf(r), column)->text();
    }
    // An edit of a value cell as the table's editor commits it; the write follows on the
    // window's thread.
    void Edit(const Register& r, int column, const QString& text) {
        window->table()->item(RowOf(r), column)->setText(text);
        QCoreApplication::processEvents();  // the write runs queued, after the edit
    }
    void Move() {
        ASSERT_EQ(session->SetSpeed({100, 1000, 0.5, 0.5, 0}, CMD_START_UD, "SetSpd"), 0);
        ASSERT_EQ(session->MovePreset(CMD_START_UD, -5000, "Inc"), 0);
        clock.Advance(700ms);
    }

    usb::ManualClock clock;
    sim::SimulatedBoard board{clock, kAccessCost};
    std::ostringstream trace;  // outlives the session, whose end writes to it
    sessiontest::CountingLibrary* counting = nullptr;  // owned by the session
    std::unique_ptr<ChipSession> session;
    std::unique_ptr<RegisterWindow> window;
    std::vector<QString> questions;
    bool answer = false;
};

TEST_F(RegisterWindowTest, TableShowsTheChipMidMoveFromOneExchange) {
    Start();
    Move();
    board.chip().FreezeMotion(true);  // the chip's values and the table's from one moment
    const uint64_t before = Writes();
    ASSERT_TRUE(window->Refresh());
    EXPECT_EQ(Writes() - before, 1u) << "one batched read per refresh";
    for (const Register& r : kTableRegisters) {
        SCOPED_TRACE(r.name);
        const RegisterRow chip{r, RESULT_OK, Chip(r)};
        EXPECT_EQ(Cell(r, RegisterWindow::kName),
                  QString::fromLatin1(r.name.data(), r.name.size()));
        EXPECT_EQ(Cell(r, RegisterWindow::kHex).toStdString(), RegisterHexText(chip));
        EXPECT_EQ(Cell(r, RegisterWindow::kDecimal).toStdString(), RegisterDecimalText(chip));
        EXPECT_EQ(Cell(r, RegisterWindow::kFields).toStdString(),
                  RegisterFieldsText(window->rows()[RowOf(r)], window->rows()));
        const bool editable = (window->table()->item(RowOf(r), RegisterWindow::kHex)->flags() &
                               Qt::ItemIsEditable) != 0;
        EXPECT_EQ(editable, r.mode == RegisterMode::ReadWrite);
    }
    EXPECT_EQ(Cell(reg::COUNTER, RegisterWindow::kDecimal).front(), QLatin1Char('-'));
    EXPECT_TRUE(Cell(reg::STATUS, RegisterWindow::kFields).startsWith("condition=9 "));
    EXPECT_EQ(Cell(reg::FH_SPEED, RegisterWindow::kFields), "hz=1000");

    // The copy is the command-line tool's text, line for line.
    window->CopyToClipboard();
    std::string expected;
    for (const std::string& line : FormatRegisterLines(window->rows())) expected += line + '\n';
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), expected);
}

TEST_F(RegisterWindowTest, AnEditRoundTripsAndABadOneSendsNothing) {
    Start();
    ASSERT_TRUE(window->Refresh());
    uint64_t before = Writes();
    Edit(reg::RAMPDOWN_POINT, RegisterWindow::kDecimal, "4660");
    EXPECT_EQ(Chip(reg::RAMPDOWN_POINT), 4660u);
    EXPECT_EQ(Writes() - before, 3u) << "STATUS, the write, the read back";
    EXPECT_EQ(Cell(reg::RAMPDOWN_POINT, RegisterWindow::kHex), "0x001234");
    EXPECT_EQ(Cell(reg::RAMPDOWN_POINT, RegisterWindow::kWrite), "write 0 RESULT_OK");
    EXPECT_TRUE(questions.empty()) << "the chip is at rest";

    // The hex column reads its digits as hexadecimal; the fields follow the write.
    Edit(reg::OP_MODE, RegisterWindow::kHex, "4b5");
    EXPECT_EQ(Chip(reg::OP_MODE), 0x4B5u);
    EXPECT_TRUE(Cell(reg::OP_MODE, RegisterWindow::kFields).startsWith("mode=0x15 "));
    Edit(reg::COUNTER, RegisterWindow::kDecimal, "-7");
    EXPECT_EQ(Cell(reg::COUNTER, RegisterWindow::kDecimal), "-7");
}

// The window says where a value is written: the Hex and Decimal headers, and every cell that
// takes an edit (a read/write register's value), and no other cell.
TEST_F(RegisterWindowTest, TheCellsThatTakeAnEditSaySo) {
    Start();
    QTableWidget* table = window->table();
    for (int column : {RegisterWindow::kHex, RegisterWindow::kDecimal}) {
        EXPECT_TRUE(table->horizontalHeaderItem(column)->toolTip().contains("to write it"));
    }
    for (int row = 0; row < table->rowCount(); ++row) {
        for (int column = 0; column < table->columnCount(); ++column) {
            const QTableWidgetItem* item = table->item(row, column);
            const bool editable = (item->flags() & Qt::ItemIsEditable) != 0;
            EXPECT_EQ(item->toolTip().contains("to write it"), editable)
                << table->item(row, RegisterWindow::kName)->text().toStdString() << ", column "
                << column;
        }
    }
    EXPECT_TRUE(table->item(RowOf(reg::FL_SPEED), RegisterWindow::kHex)->flags() &
                Qt::ItemIsEditable);
    EXPECT_FALSE(table->item(RowOf(reg::STATUS), RegisterWindow::kHex)->flags() &
                 Qt::ItemIsEditable);
}

// The one table of register value texts, typed in the Decimal cell or, for its hex rows, in
// the Hex cell: the table's word is written, or its refusal shows and nothing is sent.
class RegisterWindowValueTest
    : public RegisterWindowTest,
      public ::testing::WithParamInterface<testsupport::RegisterValueCase> {};

TEST_P(RegisterWindowValueTest, WritesTheTablesWordOrRefusesAndSendsNothing) {
    const testsupport::RegisterValueCase& c = GetParam();
    Start();
    ASSERT_TRUE(window->Refresh());
    const int column = c.hexCell ? RegisterWindow::kHex : RegisterWindow::kDecimal;
    const uint32_t held = Chip(c.reg);
    const QString shown = Cell(c.reg, column);
    const uint64_t before = Writes();
    Edit(c.reg, column, QString::fromStdString(c.text));
    if (c.word) {
        EXPECT_EQ(Chip(c.reg), *c.word);
        EXPECT_EQ(Cell(c.reg, RegisterWindow::kWrite), "write 0 RESULT_OK");
        return;
    }
    EXPECT_EQ(Writes(), before) << "nothing sent, not even the look at STATUS";
    EXPECT_EQ(Chip(c.reg), held);
    EXPECT_EQ(Cell(c.reg, RegisterWindow::kWrite).toStdString(), c.error);
    EXPECT_EQ(Cell(c.reg, column), shown) << "the cell shows the register again";
}

INSTANTIATE_TEST_SUITE_P(Values, RegisterWindowValueTest,
                         ::testing::ValuesIn(testsupport::RegisterValueCases()),
                         testsupport::NameFromWhat{});

TEST_F(RegisterWindowTest, AWriteWhileTheChipMovesAsksFirst) {
    Start();
    Move();
    ASSERT_TRUE(window->Refresh());
    const uint32_t held = Chip(reg::FH_SPEED);
    answer = false;
    uint64_t before = Writes();
    Edit(reg::FH_SPEED, RegisterWindow::kDecimal, "100");
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_TRUE(questions[0].contains("condition 9, FH1 Const")) << questions[0].toStdString();
    EXPECT_EQ(Chip(reg::FH_SPEED), held) << "not written when the answer is no";
    EXPECT_EQ(Writes() - before, 1u) << "only the look at STATUS";
    EXPECT_EQ(Cell(reg::FH_SPEED, RegisterWindow::kWrite), "not written");

    answer = true;
    Edit(reg::FH_SPEED, RegisterWindow::kDecimal, "100");
    EXPECT_EQ(questions.size(), 2u);
    EXPECT_EQ(Chip(reg::FH_SPEED), 100u);
    EXPECT_EQ(Cell(reg::FH_SPEED, RegisterWindow::kWrite), "write 0 RESULT_OK");
}

TEST_F(RegisterWindowTest, EveryAccessIsInTheTrace) {
    Start(true);
    const std::size_t start = trace.str().size();
    ASSERT_TRUE(window->Refresh());
    Edit(reg::PRESET_AMOUNT, RegisterWindow::kDecimal, "77");
    std::istringstream lines(trace.str().substr(start));
    std::vector<std::string> seen;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        seen.push_back(line.substr(line.find(' ') + 1));  // without the time
    }
    ASSERT_EQ(seen.size(), kTableRegisterCount + 3);
    for (std::size_t i = 0; i < kTableRegisterCount; ++i) {
        EXPECT_EQ(seen[i].rfind("read " + std::string(kTableRegisters[i].name) + "/", 0), 0u)
            << seen[i];
    }
    EXPECT_EQ(seen[kTableRegisterCount].rfind("read STATUS/4 ", 0), 0u);
    EXPECT_EQ(seen[kTableRegisterCount + 1], "write PRESET_AMOUNT/4 0x0000004d 0 RESULT_OK");
    EXPECT_EQ(seen[kTableRegisterCount + 2], "read PRESET_AMOUNT/4 0x0000004d 0 RESULT_OK");
}

TEST_F(RegisterWindowTest, LiveKeepsItsPaceAndPausesDuringTheSequence) {
    Start();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    window->SetLivePeriodMs(10);
    EXPECT_EQ(window->livePeriodMs(), RegisterWindow::kFastestLivePeriodMs) << "never faster";
    EXPECT_EQ(RegisterWindow::kDefaultLivePeriodMs, 1000);

    const int first = window->refreshCount();
    window->SetLive(true);
    // From one live refresh to the second after it: two ticks of the pace (Qt may fire a coarse
    // timer up to 5 % early), less up to one pace by which a loaded machine may have noticed
    // the first one late. Refreshes back to back would take a few milliseconds.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->refreshCount() >= first + 1; }, 5000));
    const int counted = window->refreshCount();
    QElapsedTimer elapsed;
    elapsed.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->refreshCount() >= counted + 2; }, 5000));
    EXPECT_GE(elapsed.elapsed(), 2 * 95 - 100) << "never faster than the pace";

    // During the sequence the ticks go by without a read, and the reads come back after it.
    int duringRun = -1;
    const SequenceOutcome outcome = session->RunSequence(0ns, [&] {
        if (duringRun < 0) {
            duringRun = window->refreshCount();
            EXPECT_TRUE(QTest::qWaitFor([&] { return window->pausedTicks() >= 2; }, 5000));
            EXPECT_EQ(window->refreshCount(), duringRun) << "no read during the run";
        }
        clock.Advance(10ms);
        return true;
    });
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(window->statusLine()->text(), "Paused during the sequence");
    const int after = window->refreshCount();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->refreshCount() > after; }, 5000));
}

// Every cell's text whole at the default column widths and row heights (the fields wrapped
// within their cell): the chip mid-move with every input on, COUNTER at its most negative, a
// refusal in the write column (whole in its tooltip).
TEST_F(RegisterWindowTest, DefaultColumnsShowEveryCellInFull) {
    Start();
    Move();
    board.chip().SetLimitInputs(true, true, true, true);
    board.chip().SetPortInputs(0xF);
    ASSERT_TRUE(window->Refresh());
    Edit(reg::COUNTER, RegisterWindow::kDecimal, "-2147483648");
    Edit(reg::OP_MODE, RegisterWindow::kHex, "ffffffff");  // refused
    QTableWidget* table = window->table();
    const QFontMetrics metrics(table->font());
    // The item delegate keeps this margin on either side of a cell's text.
    const int margin =
        table->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, table) + 1;
    for (int row = 0; row < table->rowCount(); ++row) {
        for (int column = 0; column < table->columnCount(); ++column) {
            const QString text = table->item(row, column)->text();
            if (column == RegisterWindow::kWrite && text.size() > 24) {
                EXPECT_EQ(table->item(row, column)->toolTip(), text);
                continue;
            }
            const int width = table->columnWidth(column) - 2 * margin;
            const QRect needed =
                metrics.boundingRect(QRect(0, 0, width, 10000), Qt::TextWordWrap, text);
            EXPECT_LE(needed.width(), width) << "row " << row << ", column " << column;
            EXPECT_LE(needed.height(), table->rowHeight(row))
                << "row " << row << ", column " << column << ": " << text.toStdString();
            if (column != RegisterWindow::kFields) {
                EXPECT_LE(metrics.horizontalAdvance(text), width) << text.toStdString();
            }
        }
    }
    EXPECT_EQ(Cell(reg::COUNTER, RegisterWindow::kDecimal), "-2147483648");
    // At its default size the window shows every column and row, within the screen's width.
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    EXPECT_EQ(window->size(), window->defaultSize());
    EXPECT_GE(table->viewport()->width(), table->horizontalHeader()->length());
    EXPECT_GE(table->viewport()->height(), table->verticalHeader()->length());
    EXPECT_LE(window->defaultSize().width(), 1280);
}

TEST_F(RegisterWindowTest, WritesAScreenshotMidMove) {
    Start();
    Move();
    board.chip().SetLimitInputs(false, false, true, false);
    board.chip().SetPortInputs(0x5);
    window->setWindowTitle("VMX7804 (simulated board) \u2013 Registers");
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    ASSERT_TRUE(window->Refresh());  // at the default size and column widths

    const QString directory = ScreenshotDirectory();
    ASSERT_TRUE(QDir().mkpath(directory));
    const QString path = directory + "/registers.png";
    const QPixmap shot = window->grab();
    ASSERT_FALSE(shot.isNull());
    // Whole or not at all: another run of the suite may write the same screenshot at once.
    ASSERT_TRUE(testsupport::WriteWhole(path.toStdString(), [&shot](const std::string& part) {
        return shot.save(QString::fromStdString(part), "PNG");
    })) << path.toStdString();
    std::printf("screenshot: %s\n", qPrintable(path));
}

// On a 1280x1024 screen the window opens beside the dialog and the plot, over neither: there
// the plot goes below the dialog and the window below both, as wide as every column needs, its
// rows scrolling in the height left. Disabled in the suite's own screen: ctest runs it by name
// on one of that size.
TEST_F(PanelTest, DISABLED_RegisterWindowGoesBesideTheDialogAndThePlot) {
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    if (screen.width() < 1280 || screen.height() < 1024) {
        GTEST_SKIP() << "needs a 1280x1024 screen; ctest runs it on one";
    }
    FreshSettings settings;
    Start();
    PlotController plot(*dialog, *session);
    plot.ShowWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(plot.window()));
    RegisterWindowController registers(*dialog, *session);
    registers.ShowWindow();
    RegisterWindow* window = registers.window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    EXPECT_EQ(window->width(), window->defaultSize().width());
    EXPECT_GE(window->table()->viewport()->width(), window->table()->horizontalHeader()->length());
    const QRect frame = window->frameGeometry();
    EXPECT_FALSE(frame.intersects(dialog->frameGeometry())) << "over the dialog";
    EXPECT_FALSE(frame.intersects(plot.window()->frameGeometry())) << "over the plot";
    EXPECT_TRUE(screen.contains(frame));
}

// Where the operator left the window and how wide its columns were comes back the next time
// it opens; a kept layout that does not read is passed over for the default one.
TEST_F(PanelTest, RegisterWindowComesBackWhereItWasLeft) {
    FreshSettings settings;
    Start();
    QRect left;
    std::vector<int> widths;
    {
        RegisterWindowController registers(*dialog, *session);
        registers.ShowWindow();
        RegisterWindow* window = registers.window();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        window->move(0, 300);
        window->resize(window->minimumSizeHint());
        window->table()->setColumnWidth(RegisterWindow::kFields, 77);
        left = window->geometry();
        for (int c = 0; c < RegisterWindow::kColumnCount; ++c) {
            widths.push_back(window->table()->columnWidth(c));
        }
        window->close();  // kept as it hides
        delete window;
    }
    {
        RegisterWindowController registers(*dialog, *session);
        registers.ShowWindow();
        RegisterWindow* window = registers.window();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        EXPECT_EQ(window->geometry(), left);
        for (int c = 0; c < RegisterWindow::kColumnCount; ++c) {
            EXPECT_EQ(window->table()->columnWidth(c), widths[std::size_t(c)]) << "column " << c;
        }
        window->close();
        delete window;
    }
    QSettings kept(QString::fromLatin1(kSettingsName), QString::fromLatin1(kSettingsName));
    kept.setValue("registers/columns", "40,x,40");
    kept.sync();
    RegisterWindowController registers(*dialog, *session);
    registers.ShowWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(registers.window()));
    EXPECT_NE(registers.window()->table()->columnWidth(RegisterWindow::kFields), 77)
        << "the kept widths";
}

// Beside the panel, through the panel's session: a read that fails shows in its row only.
TEST_F(PanelTest, RegisterWindowShowsAFailedReadInItsRowOnly) {
    Start();
    RegisterWindow window(*session, dialog.get());
    access->FailReads(reg::OP_MODE);
    ASSERT_TRUE(window.Refresh());
    for (const Register& r : kTableRegisters) {
        SCOPED_TRACE(r.name);
        const bool failing = r.number == reg::OP_MODE.number;
        EXPECT_EQ(window.table()->item(RowOf(r), RegisterWindow::kHex)->text() == "-", failing);
        EXPECT_EQ(window.table()->item(RowOf(r), RegisterWindow::kFields)->text() ==
                      "read failed: ffffffff ERR_READ",
                  failing);
    }
    EXPECT_EQ(window.statusLine()->text(), "Read 13 registers, 1 failed");
}

}  // namespace
}  // namespace vmx::paneltest
