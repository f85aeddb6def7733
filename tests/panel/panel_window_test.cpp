// The window: template 102 as built, start-up with and without the bridge, the ends of the
// dialog, dialog units, the icon.

#include <QAbstractEventDispatcher>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QWindow>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/bridge_link.h"
#include "chip/register_map.h"
#include "panel/app_icon.h"
#include "panel/dialog_template.h"
#include "panel/dialog_units.h"
#include "panel/panel_combo_box.h"
#include "tests/panel/panel_fixture.h"

namespace vmx::paneltest {
namespace {

using namespace std::chrono_literals;

// --- dialog units and icon arithmetic --------------------------------------------------------

TEST(DialogUnits, MulDivRoundsHalvesAwayFromZero) {
    // Each row gives MulDiv(number, numerator, denominator) and its result. A half moves away from
    // zero on both sides: 205 * 6 / 4 = 307.5 gives 308, and -5 * 3 / 2 = -7.5 gives -8. -1 is
    // also the failure result, for a zero denominator and for a quotient beyond int, so a caller
    // cannot tell it from a true -1.
    struct Case {
        int number, numerator, denominator, expected;
    };
    const Case cases[] = {
        {205, 6, 4, 308},  // 307.5
        {3, 13, 8, 5},     // 4.875
        {12, 13, 8, 20},   // 19.5
        {11, 13, 8, 18},   // 17.875
        {-5, 3, 2, -8},    // -7.5
        {5, -3, 2, -8},
        {7, 1, 0, -1},                                     // no denominator
        {0x7FFFFFFF, 4, 1, -1},                            // does not fit
        {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF},  // intermediate needs 64 bits
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MulDiv(c.number, c.numerator, c.denominator), c.expected)
            << c.number << " * " << c.numerator << " / " << c.denominator;
    }
}

TEST(DialogUnits, PositionAndSizeConvertSeparately) {
    // Width and height are scaled from their own unit counts, not taken as the difference of two
    // converted edges. With 6 x 13 units, width 91 gives 136.5, so 137; the converted edges, 444
    // for the right one and 308 for the left, would leave 136. Height 12 gives 19.5, so 20, where
    // the edges 24 and 5 would leave 19.
    const BaseUnits units{6, 13};  // the template font's units on the original platform
    EXPECT_EQ(DialogUnitsToPixels(205, 3, 91, 12, units), QRect(308, 5, 137, 20));
    EXPECT_EQ(DialogUnitsToPixels(0, 0, 302, 203, units), QRect(0, 0, 453, 330));
}

TEST(MinimizedIcon, IsCentredWithTruncationTowardZero) {
    // The expected values fit (box - icon + 1) / 2 in integer division: (36 - 32 + 1) / 2 = 2.5
    // gives 2, and (20 - 32 + 1) / 2 = -5.5 gives -5. The second call has an icon larger than its
    // box; rounding down instead of toward zero would move it a pixel further out.
    EXPECT_EQ(MinimizedIconOrigin(36, 36, 32, 32), QPoint(2, 2));
    EXPECT_EQ(MinimizedIconOrigin(20, 20, 32, 32), QPoint(-5, -5));  // not -6
}

TEST(AppIcon, HasBothSizesInSixteenColours) {
    for (int size : {32, 16}) {
        const QImage image = DrawAppIcon(size);
        EXPECT_EQ(image.size(), QSize(size, size));
        // The set keeps one entry per distinct pixel value, so its size is the number of colours
        // in use. QRgb carries alpha as well, so two pixels that differ just in transparency count
        // as two colours toward the limit of 16.
        std::set<QRgb> colours;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) colours.insert(image.pixel(x, y));
        }
        EXPECT_LE(colours.size(), 16u) << size;
        EXPECT_GE(colours.size(), 3u) << size << ": a picture, not a blank square";
    }
}

// --- the template as built ---------------------------------------------------------------

enum class Kind { Value, Label, Check, Edit, Combo, Button };

// One control of the template. Position and size are in dialog units and are turned into pixels
// with the dialog's own base units when compared. An id of -1 marks a label that the dialog does
// not give out by id. The text of edit boxes and combo boxes is left empty because it is not
// compared here.
struct Expected {
    int id;
    Kind kind;
    const char* text;
    int x, y, w, h;
};

