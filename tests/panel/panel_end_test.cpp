// The stop after a cable bump: the panel's end and its Stop button on a bridge that went (and
// came back, or not), what the caption and standard error then say, and the last-resort stop's
// end run before the dialog's.

#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>
#include <QObject>
#include <QTest>
#include <chrono>
#include <vector>

#include "chip/register_map.h"
#include "panel/exit_stop.h"
#include "tests/panel/panel_fixture.h"

namespace vmx::paneltest {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNotConfirmed =
    "the stop may not have reached the chip: bridge gone: the axis may still be moving";

// The caption the window had when it went off the screen.
class CaptionAtHide final : public QObject {
  public:
    explicit CaptionAtHide(QWidget& window) { window.installEventFilter(this); }
    QString caption;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Hide) caption = static_cast<QWidget*>(watched)->windowTitle();
        return false;
    }
};

class PanelEndTest : public PanelTest {
  protected:
    // The axis running at the default profile, then the bridge pulled out; `noticed`: a
    // monitor tick has seen it gone, `back`: it is plugged in again (the session has not yet
    // looked for it).
    void JogThenUnplug(bool noticed, bool back) {
        Start();
        Click(item::kSetSpd);
        Click(item::kJog);
        ASSERT_EQ(Text(item::kResult), "0");
        board->Unplug();
        if (noticed) {
            Tick();
            ASSERT_TRUE(session->bridgeGone());
        }
        if (back) board->Replug();
        access->ClearLog();
    }
    uint32_t ChipCondition() {
        return (board->chip().ReadRegisterValue(reg::STATUS.number) >> 24) & 0xFu;
    }
};

TEST_F(PanelEndTest, TheEndStopsABridgeThatCameBackAndSaysSoWhenItDidNot) {
    const struct {
        const char* what;
        bool noticed;
        bool back;
        bool confirmed;
    } cases[] = {
        {"gone, noticed, back before the end", true, true, true},
        {"gone and back between two ticks: the write finds it gone", false, true, true},
        {"gone, noticed, still away", true, false, false},
        {"gone unnoticed, still away", false, false, false},
    };
    for (const auto& c : cases) {
        JogThenUnplug(c.noticed, c.back);
        CaptionAtHide atHide(*dialog);
        dialog->item(item::kFl)->setFocus();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        ASSERT_FALSE(dialog->isVisible()) << c.what;
        ASSERT_TRUE(dialog->endReport().has_value()) << c.what;
        const StopReport& report = *dialog->endReport();
        EXPECT_EQ(report.confirmed, c.confirmed) << c.what;
        EXPECT_EQ(report.broughtBack, c.back) << c.what;
        if (c.confirmed) {
            EXPECT_FALSE(atHide.caption.contains("stop"))
                << c.what << ": " << atHide.caption.toStdString();
            EXPECT_EQ(panelErrors.str(), "") << c.what;
            EXPECT_EQ(board->openCount(), 2) << c.what << ": brought up again for the stop";
            // The stop, then the one look at STATUS that confirms it.
            const auto& log = access->log();
            ASSERT_GE(log.size(), 2u) << c.what;
            EXPECT_TRUE(log[log.size() - 2].write) << c.what;
            EXPECT_EQ(log[log.size() - 2].value, CMD_STOP) << c.what;
            EXPECT_EQ(log.back().number, reg::STATUS.number) << c.what;
            EXPECT_EQ(ChipCondition(), 0u) << c.what << ": the axis still runs";
        } else {
            EXPECT_EQ(atHide.caption, QString("VMX7804 - ") + kNotConfirmed) << c.what;
            EXPECT_EQ(panelErrors.str(), std::string("vmx7804: ") + kNotConfirmed + "\n") << c.what;
            EXPECT_NE(ChipCondition(), 0u) << c.what << ": a model that ran on by itself";
        }
        dialog.reset();  // a second end says nothing more
        EXPECT_EQ(panelErrors.str().find(kNotConfirmed), panelErrors.str().rfind(kNotConfirmed))
            << c.what;
        TearDown();
    }
}

// The Stop button writes the command alone: after a bring-up when the bridge came back, and
// never a look at STATUS.
TEST_F(PanelEndTest, TheStopButtonWritesOneCommandOnABridgeThatCameBack) {
    const struct {
        const char* what;
        bool back;
        const char* result;
    } cases[] = {
        {"back", true, "0"},
        {"still away", false, "fffffffe"},
    };
    for (const auto& c : cases) {
        JogThenUnplug(true, c.back);
        Click(item::kStop);
        EXPECT_EQ(Text(item::kResult), c.result) << c.what;
        const auto& log = access->log();
        ASSERT_EQ(log.size(), 1u) << c.what << ": the command and nothing else";
        EXPECT_TRUE(log[0].write) << c.what;
        EXPECT_EQ(log[0].number, reg::COMMAND.number) << c.what;
        EXPECT_EQ(log[0].value, CMD_STOP) << c.what;
        EXPECT_EQ(board->openCount(), c.back ? 2 : 1) << c.what;
        EXPECT_EQ(ChipCondition() == 0u, c.back) << c.what;
        TearDown();
    }
}

TEST_F(PanelEndTest, ExitStopArmsOneAtATimeAndItsEndRunsOnce) {
    Start();
    Click(item::kSetSpd);
    Click(item::kJog);
    ExitStop exitStop(*session, panelErrors);
    EXPECT_TRUE(exitStop.armed());
    access->ClearLog();
    exitStop.RunOnce();
    EXPECT_TRUE(session->ended());
    EXPECT_EQ(access->Commands(), std::vector<uint32_t>{CMD_STOP});
    EXPECT_EQ(panelErrors.str(), "") << "a confirmed stop says nothing";
    exitStop.RunOnce();
    dialog.reset();  // the dialog's own end after it: the same report, nothing written
    EXPECT_EQ(access->Commands(), std::vector<uint32_t>{CMD_STOP});
    exitStop.Disarm();
    EXPECT_FALSE(exitStop.armed());
}

}  // namespace
}  // namespace vmx::paneltest
