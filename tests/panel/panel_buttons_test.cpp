// SetSpd, Inc, Stop and Jog through the real driver on the simulated board: what each reads
// from the dialog, what reaches the chip, and what shows in "Result".

#include <QApplication>
#include <QCheckBox>
#include <QTest>
#include <vector>

#include "chip/register_map.h"
#include "panel/panel_combo_box.h"
#include "tests/panel/panel_fixture.h"

namespace vmx::paneltest {
namespace {

uint32_t ModeField(uint32_t opMode) {
    return opMode & OPMODE_MODE_FIELD;
}

TEST_F(PanelTest, SetSpdWithUdReadsAllFourFieldsAndTheSBox) {
    Start();
    Type(1005, "0.5");
    Type(1006, "0.25");  // unequal ramps: the driver keeps a copy of the profile it was given
    QTest::mouseClick(Item<QCheckBox>(1002), Qt::LeftButton);
    Click(1014);
    EXPECT_EQ(Text(1020), "0");
    const SpeedProfile& given = driver->state().savedProfile;
    EXPECT_EQ(given.fl, 100.0);
    EXPECT_EQ(given.fh, 1000.0);
    EXPECT_EQ(given.accelTime, 0.5);
    EXPECT_EQ(given.decelTime, 0.25);
    EXPECT_EQ(given.curve, 1);
    const auto opModeWrites = access->Of(reg::OP_MODE, true);
    ASSERT_EQ(opModeWrites.size(), 1u);
    EXPECT_TRUE(opModeWrites[0].value & OPMODE_SCURVE);
}

TEST_F(PanelTest, FieldsAreReadFromTheirFirstFourteenCharacters) {
    Start();
    Type(1006, "            0.25");  // the first 14 characters end in "0."
    Click(1014);
    EXPECT_EQ(driver->state().savedProfile.decelTime, 0.0);
    EXPECT_EQ(Text(1020), "4006");  // a ramp time of 0

    Type(1007, "           1234");  // 11 blanks: the first 14 characters read 123
    Click(1015);
    EXPECT_EQ(access->Of(reg::PRESET_AMOUNT, true).back().value, 123u);
}

TEST_F(PanelTest, SetSpdWithFlUsesOnlyTheFlField) {
    Start();
    Item<PanelComboBox>(1009)->setFocus();
    QTest::keyClick(dialog->item(1009), Qt::Key_Up);  // the operator picks "FL"
    ASSERT_EQ(Text(1009), "FL");
    // Each of these would fail a ramped profile; the FL start never looks at them.
    Type(1004, "xyz");
    Type(1005, "0");
    QTest::mouseClick(Item<QCheckBox>(1002), Qt::LeftButton);
    Click(1014);
    EXPECT_EQ(Text(1020), "0");
    const auto fhWrites = access->Of(reg::FH_SPEED, true);
    ASSERT_EQ(fhWrites.size(), 1u);
    EXPECT_EQ(fhWrites[0].value, 0u);
    EXPECT_TRUE(access->Of(reg::OP_MODE, true).empty());

    Type(1003, "letters");
    Click(1014);
    EXPECT_EQ(Text(1020), "4005");  // fl 0
}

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
        Start();
        Type(1007, c.amount);
        Click(1015);
        EXPECT_EQ(Text(1020), "0") << c.amount;
        const auto mode = access->Of(reg::OP_MODE, true);
        const auto amount = access->Of(reg::PRESET_AMOUNT, true);
        ASSERT_EQ(mode.size(), 1u) << c.amount;
        ASSERT_EQ(amount.size(), 1u) << c.amount;
        EXPECT_EQ(ModeField(mode[0].value), c.mode) << c.amount;
        EXPECT_EQ(amount[0].value, c.written) << c.amount;
        EXPECT_EQ(access->Commands(), std::vector<uint32_t>{CMD_START_UD}) << c.amount;
        TearDown();
    }
}

TEST_F(PanelTest, IncRejectsAnAmountBeyondThirtyTwoBits) {
    for (const char* amount : {"2147483648", "-2147483649", "99999999999999"}) {
        Start();
        Type(1007, amount);
        access->ClearLog();
        Click(1015);
        EXPECT_EQ(Text(1020), "Invalid Amount!") << amount;
        EXPECT_TRUE(access->log().empty()) << amount << ": nothing may be called";
        TearDown();
    }
}