// Template 102, written out independently of the panel's own table.
// Raw item ids here and in the test below on purpose: they pin the template's own numbers.
const Expected kTemplate[] = {
    {1000, Kind::Value, "Static", 205, 3, 91, 12},
    {1001, Kind::Value, "Static", 47, 52, 63, 12},
    {-1, Kind::Label, "FL", 10, 89, 14, 10},
    {-1, Kind::Label, "FH", 10, 101, 14, 10},
    {-1, Kind::Label, "Acc", 10, 113, 14, 10},
    {-1, Kind::Label, "Dec", 10, 125, 14, 10},
    {-1, Kind::Label, "Amount", 109, 91, 26, 10},
    {1002, Kind::Check, "S", 11, 139, 23, 12},
    {-1, Kind::Label, "StartMode", 3, 159, 34, 10},
    {-1, Kind::Label, "StopMode", 210, 89, 34, 10},
    {-1, Kind::Label, "Counter", 5, 22, 34, 10},
    {-1, Kind::Label, "Condition", 6, 6, 34, 10},
    {-1, Kind::Label, "Speed", 6, 38, 34, 10},
    {1003, Kind::Edit, "", 48, 87, 32, 11},
    {1004, Kind::Edit, "", 48, 100, 32, 11},
    {1005, Kind::Edit, "", 48, 111, 32, 11},
    {1006, Kind::Edit, "", 48, 124, 32, 11},
    {1007, Kind::Edit, "", 147, 89, 38, 11},
    {1009, Kind::Combo, "", 42, 156, 42, 53},
    {1010, Kind::Combo, "", 248, 87, 42, 60},
    {1011, Kind::Value, "Static", 47, 21, 62, 11},
    {1012, Kind::Value, "Static", 47, 5, 66, 11},  // widened: its failure text fits
    {1013, Kind::Value, "Static", 47, 38, 62, 11},
    {1014, Kind::Button, "SetSpd", 35, 175, 47, 22},
    {1015, Kind::Button, "Inc", 138, 105, 47, 22},
    {1016, Kind::Button, "Jog", 138, 175, 47, 22},
    {-1, Kind::Label, "Direction", 109, 158, 34, 10},
    {1017, Kind::Combo, "", 143, 156, 42, 56},
    {1018, Kind::Button, "Stop", 243, 105, 47, 22},
    {-1, Kind::Label, "Result", 151, 20, 21, 10},
    {1020, Kind::Value, "Static", 205, 18, 92, 12},
    {-1, Kind::Label, "Port status", 152, 4, 46, 10},
    {1021, Kind::Check, "PEL", 154, 39, 30, 12},
    {1022, Kind::Check, "MEL", 154, 55, 30, 12},
    {1023, Kind::Check, "ORG", 196, 39, 30, 12},
    {1024, Kind::Check, "STP", 195, 55, 30, 12},
    {1025, Kind::Check, "P0", 233, 39, 30, 12},
    {1026, Kind::Check, "P1", 233, 55, 30, 12},
    {1027, Kind::Check, "P2", 267, 39, 30, 12},
    {1028, Kind::Check, "P3", 268, 55, 30, 12},
    {-1, Kind::Label, "RSTS", 6, 53, 34, 10},
    {1029, Kind::Button, "Sequnce", 241, 172, 50, 24},
};

// The item id under which the dialog finds the control; -1 for a label.
int IdOf(const PanelDialog& dialog, const QWidget* widget) {
    // A reverse lookup by trying each id in turn, since a widget does not carry its template
    // number here. The widget passed in must not be null: an id without a control could then pass
    // for a match. A label falls through to kNone, which the template test compares with the
    // table's -1.
    for (int id = item::kFirst; id <= item::kLast; ++id) {
        if (dialog.item(id) == widget) return id;
    }
    return item::kNone;
}

// Checks the kind and its settings; returns the control's own text.
QString CheckKind(QWidget* widget, Kind kind, const std::string& where) {
    // A widget of the wrong class is reported with ADD_FAILURE and an early return, because
    // GoogleTest's ASSERT_ macros need a function returning void. The caller then goes on with an
    // empty text and still checks the geometry of that control and all the controls after it.
    switch (kind) {
        case Kind::Value:
        case Kind::Label: {
            auto* label = qobject_cast<QLabel*>(widget);
            if (label == nullptr) {
                ADD_FAILURE() << where << ": not a static text";
                return {};
            }
            // Value fields and labels are both QLabel, so side and frame tell them apart: values
            // are right-aligned and sunken, labels are left-aligned and not sunken.
            const Qt::Alignment side = kind == Kind::Value ? Qt::AlignRight : Qt::AlignLeft;
            EXPECT_TRUE(label->alignment() & side) << where;
            EXPECT_EQ(label->frameShadow() == QFrame::Sunken, kind == Kind::Value) << where;
            // QLabel's default format guesses from the content whether a text is rich text. Plain
            // text makes the field show its characters as they are.
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << where;
            return label->text();
        }
        case Kind::Check: {
            auto* box = qobject_cast<QCheckBox*>(widget);
            if (box == nullptr) {
                ADD_FAILURE() << where << ": not a check box";
                return {};
            }
            EXPECT_FALSE(box->isTristate()) << where;
            EXPECT_TRUE(box->focusPolicy() & Qt::TabFocus) << where;
            return box->text();
        }
        case Kind::Edit: {
            auto* edit = qobject_cast<QLineEdit*>(widget);
            if (edit == nullptr) {
                ADD_FAILURE() << where << ": not an edit box";
                return {};
            }
            EXPECT_TRUE(edit->alignment() & Qt::AlignRight) << where;
            EXPECT_TRUE(edit->hasFrame()) << where;
            return QString();  // its text is the default value, checked at start-up
        }
        case Kind::Combo: {
            auto* combo = qobject_cast<QComboBox*>(widget);
            if (combo == nullptr) {
                ADD_FAILURE() << where << ": not a combo box";
                return {};
            }
            EXPECT_TRUE(combo->isEditable()) << where;
            EXPECT_EQ(combo->insertPolicy(), QComboBox::NoInsert) << where;
            // Qt gives an editable combo box a completer by default, so a null one means the panel
            // has taken it away. With it, typed text could turn into an item's text.
            EXPECT_EQ(combo->completer(), nullptr) << where << ": typing must not complete";
            return QString();
        }
        case Kind::Button: {
            auto* button = qobject_cast<QPushButton*>(widget);
            if (button == nullptr) {
                ADD_FAILURE() << where << ": not a push button";
                return {};
            }
            // A QPushButton in a dialog is autoDefault unless told otherwise, and Enter in an edit
            // box would then click a button. Both settings must be off for Enter away from the
            // buttons to end the dialog as OK.
            EXPECT_FALSE(button->isDefault()) << where;
            EXPECT_FALSE(button->autoDefault()) << where;
            return button->text();
        }
    }
    // Each Kind returns inside the switch; this line serves a value outside the enumeration.
    // Leaving out a default case lets the compiler warn when a new Kind is not handled.
    return {};
}

