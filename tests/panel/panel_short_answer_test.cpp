// Register answers cut short by the board, as the panel shows them: every cut of a monitored
// register's answer gives that field's failure text, and a cut poll while the sequence's move
// runs shows the failure code and starts no move back.

#include <QPushButton>
#include <QString>
#include <cstdint>
#include <string>
#include <vector>

#include "chip/register_map.h"
#include "panel/dialog_template.h"
#include "tests/panel/panel_fixture.h"

namespace vmx::paneltest {
namespace {

const char* const kSts = "Fail to read STS!";
const char* const kCnt = "Fail to read CNT!";
const char* const kSpd = "Fail to read SPD!";
const char* const kBits = "Fail to read bitdata!";

// Answers of `target`'s reads are cut to `kept` bytes by the board; every other access goes
// through whole. A cut answer ends what the bridge hands over, so within a batch the reads
// after it would fail too: the target's reads go on their own exchange.
void CutReadsOf(sim::SimulatedBoard& board, PassThroughAccess& access, const Register& target,
                uint32_t kept) {
    access.ReadAlone(target);
    access.OnAccess([&board, number = target.number, kept](const LoggedAccess& a) {
        const bool cut = !a.write && a.number == number;
        board.InjectFault(cut ? sim::FaultPlan{sim::Fault::ShortAnswers, kept, 0}
                              : sim::FaultPlan{});
    });
}

TEST_F(PanelTest, EveryCutOfAMonitoredAnswerShowsThatFieldsFailureText) {
    // The chip at rest shows these when its reads come whole.
    const struct {
        Register cut;
        const char* rsts;
        const char* count;
        const char* speed;
        const char* condition;
    } rows[] = {
        {.cut = reg::STATUS, .rsts = kSts, .count = "0", .speed = "    0.0", .condition = kBits},
        {.cut = reg::COUNTER,
         .rsts = "0",
         .count = kCnt,
         .speed = "    0.0",
         .condition = "Cessation"},
        {.cut = reg::RATE_MULT, .rsts = "0", .count = "0", .speed = kSpd, .condition = "Cessation"},
        {.cut = reg::CURRENT_SPEED,
         .rsts = "0",
         .count = "0",
         .speed = kSpd,
         .condition = "Cessation"},
        {.cut = reg::PORT_STATUS,
         .rsts = "0",
         .count = "0",
         .speed = "    0.0",
         .condition = kBits},
    };
    Start();
    for (const auto& row : rows) {
        for (uint32_t kept = 0; kept < row.cut.width + 2u; ++kept) {
            SCOPED_TRACE(std::string(row.cut.name) + " cut to " + std::to_string(kept));
            CutReadsOf(*board, *access, row.cut, kept);
            Tick();
            EXPECT_EQ(Text(item::kRawStatus), row.rsts);
            EXPECT_EQ(Text(item::kCounter), row.count);
            EXPECT_EQ(Text(item::kSpeed), row.speed);
            EXPECT_EQ(Text(item::kCondition), row.condition);
        }
    }
    // Whole answers again: every field back to its value.
    access->OnAccess(nullptr);
    access->ClearFaults();
    board->InjectFault({});
    Tick();
    EXPECT_EQ(Text(item::kRawStatus), "0");
    EXPECT_EQ(Text(item::kCounter), "0");
    EXPECT_EQ(Text(item::kSpeed), "    0.0");
    EXPECT_EQ(Text(item::kCondition), "Cessation");
}

TEST_F(PanelTest, SequenceWithACutPollWhileMovingShowsTheCodeAndStartsNoMoveBack) {
    const struct {
        Register cut;  // the poll's read whose answer comes short
    } rows[] = {{.cut = reg::STATUS}, {.cut = reg::PORT_STATUS}};
    for (const auto& row : rows) {
        for (uint32_t kept = 0; kept < row.cut.width + 2u; ++kept) {
            SCOPED_TRACE(std::string(row.cut.name) + " cut to " + std::to_string(kept));
            Start();
            // From the first poll after the move has started, the register's answers are cut.
            bool moving = false;
            access->OnAccess([&, number = row.cut.number, kept](const LoggedAccess& a) {
                if (a.write && a.number == reg::COMMAND.number) moving = true;
                if (moving && !a.write && a.number == number) {
                    board->InjectFault({sim::Fault::ShortAnswers, kept, 0});
                }
            });
            Click(item::kSequence);
            access->OnAccess(nullptr);

            EXPECT_EQ(Text(item::kResult), "ffffffff");
            std::vector<uint32_t> presets;
            for (const LoggedAccess& a : access->Of(reg::PRESET_AMOUNT, true)) {
                presets.push_back(a.value);
            }
            EXPECT_EQ(presets, std::vector<uint32_t>{1600});
            EXPECT_EQ(access->Commands(), std::vector<uint32_t>{CMD_START_UD})
                << "no move back while the first move runs";
            EXPECT_NE((board->chip().ReadRegisterValue(reg::STATUS.number) >> 24) & 0xF, 0u)
                << "the first move is still running";
            EXPECT_TRUE(Item<QPushButton>(item::kSequence)->isEnabled());
            TearDown();
        }
    }
}

}  // namespace
}  // namespace vmx::paneltest
