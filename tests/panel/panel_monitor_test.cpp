// The live monitor: texts on success, the condition table, the port check boxes, and what
// each kind of read failure shows.

#include <QCheckBox>
#include <QLabel>
#include <QTest>
#include <string>
#include <vector>

#include "chip/conditions.h"
#include "chip/register_map.h"
#include "panel/dialog_template.h"
#include "tests/panel/panel_fixture.h"

namespace vmx::paneltest {
namespace {

// The expected speed is (CURRENT_SPEED & 0x3FFF) * 1200 / (RATE_MULT + 1), padded to seven
// characters. With 0x4064 and 1199 the mask leaves 0x64 = 100 and the factor is 1, hence "
// 100.0"; 0xFFFF and 0 give 16383 * 1200 = 19659600.0, which outgrows the padding. The counter is
// read as a signed 32-bit value, so 0xFFFFFFFF shows as -1, and the status is lower-case hex
// without leading zeros.
TEST_F(PanelTest, MonitorShowsRegistersInTheirFormats) {
    const struct {
        const char* what;
        uint32_t status, counter, rateMult, currentSpeed;
        const char* rsts;
        const char* count;
        const char* speed;
    } cases[] = {
        {"idle", 0x00000000, 0, 0, 0, "0", "0", "    0.0"},
        {"all bits set, 32-bit values", 0xFFFFFFFF, 0xFFFFFFFF, 0, 1, "ffffffff", "-1", " 1200.0"},
        {"lowest counter; speed bits 14, 15 dropped", 0x0000ABCD, 0x80000000, 1199, 0x4064, "abcd",
         "-2147483648", "  100.0"},
        {"fastest speed, widest text", 0x08000000, 0x7FFFFFFF, 0, 0xFFFF, "8000000", "2147483647",
         "19659600.0"},
    };
    Start();
    // One started panel serves all the cases because each of them overrides the same four
    // registers, so no value carries over from the case before.
    for (const auto& c : cases) {
        access->Override(reg::STATUS, c.status);
        access->Override(reg::COUNTER, c.counter);
        access->Override(reg::RATE_MULT, c.rateMult);
        access->Override(reg::CURRENT_SPEED, c.currentSpeed);
        Tick();
        EXPECT_EQ(Text(item::kRawStatus), c.rsts) << c.what;
        EXPECT_EQ(Text(item::kCounter), c.count) << c.what;
        EXPECT_EQ(Text(item::kSpeed), c.speed) << c.what;
    }
}

TEST_F(PanelTest, MonitorNamesEveryCondition) {
    // The index is the condition's number. The last three numbers, 13 to 15, share one text, so
    // this test cannot tell them apart.
    const char* const names[16] = {
        "Cessation",        "Waiting DR",       "Waiting CSTA",     "Waiting PA/PB",
        "Dir.Change Timer", "ERC Timer",        "CurrentUP Timer",  "FL Const",
        "Accelerating",     "FH1 Const",        "FH2 Const",        "Decelerating",
        "Waiting INP",      "In Start Control", "In Start Control", "In Start Control"};
    Start();
    // Condition 9, for example, puts 0xF9FFFFFF in STATUS and must read "FH1 Const". All sixteen
    // values of the four bits are tried, so no number is left without a text.
    for (uint32_t condition = 0; condition < 16; ++condition) {
        // The neighbouring bits are set too: only bits 24..27 make the condition.
        access->Override(reg::STATUS, (condition << 24) | 0xF0FFFFFFu);
        Tick();
        EXPECT_EQ(Text(item::kCondition), names[condition]) << condition;
    }
}

// Nothing is overridden here: the values come from the simulated chip, so the whole path from the
// start command to the fields is covered.
TEST_F(PanelTest, MonitorShowsAMovingChip) {
    Start();
    Click(item::kSetSpd);  // the default ramped profile
    Click(item::kJog);
    ASSERT_EQ(Text(item::kResult), "0");
    // The axis moves in simulated time only, so without this step the tick would find it hardly
    // started. The checks after it ask for signs of motion and not exact values, which would tie
    // the test to the ramp's details.
    clock.Advance(std::chrono::milliseconds(200));
    Tick();
    EXPECT_NE(Text(item::kCondition), "Cessation");
    EXPECT_NE(Text(item::kSpeed), "    0.0");
    // The default direction is plus, so the count must go up; a reversed sign would fail here.
    EXPECT_GT(Text(item::kCounter).toInt(), 0);
}

TEST_F(PanelTest, PortCheckBoxesFollowTheirInputs) {
    const struct {
        int box;
        // The flags stand in the order SetLimitInputs takes them, mel before pel, which differs
        // from the order of kPortBoxes. In ports, bit n is input Pn: 0x4 turns on P2 alone.
        bool mel, pel, org, stp;
        uint16_t ports;
    } cases[] = {
        {.box = item::kP0, .mel = false, .pel = false, .org = false, .stp = false, .ports = 0x1},
        {.box = item::kP1, .mel = false, .pel = false, .org = false, .stp = false, .ports = 0x2},
        {.box = item::kP2, .mel = false, .pel = false, .org = false, .stp = false, .ports = 0x4},
        {.box = item::kP3, .mel = false, .pel = false, .org = false, .stp = false, .ports = 0x8},
        {.box = item::kMel, .mel = true, .pel = false, .org = false, .stp = false, .ports = 0},
        {.box = item::kPel, .mel = false, .pel = true, .org = false, .stp = false, .ports = 0},
        {.box = item::kOrg, .mel = false, .pel = false, .org = true, .stp = false, .ports = 0},
        {.box = item::kStp, .mel = false, .pel = false, .org = false, .stp = true, .ports = 0},
    };
    Start();
    for (const auto& c : cases) {
        // Both setters run in every case, with the inputs not under test passed as off; otherwise
        // the input of the case before would stay on and check a second box.
        board->chip().SetLimitInputs(c.mel, c.pel, c.org, c.stp);
        board->chip().SetPortInputs(c.ports);
        Tick();
        // Looking at all eight boxes, not just the expected one, also catches two boxes wired to
        // the same input and a box that stays checked.
        for (int id : kPortBoxes) {
            EXPECT_EQ(Item<QCheckBox>(id)->isChecked(), id == c.box)
                << "input of " << c.box << " on, box " << id;
        }
    }
}

TEST_F(PanelTest, OperatorToggledBoxIsSetBackOnlyByASuccessfulTick) {
    Start();
    // Brings the box in line with its input, which is off, so that the click alone can be what
    // checks it.
    Tick();
    auto* p0 = Item<QCheckBox>(item::kP0);
    QTest::mouseClick(p0, Qt::LeftButton);
    ASSERT_TRUE(p0->isChecked());
    access->FailReads(reg::PORT_STATUS);
    Tick();
    EXPECT_TRUE(p0->isChecked()) << "a failed status read leaves the boxes alone";
    // The input has not changed since the click, so the next tick's successful read is the only
    // thing that can uncheck the box.
    access->ClearFaults();
    Tick();
    EXPECT_FALSE(p0->isChecked());
}

TEST_F(PanelTest, EachFailedReadShowsItsFailureText) {
    const char* const sts = "Fail to read STS!";
    const char* const cnt = "Fail to read CNT!";
    const char* const spd = "Fail to read SPD!";
    const char* const bits = "Fail to read bitdata!";
    const struct {
        const char* failing;
        Register r;
        const char* rsts;
        const char* count;
        const char* speed;
        const char* condition;
    } cases[] = {
        {"STATUS", reg::STATUS, sts, "0", "    0.0", bits},
        {"COUNTER", reg::COUNTER, "0", cnt, "    0.0", "Cessation"},
        {"RATE_MULT", reg::RATE_MULT, "0", "0", spd, "Cessation"},
        {"CURRENT_SPEED", reg::CURRENT_SPEED, "0", "0", spd, "Cessation"},
        {"PORT_STATUS", reg::PORT_STATUS, "0", "0", "    0.0", bits},
    };
    for (const auto& c : cases) {
        // Each case gets a new panel, so a failure text or a fault left by one case cannot pass
        // for the result of the next.
        Start();
        // Pins the raw status to "0" and the condition to "Cessation" in the rows where STATUS can
        // be read. In the STATUS row the failure must win over this override.
        access->Override(reg::STATUS, 0);
        access->FailReads(c.r);
        // Drops the accesses made while starting, so the counts below belong to this one tick.
        access->ClearLog();
        Tick();
        EXPECT_EQ(Text(item::kRawStatus), c.rsts) << c.failing;
        EXPECT_EQ(Text(item::kCounter), c.count) << c.failing;
        EXPECT_EQ(Text(item::kSpeed), c.speed) << c.failing;
        EXPECT_EQ(Text(item::kCondition), c.condition) << c.failing;
        // The tick asks for all its registers together, so a failed read stops no other.
        EXPECT_EQ(access->Of(reg::CURRENT_SPEED, false).size(), 1u) << c.failing;
        // STATUS is read twice in a tick, and the count holds in its own row too: a failed read is
        // logged, and the first failure does not cancel the second read.
        EXPECT_EQ(access->Of(reg::STATUS, false).size(), 2u) << c.failing;
        TearDown();
    }
}

TEST_F(PanelTest, AnUnpluggedBoardFailsEveryField) {
    Start();
    // Injected after Start, since a plan given to Start would be in place before the bring-up.
    // Here the board itself fails, below the pass-through, so the error travels up through the
    // link.
    board->InjectFault({sim::Fault::UnplugAfter, 0});
    Tick();
    EXPECT_EQ(Text(item::kRawStatus), "Fail to read STS!");
    EXPECT_EQ(Text(item::kCounter), "Fail to read CNT!");
    EXPECT_EQ(Text(item::kSpeed), "Fail to read SPD!");
    EXPECT_EQ(Text(item::kCondition), "Fail to read bitdata!");
}

// Every text a monitor field can show fits its box in full, in the dialog's font: the longest
// values, every condition and each failure text.
TEST_F(PanelTest, EveryMonitorTextFitsItsField) {
    Start();
    const struct {
        int id;
        std::vector<std::string> texts;
    } fields[] = {
        {item::kRawStatus, {"ffffffff", "Fail to read STS!"}},
        {item::kCounter, {"-2147483648", "Fail to read CNT!"}},
        {item::kSpeed, {"19659600.0", "Fail to read SPD!"}},
        {item::kCondition, {"Fail to read bitdata!"}},
    };
    for (const auto& field : fields) {
        auto* label = Item<QLabel>(field.id);
        // The table is const, so the condition texts are added to a copy. They come from
        // kConditionList itself, and a text added there is measured without a change here.
        std::vector<std::string> texts = field.texts;
        if (field.id == item::kCondition) {
            for (const ConditionInfo& c : kConditionList) texts.emplace_back(c.text);
        }
        for (const std::string& text : texts) {
            // Compares pixels in the label's own font with the room inside its frame and margins;
            // a text that fills the width exactly still passes.
            const int needed = label->fontMetrics().horizontalAdvance(QString::fromStdString(text));
            EXPECT_LE(needed, label->contentsRect().width())
                << "item " << field.id << ": '" << text << "' needs " << needed << " px of "
                << label->contentsRect().width() << " (" << dialog->baseUnits().x
                << " px per 4 dialog units)";
        }
    }
}

}  // namespace
}  // namespace vmx::paneltest