TEST_F(PanelTest, TemplateControlsInOrderWithKindsTextsAndGeometry) {
    Start({sim::Fault::NoDevice});  // no monitor: every value field keeps its template text
    EXPECT_EQ(dialog->windowTitle(), "VMX7804");
    const BaseUnits units = dialog->baseUnits();
    // The client size is 302 x 203 dialog units; with base units of 6 x 13 that is 453 x 330
    // pixels. The units come from the dialog because they depend on the font in use, so fixed
    // pixel numbers would not hold on another machine.
    EXPECT_EQ(dialog->size(), QSize(MulDiv(302, units.x, 4), MulDiv(203, units.y, 8)));
    EXPECT_FALSE(dialog->windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(dialog->windowFlags() & Qt::WindowMaximizeButtonHint);

    const std::vector<QWidget*>& controls = dialog->controls();
    // This has to be an ASSERT: the loop indexes the table by the control's position, and a longer
    // control list would read past its end. The comparison by position also pins the order in
    // which the controls were created.
    ASSERT_EQ(controls.size(), std::size(kTemplate));
    for (std::size_t i = 0; i < controls.size(); ++i) {
        const Expected& e = kTemplate[i];
        QWidget* widget = controls[i];
        const std::string where = "control " + std::to_string(i + 1) + " (" + e.text + ")";
        EXPECT_EQ(widget->parentWidget(), dialog.get()) << where;
        // The id is checked in both directions. IdOf shows that no lower id leads to this widget,
        // and for a label that no id does; item() then confirms that the id leads back to the same
        // widget.
        EXPECT_EQ(IdOf(*dialog, widget), e.id) << where;
        if (e.id != -1) {
            EXPECT_EQ(dialog->item(e.id), widget) << where;
        }

        const QString text = CheckKind(widget, e.kind, where);
        // Edit and combo boxes hold start-up defaults instead of a template text. Item 1000 is
        // left out because the bring-up writes its status there, here that the bridge is not
        // responding.
        if (e.kind != Kind::Edit && e.kind != Kind::Combo && e.id != 1000) {
            EXPECT_EQ(text, QString(e.text)) << where;
        }

        // Computed with MulDiv one number at a time instead of with DialogUnitsToPixels, so an
        // error in that helper cannot hide by appearing on both sides of the comparison.
        const QRect templateRect(MulDiv(e.x, units.x, 4), MulDiv(e.y, units.y, 8),
                                 MulDiv(e.w, units.x, 4), MulDiv(e.h, units.y, 8));
        if (e.kind == Kind::Combo) {
            // The template height includes the opened list; the closed box sits there.
            EXPECT_EQ(widget->pos(), templateRect.topLeft()) << where;
            EXPECT_EQ(widget->width(), templateRect.width()) << where;
            // The closed box takes the height its style asks for. The next check keeps that below
            // the template height, which also counts the list: 53 units at 13 per 8 would be 86
            // pixels.
            EXPECT_EQ(widget->height(), widget->sizeHint().height()) << where;
            EXPECT_LT(widget->height(), templateRect.height()) << where;
        } else {
            EXPECT_EQ(widget->geometry(), templateRect) << where;
        }
    }
}

TEST_F(PanelTest, OpensAtTheScreensOrigin) {
    Start({sim::Fault::NoDevice});
    // Taken from the screen instead of assumed to be (0, 0), since a primary screen can lie
    // elsewhere on a desktop with several screens.
    const QPoint origin = QGuiApplication::primaryScreen()->geometry().topLeft();
    EXPECT_EQ(dialog->frameGeometry().topLeft(), origin);
    EXPECT_EQ(dialog->pos(), origin);
}

TEST_F(PanelTest, CheckBoxesTakeAClickAnywhereInTheirRectangle) {
    Start({sim::Fault::NoDevice});  // no monitor to set the port boxes back
    for (int id : {item::kSCurve, item::kPel, item::kMel, item::kOrg, item::kStp, item::kP0,
                   item::kP1, item::kP2, item::kP3}) {
        auto* box = Item<QCheckBox>(id);
        ASSERT_NE(box, nullptr);
        const QRect r = box->rect();  // the template rectangle, as checked above
        // A plain QCheckBox takes clicks on its indicator and text, so the corners and the right
        // edge are the points that would fail without the panel's own hit area. QRect's right()
        // and bottom() are the last pixels inside, so each point lies within the box. The points
        // must stay even in number for the check of kSCurve after the loop: each click toggles,
        // and six bring the box back.
        for (const QPoint at : {r.topLeft(), r.topRight(), r.bottomLeft(), r.bottomRight(),
                                QPoint(r.right(), r.center().y()), r.center()}) {
            const bool before = box->isChecked();
            QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier, at);
            EXPECT_NE(box->isChecked(), before) << id << " at " << at.x() << ", " << at.y();
        }
    }
    EXPECT_FALSE(Item<QCheckBox>(item::kSCurve)->isChecked()) << "six clicks leave it as it was";
}

