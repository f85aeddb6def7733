// The last-resort stop: an exit() or quick_exit() that skips the dialog's end. A program of its
// own, without Qt's application object: exit() runs the C library's hooks as in the panel.

#include "panel/exit_stop.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "chip/register_map.h"
#include "session/chip_session.h"
#include "sim/simulated_board.h"
#include "usb/clock.h"

namespace vmx {
namespace {

constexpr const char* kNotConfirmed =
    "the stop may not have reached the chip: bridge gone: the axis may still be moving";

// An exit() or quick_exit() past the dialog runs the session's end, with its report; once the
// dialog has ended (disarmed), nothing. Each case runs in a process of its own.
TEST(ExitStop, AnExitPastTheDialogRunsTheSessionsEnd) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto exitAfterUnplug = [](bool disarm, bool quick) {
        usb::ManualClock clock;
        sim::SimulatedBoard board(clock, std::chrono::microseconds{20});
        ChipSession session(OptionsFor(BoardKind::Simulated), clock, ChipSession::Borrow(board));
        if (!session.BringUp()) std::abort();
        session.MoveContinuous(CMD_START_UD, 0, "Jog");
        board.Unplug();
        ExitStop exitStop(session, std::cerr);
        if (disarm) exitStop.Disarm();
        if (quick) std::quick_exit(3);
        std::exit(3);
    };
    EXPECT_EXIT(exitAfterUnplug(false, false), ::testing::ExitedWithCode(3),
                std::string("vmx7804: ") + kNotConfirmed);
    EXPECT_EXIT(exitAfterUnplug(false, true), ::testing::ExitedWithCode(3),
                std::string("vmx7804: ") + kNotConfirmed);
    EXPECT_EXIT(exitAfterUnplug(true, false), ::testing::ExitedWithCode(3), "^$");
}

}  // namespace
}  // namespace vmx
