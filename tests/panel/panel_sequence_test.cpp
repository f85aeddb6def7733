// The sequence test: the fixed out-and-back move, its failure exit and its bound.

#include <QCheckBox>
#include <QMetaObject>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <vector>

#include "chip/register_map.h"
#include "tests/panel/panel_fixture.h"

namespace vmx::paneltest {
namespace {

using namespace std::chrono_literals;

std::vector<uint32_t> Values(const std::vector<LoggedAccess>& accesses) {
    std::vector<uint32_t> values;
    for (const LoggedAccess& a : accesses) values.push_back(a.value);
    return values;
}

TEST_F(PanelTest, SequenceRunsOutAndBackAndLeavesResultAlone) {
    Start();
    // The operator's fields and selections play no part.
    Type(1003, "letters");
    Type(1007, "7");
    Type(1009, "nothing selected");
    QTest::mouseClick(Item<QCheckBox>(1002), Qt::LeftButton);
    const uint32_t counterBefore = board->chip().ReadRegisterValue(reg::COUNTER.number);
    const auto startedAt = clock.Now();

    auto* button = Item<QPushButton>(1029);
    button->setFocus();
    QTest::keyClick(button, Qt::Key_Space);

    EXPECT_EQ(Text(1020), "Static") << "a successful test writes nothing";
    EXPECT_EQ(Values(access->Of(reg::PRESET_AMOUNT, true)), (std::vector<uint32_t>{1600, 1600}));
    EXPECT_EQ(access->Commands(), (std::vector<uint32_t>{CMD_START_UD, CMD_START_UD}));
    EXPECT_EQ(board->chip().ReadRegisterValue(reg::COUNTER.number), counterBefore);
    EXPECT_GT(clock.Now() - startedAt, 4s) << "both moves were waited for";
    EXPECT_EQ(driver->state().manualRampDown, 0);
    EXPECT_TRUE(button->isEnabled());
    EXPECT_TRUE(button->hasFocus()) << "the keyboard still acts on the button";
}

TEST_F(PanelTest, SequenceHandlesNoOtherEventWhileItRuns) {
    Start();
    bool posted = false;
    access->OnAccess([&](const LoggedAccess& a) {
        // On the first poll, queue a click on "Stop" as if the operator had clicked it.
        if (!posted && !a.write && a.number == reg::STATUS.number) {
            posted = true;
            QMetaObject::invokeMethod(dialog->item(1018), "click", Qt::QueuedConnection);
        }
    });
    Click(1029);
    access->OnAccess(nullptr);
    ASSERT_TRUE(posted);
    EXPECT_TRUE(access->Of(reg::COUNTER, false).empty()) << "the monitor ticked during the test";
    EXPECT_EQ(access->Commands(), (std::vector<uint32_t>{CMD_START_UD, CMD_START_UD}));
    // The queued click is handled once the test has ended.
    QTRY_COMPARE_WITH_TIMEOUT(access->Commands().size(), std::size_t{3}, 5000);
    EXPECT_EQ(access->Commands().back(), CMD_STOP);
}

TEST_F(PanelTest, SequenceFailedPollShowsItsCodeAndStartsNoMoveBack) {
    Start();
    access->FailReadsAfter(reg::STATUS, 3);  // the fourth poll of the first wait fails
    Type(1007, "unused");
    Click(1029);
    EXPECT_EQ(Text(1020), "ffffffff");
    EXPECT_EQ(Values(access->Of(reg::PRESET_AMOUNT, true)), std::vector<uint32_t>{1600});
    EXPECT_EQ(access->Commands(), std::vector<uint32_t>{CMD_START_UD}) << "no stop, no move back";
    EXPECT_TRUE(Item<QPushButton>(1029)->isEnabled());
}

TEST_F(PanelTest, SequenceWithAChipThatNeverStopsHitsTheBoundAndStops) {
    Start({}, 1ms);  // a slower bridge: fewer polls until the bound
    board->InjectFault({sim::Fault::ChipNeverStops});
    const auto startedAt = clock.Now();
    Click(1029);
    const auto waited = clock.Now() - startedAt;
    EXPECT_EQ(Text(1020), "Sequence timeout!");
    EXPECT_GE(waited, PanelDialog::kSequenceWaitBound);
    EXPECT_LT(waited, PanelDialog::kSequenceWaitBound + 1s) << "only the first wait ran";
    EXPECT_EQ(Values(access->Of(reg::PRESET_AMOUNT, true)), std::vector<uint32_t>{1600});
    EXPECT_EQ(access->Commands(), (std::vector<uint32_t>{CMD_START_UD, CMD_STOP}));
    EXPECT_TRUE(Item<QPushButton>(1029)->isEnabled());
}

}  // namespace
}  // namespace vmx::paneltest