TEST_F(PanelTest, ComboItemsAreUnsortedAndTypedTextIsNoItem) {
    const struct {
        int id;
        QStringList items;
    } combos[] = {{item::kStartMode, {"FL", "UD"}},
                  {item::kStopMode, {"Stop", "SDStop"}},
                  {item::kDirection, {"Plus", "Minus"}}};
    for (const auto& c : combos) {
        Start({sim::Fault::NoDevice});  // Return below also ends the dialog
        auto* combo = Item<PanelComboBox>(c.id);
        ASSERT_NE(combo, nullptr);
        QStringList items;
        // The items are read by index and compared as a list, so sorting would show: "SDStop"
        // stands before "Stop" in alphabetical order, but the template has "Stop" first.
        for (int i = 0; i < combo->count(); ++i) items << combo->itemText(i);
        EXPECT_EQ(items, c.items) << c.id;

        Type(c.id, "Zebra");
        QTest::keyClick(combo->lineEdit(), Qt::Key_Return);
        EXPECT_EQ(combo->count(), 2) << c.id << ": the typed text was added";
        // selectedIndex() tells a chosen item from typed text: -1 means that nothing is selected,
        // though the box shows "Zebra". The code that picks a stop command at the end of the
        // dialog depends on this difference.
        EXPECT_EQ(combo->selectedIndex(), -1) << c.id;
        // Called by hand so that the next round starts from a fresh panel. GoogleTest calls
        // TearDown once more after the test body, so it must bear being called twice.
        TearDown();
    }
}

TEST_F(PanelTest, TabVisitsTheTabStopsInTemplateOrder) {
    Start({sim::Fault::NoDevice});
    // The order is that of the template's controls, read from the S box on. The list names 22 tab
    // stops and then the first one again, so the test also proves that Tab wraps round and that no
    // further control takes the focus in between.
    const std::vector<int> expected{
        item::kSCurve, item::kFl,        item::kFh,       item::kAcc,    item::kDec,
        item::kAmount, item::kStartMode, item::kStopMode, item::kSetSpd, item::kInc,
        item::kJog,    item::kDirection, item::kStop,     item::kPel,    item::kMel,
        item::kOrg,    item::kStp,       item::kP0,       item::kP1,     item::kP2,
        item::kP3,     item::kSequence,  item::kSCurve};
    dialog->item(item::kSCurve)->setFocus();
    std::vector<int> visited;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Focus is recorded before Tab is pressed, so the first entry is the S box focused above.
        // Where the focus is inside a control, the loop climbs to the dialog's direct child,
        // because IdOf knows just those. If no widget has the focus, 0 is recorded, which matches
        // no expected entry.
        QWidget* focus = QApplication::focusWidget();
        while (focus != nullptr && focus->parentWidget() != dialog.get()) {
            focus = focus->parentWidget();  // a combo box's own line edit
        }
        visited.push_back(focus ? IdOf(*dialog, focus) : 0);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    EXPECT_EQ(visited, expected);
}

// --- start-up ------------------------------------------------------------------------------

TEST_F(PanelTest, StartsWithReadyBridgeDefaultsAndATickingMonitor) {
    Start();
    EXPECT_EQ(Text(item::kBridgeStatus), "DLP-USB2 ready.");
    const struct {
        int id;
        const char* text;
    } defaults[] = {
        {item::kFl, "100"},        {item::kFh, "1000"},        {item::kAcc, "0.5"},
        {item::kDec, "0.5"},       {item::kAmount, "5000"},    {item::kStartMode, "UD"},
        {item::kStopMode, "Stop"}, {item::kDirection, "Plus"}, {item::kResult, "Static"}};
    for (const auto& d : defaults) EXPECT_EQ(Text(d.id), d.text) << d.id;
    // The text alone would not prove a selection, since these boxes can be typed in. The index
    // shows that the default is a real item: "UD" is the second of "FL" and "UD", so index 1.
    EXPECT_EQ(Item<PanelComboBox>(item::kStartMode)->selectedIndex(), 1);
    EXPECT_EQ(Item<PanelComboBox>(item::kStopMode)->selectedIndex(), 0);
    EXPECT_EQ(Item<PanelComboBox>(item::kDirection)->selectedIndex(), 0);
    EXPECT_FALSE(Item<QCheckBox>(item::kSCurve)->isChecked());
    EXPECT_TRUE(dialog->windowIcon().availableSizes().contains(QSize(32, 32)));
    EXPECT_TRUE(dialog->windowIcon().availableSizes().contains(QSize(16, 16)));
    EXPECT_TRUE(dialog->monitorRunning());
    const auto timers = QAbstractEventDispatcher::instance()->registeredTimers(dialog.get());
    // Exactly one timer belongs to the dialog at a time: the monitor's while the bridge is up, the
    // slower look for the bridge while it is not. The ASSERT also guards the indexing that
    // follows.
    ASSERT_EQ(timers.size(), 1);
    EXPECT_EQ(timers[0].interval, PanelDialog::kMonitorPeriodMs);

    // The monitor's own 100 ms timer fills the fields of an idle chip.
    // QTest's own QTRY_ macros report to QTest only, so the waits are GoogleTest assertions.
    ASSERT_TRUE(QTest::qWaitFor([this] { return Text(item::kCondition) == "Cessation"; }, 5000));
    EXPECT_EQ(Text(item::kCounter), "0");
    EXPECT_EQ(Text(item::kSpeed), "    0.0");
    EXPECT_NE(Text(item::kRawStatus), "Static");
    // The log's length is the baseline. Any register access after this point makes it grow, so the
    // wait ends with the next poll instead of after a fixed time.
    const std::size_t afterFirstTick = access->log().size();
    EXPECT_TRUE(QTest::qWaitFor([&] { return access->log().size() > afterFirstTick; }, 5000))
        << "it keeps ticking";
}

