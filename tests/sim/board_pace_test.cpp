// The simulated board at the full-speed bridge's pace: every transfer ends at the next 1 ms
// frame on the board's clock, so each kind of exchange through the bridge link takes as many
// frames as it has transfers.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "bridge/bridge_link.h"
#include "chip/monitor_reading.h"
#include "chip/motion_chip_driver.h"
#include "chip/register_map.h"
#include "sim/simulated_board.h"
#include "usb/clock.h"

namespace vmx::sim {
namespace {

using namespace std::chrono_literals;

struct PacedBoard {
    PacedBoard() {
        std::string text;
        EXPECT_TRUE(link.OpenBridge(text)) << text;
    }
    usb::ManualClock clock;
    SimulatedBoard board{clock, kFullSpeedPace};
    BridgeLink link{board, clock};
    MotionChipDriver driver{link};
};

TEST(BoardPace, EachExchangeTakesAFramePerTransfer) {
    const struct {
        const char* what;
        int transfers;
        std::function<int32_t(PacedBoard&)> exchange;
    } rows[] = {
        {.what = "a register read: purge, bulk out, bulk in",
         .transfers = 3,
         .exchange =
             [](PacedBoard& b) {
                 uint32_t value = 0;
                 return b.link.Read(reg::COUNTER, value);
             }},
        {.what = "a register write: purge, bulk out",
         .transfers = 2,
         .exchange = [](PacedBoard& b) { return b.link.Write(reg::PRESET_AMOUNT, 1600); }},
        {.what = "the monitor's six reads, one batch",
         .transfers = 3,
         .exchange = [](PacedBoard& b) { return ReadMonitor(b.link).bitsResult; }},
        // The second read follows a clean exchange of reads: no purge.
        {.what = "the sequence's status poll: two single reads",
         .transfers = 5,
         .exchange =
             [](PacedBoard& b) {
                 StatusBits bits{};
                 return b.driver.ReadStatusBits(bits);
             }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        PacedBoard b;
        b.clock.Advance(400us);  // somewhere inside a frame
        const auto start = b.clock.Now();
        const auto firstFrameEnd = (start / 1ms + 1) * 1ms;
        ASSERT_EQ(row.exchange(b), RESULT_OK);
        EXPECT_EQ(b.clock.Now(), firstFrameEnd + (row.transfers - 1) * 1ms);
    }
}

}  // namespace
}  // namespace vmx::sim