TEST_F(PanelTest, StopAndJogWriteTheChosenCodeAndDirection) {
    Start();
    Click(1018);
    QTest::keyClick(dialog->item(1010), Qt::Key_Down);  // "SDStop"
    Click(1018);
    EXPECT_EQ(access->Commands(), (std::vector<uint32_t>{CMD_STOP, CMD_SD_STOP}));
    EXPECT_EQ(Text(1020), "0");

    access->ClearLog();
    Click(1016);  // "Plus"
    Click(1018);
    QTest::keyClick(dialog->item(1017), Qt::Key_Down);  // "Minus"
    Click(1016);
    EXPECT_EQ(Text(1020), "0");
    const auto mode = access->Of(reg::OP_MODE, true);
    ASSERT_EQ(mode.size(), 2u);
    EXPECT_EQ(ModeField(mode[0].value), 0x00u);
    EXPECT_EQ(ModeField(mode[1].value), 0x10u);
    EXPECT_EQ(access->Commands(), (std::vector<uint32_t>{CMD_START_UD, CMD_SD_STOP, CMD_START_UD}));
}

// An edited combo box has no selection: the handler shows its message and calls nothing.
TEST_F(PanelTest, EditedSelectionsShowTheirMessageAndCallNothing) {
    // Typed text is the item's own text, or the other item's: leaving the box makes it match
    // the text against its items, which must not count as a pick either.
    const struct {
        std::vector<int> edited;
        const char* typed;  // nullptr: the selected item's own text
        bool tabAway;
        int button;
        const char* message;
    } cases[] = {
        {{1009}, nullptr, false, 1014, "Invalid StartMode!"},
        {{1009}, nullptr, false, 1015, "Invalid StartMode!"},
        {{1009}, nullptr, false, 1016, "Invalid StartMode!"},
        {{1010}, nullptr, false, 1018, "Invalid StopMode!"},
        {{1017}, nullptr, false, 1016, "Invalid Direction!"},
        {{1009, 1017}, nullptr, false, 1016, "Invalid StartMode!"},  // StartMode is looked at first
        {{1009}, "FL", false, 1014, "Invalid StartMode!"},
        {{1009}, "FL", true, 1015, "Invalid StartMode!"},
        {{1010}, "SDStop", false, 1018, "Invalid StopMode!"},
        {{1017}, "Minus", true, 1016, "Invalid Direction!"},
    };
    for (const auto& c : cases) {
        Start();
        for (int id : c.edited) {
            Type(id, c.typed != nullptr ? QString(c.typed) : Text(id));
            if (c.tabAway) QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        }
        access->ClearLog();
        Click(c.button);
        EXPECT_EQ(Text(1020), c.message) << c.button;
        EXPECT_TRUE(access->log().empty()) << c.button;
        TearDown();
    }
}

TEST_F(PanelTest, PickingAnItemAgainRestoresTheSelection) {
    Start();
    Type(1009, "UD");
    Click(1014);
    ASSERT_EQ(Text(1020), "Invalid StartMode!");
    QTest::keyClick(dialog->item(1009), Qt::Key_Up);  // picks "FL" from the list
    Click(1014);
    EXPECT_EQ(Text(1020), "0");
    EXPECT_EQ(access->Of(reg::FH_SPEED, true).back().value, 0u);  // an FL start
}

// Without the bridge every handler still calls the driver and shows the first failure.
TEST_F(PanelTest, WithoutTheBridgeButtonsShowTheFailedAccess) {
    const struct {
        const char* what;
        bool flStart;
        int button;
        const char* result;
    } cases[] = {
        {"SetSpd FL writes first", true, 1014, "fffffffe"},
        {"Stop writes", false, 1018, "fffffffe"},
        {"SetSpd UD reads OP_MODE first", false, 1014, "ffffffff"},
        {"Inc reads OP_MODE first", false, 1015, "ffffffff"},
        {"Jog reads OP_MODE first", false, 1016, "ffffffff"},
        {"Sequnce fails in SetSpeed", false, 1029, "ffffffff"},
    };
    for (const auto& c : cases) {
        Start({sim::Fault::NoDevice});
        if (c.flStart) QTest::keyClick(dialog->item(1009), Qt::Key_Up);
        Click(c.button);
        EXPECT_EQ(Text(1020), c.result) << c.what;
        EXPECT_TRUE(access->Of(reg::PRESET_AMOUNT, true).empty()) << c.what << ": a move began";
        TearDown();
    }
}

}  // namespace
}  // namespace vmx::paneltest