// The bring-up is told once, at the start and again at each return of the bridge; item 1000
// says the bridge is not responding while it is away.
TEST_F(PanelTest, EachBringUpIsToldOnce) {
    // Build() without show() leaves room to connect the spy first. Start() would already have run
    // the bring-up, and its signal would have gone by uncounted.
    Build();
    QSignalSpy told(dialog.get(), &PanelDialog::bridgeBroughtUp);
    dialog->show();
    ASSERT_TRUE(WaitForBringUp());
    EXPECT_EQ(told.count(), 1);
    board->Unplug();
    Tick();
    EXPECT_EQ(Text(item::kBridgeStatus), "USB1 not responding");
    Tick();
    EXPECT_EQ(Text(item::kBridgeStatus), "USB1 not responding");
    board->Replug();
    clock.Advance(std::chrono::seconds(1));
    Tick();
    // The count covers all the ticks since the first check. If one of the two failing ticks had
    // announced a bring-up, or the return had done so twice, it would be above 2.
    EXPECT_EQ(told.count(), 2);
    EXPECT_EQ(Text(item::kBridgeStatus), "DLP-USB2 ready.");
}

TEST_F(PanelTest, StartsWithoutBridgeShowsWhyAndStartsNoMonitor) {
    const struct {
        sim::Fault fault;
        const char* status;
        bool found;  // a part was there (and failed its bring-up)
    } cases[] = {
        {sim::Fault::NoDevice, "USB1 not responding", false},
        {sim::Fault::SilentSync, "No response from DLP-USB2 (0x00)", true},
        {sim::Fault::WrongSync, "No response from DLP-USB2 (0x12)", true},
    };
    for (const auto& c : cases) {
        Start({c.fault});
        EXPECT_EQ(Text(item::kBridgeStatus), c.status);
        EXPECT_FALSE(dialog->monitorRunning()) << c.status;
        // The caption names a bridge that was found, as when it answers.
        EXPECT_EQ(dialog->windowTitle(), c.found ? "VMX7804 - VMXSIM01" : "VMX7804") << c.status;
        // Only the look for the bridge, once a second. A part that answered wrongly is not
        // brought up again while it stays: a silent part costs one bring-up, not one a second.
        const auto timers = QAbstractEventDispatcher::instance()->registeredTimers(dialog.get());
        ASSERT_EQ(timers.size(), 1) << c.status;
        EXPECT_EQ(timers.front().interval, PanelDialog::kBridgeLookPeriodMs);
        // The number of opens so far is the baseline, whatever the first bring-up needed. The
        // three looks below must leave it unchanged.
        const int opens = board->openCount();
        for (int second = 0; second < 3; ++second) {
            clock.Advance(std::chrono::seconds(1));
            // The timer event is sent by hand with the timer's own id, which is how the dialog
            // recognises it, and the test clock is moved on by the same second. Three looks thus
            // pass without three seconds of waiting.
            QTimerEvent look(timers.front().timerId);
            QCoreApplication::sendEvent(dialog.get(), &look);
        }
        EXPECT_EQ(board->openCount(), opens) << c.status;
        QCoreApplication::processEvents();
        EXPECT_TRUE(access->log().empty()) << c.status;
        for (int id :
             {item::kRawStatus, item::kCounter, item::kCondition, item::kSpeed, item::kResult})
            EXPECT_EQ(Text(id), "Static") << id;
        for (int id : kPortBoxes) EXPECT_FALSE(Item<QCheckBox>(id)->isChecked());
        TearDown();
    }
}

// A device library that does something just before the bridge is opened, that is while the
// bring-up holds the window thread.
class ActBeforeOpen final : public usb::DeviceLibrary {
  public:
    // The inner library is kept by reference and must outlive this object. The action runs inside
    // Open, on the calling thread and before the inner library sees the call, so what it posts
    // stays queued until the bring-up gives control back. An empty function, as made from nullptr,
    // is skipped.
    ActBeforeOpen(usb::DeviceLibrary& inner, std::function<void()> act)
        : inner_(inner), act_(std::move(act)) {}
    usb::Status Open(std::string_view description, uint32_t flags,
                     std::unique_ptr<usb::Channel>& channel) override {
        if (act_) act_();
        return inner_.Open(description, flags, channel);
    }

  private:
    usb::DeviceLibrary& inner_;
    std::function<void()> act_;
};

// Calls back on every paint of the watched window, as it begins.
class PaintWatch final : public QObject {
  public:
    explicit PaintWatch(std::function<void()> onPaint) : onPaint_(std::move(onPaint)) {}

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // A filter sees the event before the widget does, so the callback reads the state that
        // this paint is about to show. The base class returns false, which lets the paint go on;
        // returning true would swallow it.
        if (event->type() == QEvent::Paint && onPaint_) onPaint_();
        return QObject::eventFilter(watched, event);
    }

  private:
    std::function<void()> onPaint_;
};

