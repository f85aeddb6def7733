// The sequence test: the fixed out-and-back move, its failure exit and its bound, and what
// becomes of what the operator does while it runs.

#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QWheelEvent>
#include <QWindow>
#include <algorithm>
#include <vector>

#include "chip/register_map.h"
#include "chip/sequence.h"
#include "panel/dialog_template.h"
#include "panel/panel_combo_box.h"
#include "tests/panel/panel_fixture.h"

namespace vmx::paneltest {
namespace {

using namespace std::chrono_literals;

// Strips a log down to the written values, kept in order and with repeats, so one comparison with
// {1600, 1600} checks the count of writes as well as their values. A failed write stays in the log
// too; its result is lost here, and a test that needs it reads the LoggedAccess itself.
std::vector<uint32_t> Values(const std::vector<LoggedAccess>& accesses) {
    std::vector<uint32_t> values;
    for (const LoggedAccess& a : accesses) values.push_back(a.value);
    return values;
}

// Drives the button by keyboard, then judges the run by the access log, the chip's counter and the
// clock. The counter ending where it began is what shows that the second move undid the first,
// since both legs write the same preset amount and the same start command.
TEST_F(PanelTest, SequenceRunsOutAndBackAndLeavesResultAlone) {
    Start();
    // The operator's fields and selections play no part.
    Type(item::kFl, "letters");
    // A valid amount other than 1600: had the run read the field, 7 would turn up among the
    // presets.
    Type(item::kAmount, "7");
    Type(item::kStartMode, "nothing selected");
    QTest::mouseClick(Item<QCheckBox>(item::kSCurve), Qt::LeftButton);
    const uint32_t counterBefore = board->chip().ReadRegisterValue(reg::COUNTER.number);
    const auto startedAt = clock.Now();

    auto* button = Item<QPushButton>(item::kSequence);
    // Space goes to the focused button. Qt takes the focus from a widget that is disabled, as the
    // button is during the run, so the focus check at the end holds only if the focus is given
    // back.
    button->setFocus();
    QTest::keyClick(button, Qt::Key_Space);

    EXPECT_EQ(Text(item::kResult), "Static") << "a successful test writes nothing";
    EXPECT_EQ(Values(access->Of(reg::PRESET_AMOUNT, true)), (std::vector<uint32_t>{1600, 1600}));
    EXPECT_EQ(access->Commands(), (std::vector<uint32_t>{CMD_START_UD, CMD_START_UD}));
    EXPECT_EQ(board->chip().ReadRegisterValue(reg::COUNTER.number), counterBefore);
    EXPECT_GT(clock.Now() - startedAt, 4s) << "both moves were waited for";
    EXPECT_EQ(driver->state().manualRampDown, 0);
    EXPECT_TRUE(button->isEnabled());
    EXPECT_TRUE(button->hasFocus()) << "the keyboard still acts on the button";
}

// Posted to the native window, so the keys take the same route as real ones, through the window to
// whichever widget has the focus. They wait until events are processed, and the event queue owns
// and deletes them, hence the new.
void QueueKey(QWidget* window, Qt::Key key) {
    QCoreApplication::postEvent(window->windowHandle(),
                                new QKeyEvent(QEvent::KeyPress, key, Qt::NoModifier));
    QCoreApplication::postEvent(window->windowHandle(),
                                new QKeyEvent(QEvent::KeyRelease, key, Qt::NoModifier));
}

// The wheel turned over a control. Posted to the control: Qt hands a wheel event that is not
// the window system's own on to no parent, so it would end at a combo box's line edit.
void QueueWheel(QWidget* control) {
    // An angle delta of -120 is one notch towards the user, enough to move an ordinary combo box
    // from index 0 to 1.
    const QPointF at = control->rect().center();
    QCoreApplication::postEvent(
        control, new QWheelEvent(at, control->mapToGlobal(at), QPoint(), QPoint(0, -120),
                                 Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false));
}

// A click posted to the control itself rather than to its window.
void QueueClickOnControl(QWidget* control) {
    // The press carries LeftButton in its button state and the release carries NoButton, because
    // Qt's state describes the buttons held after the event. Posting keeps the two in order.
    const QPointF at = control->rect().center();
    const QPointF global = control->mapToGlobal(at);
    QCoreApplication::postEvent(
        control, new QMouseEvent(QEvent::MouseButtonPress, at, global, Qt::LeftButton,
                                 Qt::LeftButton, Qt::NoModifier));
    QCoreApplication::postEvent(
        control, new QMouseEvent(QEvent::MouseButtonRelease, at, global, Qt::LeftButton,
                                 Qt::NoButton, Qt::NoModifier));
}

// The access hook makes the input from inside the run, at a point where the operator could really
// act. The cases differ in route: queued at the window, queued at the control itself, or delivered
// at once while the run is still on the stack. None may leave a trace in the log, the fields or
// the dialog, and the same button must work again afterwards.
TEST_F(PanelTest, SequenceDropsInputMadeWhileItRuns) {
    // What an operator who gives up waiting does on the first poll of the run.
    const struct {
        const char* what;
        // The dialog is passed in because the table is built before Start has run; lambdas without
        // captures convert to this plain pointer.
        void (*input)(PanelDialog& dialog);
    } cases[] = {
        {"a second click on Sequnce",
         [](PanelDialog& d) { QueueClick(&d, d.item(item::kSequence)); }},
        {"a click on Inc", [](PanelDialog& d) { QueueClick(&d, d.item(item::kInc)); }},
        {"a click on Stop", [](PanelDialog& d) { QueueClick(&d, d.item(item::kStop)); }},
        {"a click posted to Jog itself",
         [](PanelDialog& d) { QueueClickOnControl(d.item(item::kJog)); }},
        {"the wheel over Direction", [](PanelDialog& d) { QueueWheel(d.item(item::kDirection)); }},
        {"Escape", [](PanelDialog& d) { QueueKey(&d, Qt::Key_Escape); }},
        {"a click on Stop delivered in the middle of the run, as if something ran the event loop",
         [](PanelDialog& d) { QTest::mouseClick(d.item(item::kStop), Qt::LeftButton); }},
    };
    for (const auto& c : cases) {
        Start({}, 1ms);  // a slower bridge: fewer polls, the same run
        auto* button = Item<QPushButton>(item::kSequence);
        bool madeInput = false;
        bool tickedDuringRun = false;
        // The disabled button marks the run, so accesses outside it are ignored. A counter read
        // inside it gives away a monitor tick, and the first status read is taken as the first
        // poll.
        access->OnAccess([&](const LoggedAccess& a) {
            if (button->isEnabled()) return;  // not the run
            if (!a.write && a.number == reg::COUNTER.number) tickedDuringRun = true;
            if (madeInput || a.write || a.number != reg::STATUS.number) return;
            // Set before the input is made: input delivered at once could cause accesses that
            // re-enter this hook, and would then be made again.
            madeInput = true;
            c.input(*dialog);
        });
        Click(item::kSequence);
        // The hook refers to locals of this pass, so it is removed before they go out of scope and
        // before the later click on Stop.
        access->OnAccess(nullptr);
        ASSERT_TRUE(madeInput) << c.what;
        QCoreApplication::processEvents();  // whatever is still queued acts now, if anything

        EXPECT_FALSE(tickedDuringRun) << c.what << ": the monitor ticked during the run";
        EXPECT_TRUE(dialog->isVisible()) << c.what << ": the panel ended";
        EXPECT_EQ(Values(access->Of(reg::PRESET_AMOUNT, true)), (std::vector<uint32_t>{1600, 1600}))
            << c.what << ": one run, no Inc";
        EXPECT_EQ(access->Commands(), (std::vector<uint32_t>{CMD_START_UD, CMD_START_UD}))
            << c.what << ": no Stop, no Jog";
        EXPECT_EQ(Item<PanelComboBox>(item::kDirection)->selectedIndex(), 0) << c.what;
        EXPECT_EQ(Text(item::kResult), "Static") << c.what;
        EXPECT_TRUE(button->isEnabled()) << c.what;

        // Input made after the run acts as usual.
        Click(item::kStop);
        EXPECT_EQ(access->Commands().back(), CMD_STOP) << c.what;
        EXPECT_EQ(Text(item::kResult), "0") << c.what;
        TearDown();
    }
}

// Compares three pictures of the button's area: on screen before the click, on screen at the first
// register access, and freshly painted in its disabled state. Changing the enabled flag alone
// would not pass; the new look must have reached the window before the run touches the chip.
TEST_F(PanelTest, SequenceShowsItsButtonDisabledBeforeItRuns) {
    Start({}, 1ms);
    auto* button = Item<QPushButton>(item::kSequence);
    const QRect onScreen(button->mapTo(dialog.get(), QPoint(0, 0)), button->size());
    // What the window shows on the screen there (the offscreen platform's backing store).
    const auto shown = [&] {
        return dialog->screen()
            ->grabWindow(dialog->winId(), onScreen.x(), onScreen.y(), onScreen.width(),
                         onScreen.height())
            .toImage();
    };
    // Paints at once, so that the first picture is up to date and a difference later comes from
    // the click.
    dialog->repaint();
    const QImage before = shown();
    QImage during;
    QImage disabledLook;
    access->OnAccess([&](const LoggedAccess&) {
        // A filled image serves as the latch: the first access takes the pictures and later ones
        // return here.
        if (!during.isNull()) return;
        during = shown();
        disabledLook = button->grab().toImage();  // how the disabled button paints
    });
    Click(item::kSequence);
    access->OnAccess(nullptr);
    ASSERT_FALSE(during.isNull());
    EXPECT_TRUE(during != before) << "the screen still showed the button as it was";
    // QImage equality also depends on the pixel format, and a screen grab and a widget grab may
    // differ in it, so both are converted to one format first.
    EXPECT_TRUE(during.convertToFormat(QImage::Format_RGB32) ==
                disabledLook.convertToFormat(QImage::Format_RGB32))
        << "the screen showed something else than the disabled button";
}

// A close request must be neither lost nor acted on early. Two 1600 presets and two starts ahead
// of the stop show that the run was completed first, and the hidden dialog shows that the request
// was kept.
TEST_F(PanelTest, SequenceCloseRequestDuringTheRunEndsThePanelAfterIt) {
    const struct {
        const char* what;
        bool atOnce;
    } cases[] = {
        {"queued until the run has ended", false},
        {"delivered in the middle of the run", true},
    };
    for (const auto& c : cases) {
        Start({}, 1ms);
        auto* button = Item<QPushButton>(item::kSequence);
        bool requested = false;
        access->OnAccess([&](const LoggedAccess& a) {
            if (requested || button->isEnabled() || a.number != reg::STATUS.number) return;
            requested = true;
            // The close box, as the window system reports it.
            if (c.atOnce) {
                // sendEvent delivers before it returns and leaves ownership here, so a local will
                // do; postEvent below takes ownership and needs a heap object.
                QCloseEvent close;
                QCoreApplication::sendEvent(dialog->windowHandle(), &close);
            } else {
                QCoreApplication::postEvent(dialog->windowHandle(), new QCloseEvent);
            }
        });
        Click(item::kSequence);
        access->OnAccess(nullptr);
        ASSERT_TRUE(requested) << c.what;
        EXPECT_FALSE(dialog->isVisible()) << c.what;
        EXPECT_EQ(dialog->result(), QDialog::Rejected) << c.what;
        EXPECT_EQ(Text(item::kResult), "Static") << c.what << ": the run ended early";
        EXPECT_EQ(Values(access->Of(reg::PRESET_AMOUNT, true)), (std::vector<uint32_t>{1600, 1600}))
            << c.what;
        // Both moves ran to their end, then the panel stopped the chip and closed the bridge.
        EXPECT_EQ(access->Commands(), (std::vector<uint32_t>{CMD_START_UD, CMD_START_UD, CMD_STOP}))
            << c.what;
        // The dialog is destroyed before the count is read, so a second close made by its
        // destruction would show as 2.
        dialog.reset();
        EXPECT_EQ(board->closeCount(), 1) << c.what;
        TearDown();
    }
}

// Three status reads succeed and the fourth fails during the first leg. One preset and one start,
// against two of each in a full run, show that the sequence ended there.
TEST_F(PanelTest, SequenceFailedPollShowsItsCodeAndStartsNoMoveBack) {
    Start();
    access->FailReadsAfter(reg::STATUS, 3);  // the fourth poll of the first wait fails
    Type(item::kAmount, "unused");
    Click(item::kSequence);
    EXPECT_EQ(Text(item::kResult), "ffffffff");
    EXPECT_EQ(Values(access->Of(reg::PRESET_AMOUNT, true)), std::vector<uint32_t>{1600});
    EXPECT_EQ(access->Commands(), std::vector<uint32_t>{CMD_START_UD}) << "no stop, no move back";
    EXPECT_TRUE(Item<QPushButton>(item::kSequence)->isEnabled());
}

// With a chip that keeps reporting motion, the wait can end only at its bound. The run must then
// write a stop, and the result field tells whether that write succeeded: the timeout text if it
// did, the write's failure code in hex if not.
TEST_F(PanelTest, SequenceWithAChipThatNeverStopsHitsTheBoundAndStops) {
    const struct {
        const char* what;
        bool stopFails;
        const char* result;
    } cases[] = {
        {"the stop reaches the chip", false, "Sequence timeout!"},
        {"the stop cannot be written: its code shows", true, "fffffffe"},
    };
    for (const auto& c : cases) {
        Start({}, 1ms);  // a slower bridge: fewer polls until the bound
        board->InjectFault({sim::Fault::ChipNeverStops});
        if (c.stopFails) access->FailWritesAfter(reg::COMMAND, 1);  // the start goes through
        const auto startedAt = clock.Now();
        Click(item::kSequence);
        // Taken straight after the click, so the span covers the run and nothing else.
        const auto waited = clock.Now() - startedAt;
        EXPECT_EQ(Text(item::kResult), c.result) << c.what;
        EXPECT_GE(waited, kSequenceWaitBound) << c.what;
        // The extra second leaves room for the accesses around the wait; a wait for the move back
        // would add up to another whole bound.
        EXPECT_LT(waited, kSequenceWaitBound + 1s) << c.what << ": only one wait";
        EXPECT_EQ(Values(access->Of(reg::PRESET_AMOUNT, true)), std::vector<uint32_t>{1600})
            << c.what;
        // Read through Of because its entries keep the result, which tells a stop that was tried
        // and failed from one that reached the chip.
        const auto commands = access->Of(reg::COMMAND, true);
        // Ends the test on a wrong count, before commands[1] could be read past the end.
        ASSERT_EQ(commands.size(), 2u) << c.what;
        EXPECT_EQ(commands[0].value, CMD_START_UD) << c.what;
        EXPECT_EQ(commands[1].value, CMD_STOP) << c.what;
        EXPECT_EQ(commands[1].result, c.stopFails ? ERR_WRITE : RESULT_OK) << c.what;
        EXPECT_TRUE(Item<QPushButton>(item::kSequence)->isEnabled()) << c.what;
        TearDown();
    }
}

}  // namespace
}  // namespace vmx::paneltest
