// SetSpd, Inc, Stop and Jog through the real driver on the simulated board: what each reads
// from the dialog, what reaches the chip, and what shows in "Result".

#include <QApplication>
#include <QCheckBox>
#include <QTest>
#include <vector>

#include "chip/register_map.h"
#include "panel/dialog_template.h"
#include "panel/panel_combo_box.h"
#include "tests/panel/panel_fixture.h"

namespace vmx::paneltest {
namespace {

// Drops the other bits of an OP_MODE value, so that a test can compare the mode alone, whatever
// else the driver set in the same write.
uint32_t ModeField(uint32_t opMode) {
    return opMode & OPMODE_MODE_FIELD;
}

// FL and FH are not typed, so the expected 100 and 1000 are the texts the dialog starts with. Only
// the two ramp times and the S-curve box are changed.
TEST_F(PanelTest, SetSpdWithUdReadsAllFourFieldsAndTheSBox) {
    Start();
    Type(item::kAcc, "0.5");
    Type(item::kDec, "0.25");  // unequal ramps: the driver keeps a copy of the profile it was given
    // A click toggles the box, so the expected curve of 1 relies on it being unchecked when the
    // dialog opens.
    QTest::mouseClick(Item<QCheckBox>(item::kSCurve), Qt::LeftButton);
    Click(item::kSetSpd);
    EXPECT_EQ(Text(item::kResult), "0");
    const SpeedProfile& given = driver->state().savedProfile;
    EXPECT_EQ(given.fl, 100.0);
    EXPECT_EQ(given.fh, 1000.0);
    EXPECT_EQ(given.accelTime, 0.5);
    EXPECT_EQ(given.decelTime, 0.25);
    EXPECT_EQ(given.curve, 1);
    const auto opModeWrites = access->Of(reg::OP_MODE, true);
    // An assertion that ends the test, because the next line indexes the first element.
    ASSERT_EQ(opModeWrites.size(), 1u);
    EXPECT_TRUE(opModeWrites[0].value & OPMODE_SCURVE);
}

TEST_F(PanelTest, FieldsAreReadFromTheirFirstFourteenCharacters) {
    Start();
    Type(item::kDec, "            0.25");  // the first 14 characters end in "0."
    Click(item::kSetSpd);
    EXPECT_EQ(driver->state().savedProfile.decelTime, 0.0);
    EXPECT_EQ(Text(item::kResult), "4006");  // a ramp time of 0

    Type(item::kAmount, "           1234");  // 11 blanks: the first 14 characters read 123
    Click(item::kInc);
    EXPECT_EQ(access->Of(reg::PRESET_AMOUNT, true).back().value, 123u);
}

// Fills the fields an FL start does not need with values that would be refused, then checks that
// the result is still 0. The second half breaks the FL field itself to show that this one is read.
TEST_F(PanelTest, SetSpdWithFlUsesOnlyTheFlField) {
    Start();
    Item<PanelComboBox>(item::kStartMode)->setFocus();
    QTest::keyClick(dialog->item(item::kStartMode), Qt::Key_Up);  // the operator picks "FL"
    // Stops here if the key did not move the selection; otherwise the rest would test the UD path
    // without notice.
    ASSERT_EQ(Text(item::kStartMode), "FL");
    // Each of these would fail a ramped profile; the FL start never looks at them.
    Type(item::kFh, "xyz");
    Type(item::kAcc, "0");
    QTest::mouseClick(Item<QCheckBox>(item::kSCurve), Qt::LeftButton);
    Click(item::kSetSpd);
    EXPECT_EQ(Text(item::kResult), "0");
    // An FL start writes FH_SPEED once, as 0, and leaves OP_MODE alone, so the ticked S-curve box
    // never reaches the chip.
    const auto fhWrites = access->Of(reg::FH_SPEED, true);
    ASSERT_EQ(fhWrites.size(), 1u);
    EXPECT_EQ(fhWrites[0].value, 0u);
    EXPECT_TRUE(access->Of(reg::OP_MODE, true).empty());

    Type(item::kFl, "letters");
    Click(item::kSetSpd);
    EXPECT_EQ(Text(item::kResult), "4005");  // fl 0
}

// The sign of the amount selects the mode and the register receives the magnitude: -5000 gives
// mode 0x15 and 5000, while 5000 gives 0x05 and 5000. The lowest value, -2147483648, has a
// magnitude of 0x80000000, which fits the unsigned register but not a signed 32-bit integer, so it
// must not be negated as one.
TEST_F(PanelTest, IncStartsAPresetMoveWithTheAmountsSign) {
    const struct {
        const char* amount;
        uint32_t mode;
        uint32_t written;
    } cases[] = {
        {"-5000", 0x15, 5000},
        {"5000", 0x05, 5000},
        {"abc", 0x05, 0},  // no number: amount 0
        {"-2147483648", 0x15, 0x80000000},
    };
    for (const auto& c : cases) {
        // Every case gets a new board, session and log, so the counts of one below belong to this
        // click alone.
        Start();
        Type(item::kAmount, c.amount);
        Click(item::kInc);
        EXPECT_EQ(Text(item::kResult), "0") << c.amount;
        const auto mode = access->Of(reg::OP_MODE, true);
        const auto amount = access->Of(reg::PRESET_AMOUNT, true);
        ASSERT_EQ(mode.size(), 1u) << c.amount;
        ASSERT_EQ(amount.size(), 1u) << c.amount;
        EXPECT_EQ(ModeField(mode[0].value), c.mode) << c.amount;
        EXPECT_EQ(amount[0].value, c.written) << c.amount;
        EXPECT_EQ(access->Commands(), std::vector<uint32_t>{CMD_START_UD}) << c.amount;
        // Called by hand to end the case; googletest calls it again after the body, which works
        // because it only resets pointers.
        TearDown();
    }
}

// The first two amounts lie one step outside the signed 32-bit range, at its upper and lower end.
// The amount has to be refused before the driver is called, so neither a register read nor a write
// may appear.
TEST_F(PanelTest, IncRejectsAnAmountBeyondThirtyTwoBits) {
    for (const char* amount : {"2147483648", "-2147483649", "99999999999999"}) {
        Start();
        Type(item::kAmount, amount);
        // Removes what the bring-up and the typing may have logged, so that an empty log
        // afterwards speaks for the click only.
        access->ClearLog();
        Click(item::kInc);
        EXPECT_EQ(Text(item::kResult), "Invalid Amount!") << amount;
        EXPECT_TRUE(access->log().empty()) << amount << ": nothing may be called";
        TearDown();
    }
}

// The combo boxes keep their selection between clicks. After the change to "SDStop", the later
// stop between the two jogs is therefore expected as CMD_SD_STOP as well.
TEST_F(PanelTest, StopAndJogWriteTheChosenCodeAndDirection) {
    Start();
    Click(item::kStop);
    QTest::keyClick(dialog->item(item::kStopMode), Qt::Key_Down);  // "SDStop"
    Click(item::kStop);
    EXPECT_EQ(access->Commands(), (std::vector<uint32_t>{CMD_STOP, CMD_SD_STOP}));
    EXPECT_EQ(Text(item::kResult), "0");

    // The second half counts its commands and OP_MODE writes from zero.
    access->ClearLog();
    Click(item::kJog);  // "Plus"
    Click(item::kStop);
    QTest::keyClick(dialog->item(item::kDirection), Qt::Key_Down);  // "Minus"
    Click(item::kJog);
    EXPECT_EQ(Text(item::kResult), "0");
    const auto mode = access->Of(reg::OP_MODE, true);
    ASSERT_EQ(mode.size(), 2u);
    // The two directions differ in bit 0x10, the same bit that separates a negative from a
    // positive amount in the Inc test.
    EXPECT_EQ(ModeField(mode[0].value), 0x00u);
    EXPECT_EQ(ModeField(mode[1].value), 0x10u);
    EXPECT_EQ(access->Commands(), (std::vector<uint32_t>{CMD_START_UD, CMD_SD_STOP, CMD_START_UD}));
}

// An edited combo box has no selection: the handler shows its message and calls nothing.
TEST_F(PanelTest, EditedSelectionsShowTheirMessageAndCallNothing) {
    // Typed text is the item's own text, or the other item's: leaving the box makes it match
    // the text against its items, which must not count as a pick either.
    const struct {
        // More than one box can be edited, which lets a case check which message wins when both
        // selections are invalid.
        std::vector<int> edited;
        const char* typed;  // nullptr: the selected item's own text
        bool tabAway;
        int button;
        const char* message;
    } cases[] = {
        {.edited = {item::kStartMode},
         .typed = nullptr,
         .tabAway = false,
         .button = item::kSetSpd,
         .message = "Invalid StartMode!"},
        {.edited = {item::kStartMode},
         .typed = nullptr,
         .tabAway = false,
         .button = item::kInc,
         .message = "Invalid StartMode!"},
        {.edited = {item::kStartMode},
         .typed = nullptr,
         .tabAway = false,
         .button = item::kJog,
         .message = "Invalid StartMode!"},
        {.edited = {item::kStopMode},
         .typed = nullptr,
         .tabAway = false,
         .button = item::kStop,
         .message = "Invalid StopMode!"},
        {.edited = {item::kDirection},
         .typed = nullptr,
         .tabAway = false,
         .button = item::kJog,
         .message = "Invalid Direction!"},
        // StartMode is looked at first.
        {.edited = {item::kStartMode, item::kDirection},
         .typed = nullptr,
         .tabAway = false,
         .button = item::kJog,
         .message = "Invalid StartMode!"},
        {.edited = {item::kStartMode},
         .typed = "FL",
         .tabAway = false,
         .button = item::kSetSpd,
         .message = "Invalid StartMode!"},
        {.edited = {item::kStartMode},
         .typed = "FL",
         .tabAway = true,
         .button = item::kInc,
         .message = "Invalid StartMode!"},
        {.edited = {item::kStopMode},
         .typed = "SDStop",
         .tabAway = false,
         .button = item::kStop,
         .message = "Invalid StopMode!"},
        {.edited = {item::kDirection},
         .typed = "Minus",
         .tabAway = true,
         .button = item::kJog,
         .message = "Invalid Direction!"},
    };
    for (const auto& c : cases) {
        Start();
        for (int id : c.edited) {
            // The current text is read as an argument, before Type() empties the field, so a null
            // entry retypes exactly what was there.
            Type(id, c.typed != nullptr ? QString(c.typed) : Text(id));
            // Sent to whichever widget has the focus after Type(), since moving the focus away is
            // what triggers the matching.
            if (c.tabAway) QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        }
        // Cleared after the typing, so that the empty log checked below covers the button's
        // handler.
        access->ClearLog();
        Click(c.button);
        EXPECT_EQ(Text(item::kResult), c.message) << c.button;
        EXPECT_TRUE(access->log().empty()) << c.button;
        TearDown();
    }
}

// The first click has to be refused, which proves that typing "UD" really dropped the selection.
// Picking from the list must then bring back a valid one, seen in the FL start's FH_SPEED of 0.
TEST_F(PanelTest, PickingAnItemAgainRestoresTheSelection) {
    Start();
    Type(item::kStartMode, "UD");
    Click(item::kSetSpd);
    ASSERT_EQ(Text(item::kResult), "Invalid StartMode!");
    QTest::keyClick(dialog->item(item::kStartMode), Qt::Key_Up);  // picks "FL" from the list
    Click(item::kSetSpd);
    EXPECT_EQ(Text(item::kResult), "0");
    EXPECT_EQ(access->Of(reg::FH_SPEED, true).back().value, 0u);  // an FL start
}

// Without the bridge every handler still calls the driver and shows the first failure.
TEST_F(PanelTest, WithoutTheBridgeButtonsShowTheFailedAccess) {
    const struct {
        const char* what;
        bool flStart;
        int button;
        // Results appear as unsigned 32-bit hexadecimal: ffffffff is -1, shown where a read fails
        // first, and fffffffe is -2, shown where a write does.
        const char* result;
    } cases[] = {
        {.what = "SetSpd FL writes first",
         .flStart = true,
         .button = item::kSetSpd,
         .result = "fffffffe"},
        {.what = "Stop writes", .flStart = false, .button = item::kStop, .result = "fffffffe"},
        {.what = "SetSpd UD reads OP_MODE first",
         .flStart = false,
         .button = item::kSetSpd,
         .result = "ffffffff"},
        {.what = "Inc reads OP_MODE first",
         .flStart = false,
         .button = item::kInc,
         .result = "ffffffff"},
        {.what = "Jog reads OP_MODE first",
         .flStart = false,
         .button = item::kJog,
         .result = "ffffffff"},
        {.what = "Sequnce fails in SetSpeed",
         .flStart = false,
         .button = item::kSequence,
         .result = "ffffffff"},
    };
    for (const auto& c : cases) {
        // Start() waits until the bring-up has finished, not until it has succeeded, so it also
        // returns with no device present.
        Start({sim::Fault::NoDevice});
        // The start mode decides which access comes first: the FL path begins with a write, the UD
        // path with a read of OP_MODE, and so they show different codes.
        if (c.flStart) QTest::keyClick(dialog->item(item::kStartMode), Qt::Key_Up);
        Click(c.button);
        EXPECT_EQ(Text(item::kResult), c.result) << c.what;
        EXPECT_TRUE(access->Of(reg::PRESET_AMOUNT, true).empty()) << c.what << ": a move began";
        TearDown();
    }
}

}  // namespace
}  // namespace vmx::paneltest