class PanelStartTest : public PanelTest {
  protected:
    // The panel, not yet shown, with its bridge on a library that does `atOpen` first, and
    // `onPaint` called on each of the dialog's paints.
    void BuildWatched(std::function<void()> atOpen, std::function<void()> onPaint) {
        // The order matters. The board comes first because the wrapping library holds a reference
        // to it, the session is made on that library, and the dialog takes the session. The filter
        // goes in before anyone calls show(), so the first paint is caught too.
        board = std::make_unique<sim::SimulatedBoard>(clock, kAccessCost);
        MakeSession(std::make_unique<ActBeforeOpen>(*board, std::move(atOpen)));
        dialog = std::make_unique<PanelDialog>(PanelContext{*session});
        watch = std::make_unique<PaintWatch>(std::move(onPaint));
        dialog->installEventFilter(watch.get());
    }
    void TearDown() override {
        // The base teardown runs first and the filter is released after it, so the watch still
        // exists for whatever the dialog does while it is being taken down.
        PanelTest::TearDown();
        watch.reset();
    }

    // Owned by the fixture: installEventFilter() does not take ownership of the filter.
    std::unique_ptr<PaintWatch> watch;
};

TEST_F(PanelStartTest, FirstFrameShowsTheDefaultsBeforeTheBridgeIsAsked) {
    // A copy of the panel's state at the start of one paint. Values are copied because the fields,
    // the counters and the log go on changing while the bring-up runs.
    struct Frame {
        QString status;
        QString fl;
        QString startMode;
        int opens;
        std::size_t accesses;
        bool monitor;
    };
    std::vector<Frame> frames;
    BuildWatched(nullptr, [&] {
        frames.push_back({.status = Text(item::kBridgeStatus),
                          .fl = Text(item::kFl),
                          .startMode = Text(item::kStartMode),
                          .opens = board->openCount(),
                          .accesses = access->log().size(),
                          .monitor = dialog->monitorRunning()});
    });
    dialog->show();
    ASSERT_TRUE(WaitForBringUp());

    ASSERT_FALSE(frames.empty());
    const Frame& first = frames.front();
    // The status field is blank at first, not "Static" as in the template, while the edit and
    // combo boxes already hold their defaults. Together with zero opens and zero accesses this
    // fixes the order: fill in, paint, then ask the bridge.
    EXPECT_EQ(first.status, "");
    EXPECT_EQ(first.fl, "100");
    EXPECT_EQ(first.startMode, "UD");
    EXPECT_EQ(first.opens, 0) << "the bridge was opened before the first frame";
    EXPECT_EQ(first.accesses, 0u);
    EXPECT_FALSE(first.monitor);
    // Then the bring-up: its status text, painted at once, and the monitor.
    EXPECT_EQ(board->openCount(), 1);
    EXPECT_EQ(Text(item::kBridgeStatus), "DLP-USB2 ready.");
    // The last recorded frame must already carry the final status. Text() alone would be satisfied
    // by a text that was set but not yet painted.
    EXPECT_EQ(frames.back().status, "DLP-USB2 ready.");
    EXPECT_EQ(frames.back().opens, 1);
    EXPECT_TRUE(dialog->monitorRunning());
}

TEST_F(PanelStartTest, ClicksBeforeTheBridgeIsUpAreNotCarriedOut) {
    enum class When { Shown, BringUp };
    const struct {
        const char* what;
        When when;
    } cases[] = {
        {"a click on Jog as soon as the window is shown, before its first frame", When::Shown},
        {"a click on Jog queued while the bring-up holds the window", When::BringUp},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bool queued = false;
        BuildWatched(
            [&] {
                // The action runs at the bridge's opening in both cases, but queues a click just
                // in the BringUp case. The flag is checked later, so that case cannot pass merely
                // because its click was not queued.
                if (c.when != When::BringUp) return;
                queued = true;
                QueueClick(dialog.get(), dialog->item(item::kJog));
            },
            nullptr);
        dialog->show();
        if (c.when == When::Shown) Click(item::kJog);
        ASSERT_TRUE(WaitForBringUp());
        QCoreApplication::processEvents();  // whatever is still queued acts now, if anything
        EXPECT_EQ(queued, c.when == When::BringUp);

        EXPECT_EQ(Text(item::kBridgeStatus), "DLP-USB2 ready.");
        EXPECT_EQ(Text(item::kResult), "Static") << "the click was carried out";
        // Reads are expected here, since the monitor polls once the bridge is up. A write would
        // come from a click that was carried out, so writes alone are looked for.
        for (const LoggedAccess& a : access->log()) {
            EXPECT_FALSE(a.write) << "register " << int(a.number) << " written";
        }
        // Bits 24 to 27 of STATUS are all zero while the axis rests; a status of 0x05000000 would
        // give 5 and count as moving. The value is read from the simulated chip itself, so it adds
        // nothing to the access log.
        EXPECT_EQ((board->chip().ReadRegisterValue(reg::STATUS.number) >> 24) & 0xFu, 0u)
            << "the axis moves";
        // Once the bridge is up, a click acts.
        Click(item::kStop);
        EXPECT_EQ(Text(item::kResult), "0");
        TearDown();
    }
}

TEST_F(PanelStartTest, AClosingDuringTheBringUpEndsThePanelAfterIt) {
    // The close event is posted, not sent, so it waits in the queue until the bring-up returns to
    // the event loop. Qt takes ownership of a posted event, hence the new. The window handle
    // exists by then, because the bring-up follows show().
    BuildWatched([this] { QCoreApplication::postEvent(dialog->windowHandle(), new QCloseEvent); },
                 nullptr);
    dialog->show();
    ASSERT_TRUE(WaitForBringUp());
    // The bring-up can be reported before the queued close is handled, so the hiding of the window
    // needs a wait of its own.
    ASSERT_TRUE(QTest::qWaitFor([this] { return !dialog->isVisible(); }, 5000));
    EXPECT_EQ(dialog->result(), QDialog::Rejected);
    EXPECT_FALSE(dialog->monitorRunning());
    // The bridge came up, so the end stops the axis before it closes the bridge.
    EXPECT_EQ(access->Commands(), std::vector<uint32_t>{CMD_STOP});
    EXPECT_EQ(board->openCount(), 1);
    EXPECT_EQ(board->closeCount(), 1);
    EXPECT_FALSE(link->isOpen());
}

// --- the ends of the dialog ----------------------------------------------------------------

TEST_F(PanelTest, EnterAwayFromButtonsEndsAsOkAndClosesTheBridgeOnce) {
    // Two edit boxes, an editable combo box and a check box: different widget classes, which each
    // could handle Enter in their own way. The key goes to the widget that really has the focus,
    // which for a combo box need not be the widget returned by item().
    for (int focus : {item::kFl, item::kAmount, item::kStartMode, item::kSCurve}) {
        Start();
        dialog->item(focus)->setFocus();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        EXPECT_FALSE(dialog->isVisible()) << focus;
        EXPECT_EQ(dialog->result(), QDialog::Accepted) << focus;
        EXPECT_FALSE(dialog->monitorRunning()) << focus;
        EXPECT_FALSE(link->isOpen()) << focus;
        dialog.reset();  // destroying the ended dialog must not close again
        EXPECT_EQ(board->openCount(), 1) << focus;
        EXPECT_EQ(board->closeCount(), 1) << focus;
        TearDown();
    }
}

TEST_F(PanelTest, EnterOnAPushButtonClicksIt) {
    Start();
    dialog->item(item::kStop)->setFocus();
    QTest::keyClick(dialog->item(item::kStop), Qt::Key_Return);
    // Enter must act once: it clicks the button and must not also end the dialog, as it does from
    // the other controls. Since the buttons are not autoDefault, this behaviour cannot be taken
    // for granted from QDialog.
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(Text(item::kResult), "0");
    EXPECT_EQ(access->Commands(), std::vector<uint32_t>{CMD_STOP});
}

TEST_F(PanelTest, EscapeAndTheCloseBoxEndAsCancel) {
    for (bool escape : {true, false}) {
        Start();
        dialog->item(item::kFl)->setFocus();
        if (escape) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        } else {
            dialog->close();
        }
        EXPECT_FALSE(dialog->isVisible()) << escape;
        // The result has to be read before the reset below destroys the dialog. The close count is
        // taken after it, so a second close by the destructor would show as 2.
        EXPECT_EQ(dialog->result(), QDialog::Rejected) << escape;
        dialog.reset();
        EXPECT_EQ(board->closeCount(), 1) << escape;
        TearDown();
    }
}

TEST_F(PanelTest, EndingThePanelStopsTheChipBeforeTheBridgeCloses) {
    enum class End { Enter, Escape, CloseBox, Destruction };
    enum class StopMode { Stop, SdStop, Edited };
    // Each row pairs a way of ending with a state of the StopMode box and the one command that
    // must be written. The selected item decides, not the text: "SDStop" selected gives
    // CMD_SD_STOP, while the same word typed in leaves nothing selected and gives CMD_STOP.
    const struct {
        const char* what;
        End end;
        StopMode stopMode;
        uint32_t code;
    } cases[] = {
        {"Enter in an edit box, Stop selected", End::Enter, StopMode::Stop, CMD_STOP},
        {"Enter in an edit box, SDStop selected", End::Enter, StopMode::SdStop, CMD_SD_STOP},
        {"Escape, SDStop selected", End::Escape, StopMode::SdStop, CMD_SD_STOP},
        {"Escape, StopMode edited: nothing selected", End::Escape, StopMode::Edited, CMD_STOP},
        {"the close box, SDStop selected", End::CloseBox, StopMode::SdStop, CMD_SD_STOP},
        {"the close box, StopMode edited to read SDStop", End::CloseBox, StopMode::Edited,
         CMD_STOP},
        {"destruction, Stop selected", End::Destruction, StopMode::Stop, CMD_STOP},
        {"destruction, SDStop selected", End::Destruction, StopMode::SdStop, CMD_SD_STOP},
    };
    for (const auto& c : cases) {
        Start();
        Click(item::kSetSpd);  // the default ramped profile
        Click(item::kJog);     // Jog: the axis runs until something stops it
        ASSERT_EQ(Text(item::kResult), "0") << c.what;
        // The key moves the selection from "Stop", index 0, to "SDStop", index 1. Type() in the
        // next step leaves the box without a selection instead.
        if (c.stopMode == StopMode::SdStop)
            QTest::keyClick(dialog->item(item::kStopMode), Qt::Key_Down);
        if (c.stopMode == StopMode::Edited) Type(item::kStopMode, "SDStop");
        // Setting the speed and starting the jog have written registers too. Clearing the log here
        // leaves just what the end of the dialog writes, so exactly one command can be demanded
        // below.
        access->ClearLog();
        switch (c.end) {
            case End::Enter:
                dialog->item(item::kFl)->setFocus();
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
                break;
            case End::Escape:
                dialog->item(item::kFl)->setFocus();
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
                break;
            case End::CloseBox: {
                // An event sent with sendEvent() is handled before the call returns and stays the
                // caller's, so it can live on the stack.
                QCloseEvent close;  // as the window system reports the click
                QCoreApplication::sendEvent(dialog->windowHandle(), &close);
                break;
            }
            // Nothing to do here: the reset after the switch is the end in this case, with the
            // dialog still open when it is destroyed.
            case End::Destruction:
                break;
        }
        dialog.reset();  // after an end, destruction must not stop or close a second time
        const auto commands = access->Of(reg::COMMAND, true);
        ASSERT_EQ(commands.size(), 1u) << c.what;
        EXPECT_EQ(commands[0].value, c.code) << c.what;
        EXPECT_EQ(commands[0].result, RESULT_OK) << c.what << ": written after the bridge closed";
        EXPECT_EQ(board->closeCount(), 1) << c.what;
        EXPECT_FALSE(link->isOpen()) << c.what;
        clock.Advance(5s);  // long enough for a ramp down too
        // Read directly from the simulated chip, because the bridge is closed by now. The axis
        // must come to rest from the command already written, with no further help from the panel.
        const uint32_t status = board->chip().ReadRegisterValue(reg::STATUS.number);
        EXPECT_EQ((status >> 24) & 0xFu, 0u) << c.what << ": the axis still runs";
        TearDown();
    }
}

TEST_F(PanelTest, EndingThePanelWithoutTheBridgeWritesNoStop) {
    Start({sim::Fault::NoDevice});
    // No bridge came up, so there is no axis to stop. The empty log shows that the destructor did
    // not even begin a register access.
    dialog.reset();
    EXPECT_TRUE(access->log().empty());
}

TEST_F(PanelTest, DestroyingTheDialogClosesTheBridge) {
    Start();
    // The dialog is destroyed while still open, without Enter, Escape or close, so the destructor
    // itself must close the bridge. The link belongs to the fixture and can still be asked
    // afterwards.
    dialog.reset();
    EXPECT_EQ(board->closeCount(), 1);
    EXPECT_FALSE(link->isOpen());
}

// The board under another serial and access, as a part whose strings hold anything: the
// session's choice of it is passed on as "any bridge", which the board fits; a part that is
// not Ok is not opened.
class RenamedBoard final : public usb::DeviceLibrary {
  public:
    RenamedBoard(sim::SimulatedBoard& board, std::string serial, usb::BridgeAccess access)
        : board_(board), serial_(std::move(serial)), access_(access) {}
    usb::Status Open(std::string_view description, uint32_t flags,
                     std::unique_ptr<usb::Channel>& channel) override {
        // A part that cannot be used is refused before the board is reached, so the board sees no
        // open for it.
        if (access_ != usb::BridgeAccess::Ok) return usb::Status::DeviceNotOpened;
        return board_.Open(description, flags, channel);
    }
    usb::Status List(std::vector<usb::BridgeInfo>& found) override {
        // Starts from the board's own details and replaces just the serial and the access. The
        // assignment to found discards whatever the list held before.
        usb::BridgeInfo info = board_.info();
        info.serial = serial_;
        info.access = access_;
        found = {info};
        return usb::Status::Ok;
    }
    void Select(const usb::BridgeMatch&) override { board_.Select(usb::BridgeMatch{}); }

  private:
    sim::SimulatedBoard& board_;
    std::string serial_;
    usb::BridgeAccess access_;
};

TEST_F(PanelTest, CaptionShowsAPartsSerialWithoutItsControls) {
    // A title escape, C1 CSI, a right-to-left override, a line separator, a byte that is no
    // UTF-8, a NUL (which must not end the caption) and a backslash.
    const std::string serial("VMX\x1b]0;x\x07\xc2\x9b\xe2\x80\xae\xe2\x80\xa8\xff\0z\\", 21);
    // The length of 21 above is needed because a string built from a plain literal would end at
    // the NUL, after 18 bytes. Each byte of the controls and of the invalid sequence becomes \x
    // and two hex digits, so the C1 control, two bytes in UTF-8, shows as \xc2\x9b. The backslash
    // is doubled, so a serial that really contains the characters \x07 cannot look like an escaped
    // byte. Printable characters such as "]0;x" stay as they are.
    const std::string shown =
        "VMX\\x1b]0;x\\x07\\xc2\\x9b\\xe2\\x80\\xae\\xe2\\x80\\xa8\\xff\\x00z\\\\";
    const struct {
        usb::BridgeAccess access;
        std::string caption;
        QString status;
    } cases[] = {
        {usb::BridgeAccess::Ok, "VMX7804 - " + shown, "DLP-USB2 ready."},
        {usb::BridgeAccess::Busy, "VMX7804 - " + shown + " is busy: another program holds it",
         "USB1 not responding"},
    };
    for (const auto& c : cases) {
        board = std::make_unique<sim::SimulatedBoard>(clock, kAccessCost);
        // The session is made by hand because the panel has to see the board through the renaming
        // library. A busy part still gives its serial to the caption, while the status field reads
        // the same as with no bridge at all.
        MakeSession(std::make_unique<RenamedBoard>(*board, serial, c.access));
        dialog = std::make_unique<PanelDialog>(PanelContext{*session});
        dialog->show();
        ASSERT_TRUE(WaitForBringUp());
        EXPECT_EQ(dialog->windowTitle(), QString::fromStdString(c.caption));
        EXPECT_EQ(Text(item::kBridgeStatus), c.status);
        TearDown();
    }
}

}  // namespace
}  // namespace vmx::paneltest
