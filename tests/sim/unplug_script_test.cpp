// The board unplugged at every channel call of a mixed script in turn (bring-up, register reads
// and writes, commands, driver operations, closing and a second bring-up): the operation that
// loses the board reports the failure of its first failed access within its time-outs, and no
// later operation succeeds.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bridge/bridge_link.h"
#include "chip/motion_chip_driver.h"
#include "chip/register_access.h"
#include "sim/simulated_board.h"
#include "usb/clock.h"

namespace vmx {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Forwards to the link and notes the channel calls each register access made.
class CallSpanAccess final : public RegisterAccess {
  public:
    struct Span {
        bool read;
        uint32_t begin;  // channel calls [begin, end)
        uint32_t end;
    };

    CallSpanAccess(RegisterAccess& inner, const sim::SimulatedBoard& board)
        : inner_(inner), board_(board) {}

    int32_t ReadRegister(uint8_t registerNumber, uint16_t byteCount, uint32_t& value) override {
        const uint32_t begin = board_.channelCalls();
        const int32_t result = inner_.ReadRegister(registerNumber, byteCount, value);
        spans.push_back({true, begin, board_.channelCalls()});
        return result;
    }
    int32_t WriteRegister(uint8_t registerNumber, uint16_t byteCount, uint32_t value) override {
        const uint32_t begin = board_.channelCalls();
        const int32_t result = inner_.WriteRegister(registerNumber, byteCount, value);
        spans.push_back({false, begin, board_.channelCalls()});
        return result;
    }

    std::vector<Span> spans;

  private:
    RegisterAccess& inner_;
    const sim::SimulatedBoard& board_;
};

struct Rig {
    usb::ManualClock clock;
    sim::SimulatedBoard board{clock};
    BridgeLink link{board, clock};
    CallSpanAccess access{link, board};
    MotionChipDriver driver{access};
    std::string text;  // the latest bring-up's status text
};

enum class Kind { BringUp, Accesses, Close };

constexpr int32_t kNotReady = 1;  // a bring-up's result when the bridge did not come up
// The bring-up's channel calls: reset, purge, reset, bit mode, time-outs, 0xAA, the read of the
// answer, the set-up sequence, time-outs. Losing the board up to the read fails the check, at
// the set-up write the set-up; the last time-outs are not looked at, so losing it there shows
// only at the next access.
constexpr uint32_t kSyncReadCall = 6;
constexpr uint32_t kSetupWriteCall = 7;

struct Operation {
    const char* name;
    Kind kind;
    std::function<int32_t(Rig&)> run;
};

const std::vector<Operation>& Script() {
    static const std::vector<Operation> script{
        {"bring-up", Kind::BringUp,
         [](Rig& r) { return r.link.OpenBridge(r.text) ? RESULT_OK : kNotReady; }},
        {"write DECEL_RATE", Kind::Accesses,
         [](Rig& r) { return r.access.Write(reg::DECEL_RATE, 0x0A0B); }},
        {"read DECEL_RATE", Kind::Accesses,
         [](Rig& r) {
             uint32_t value = 0;
             return r.access.Read(reg::DECEL_RATE, value);
         }},
        {"stop command", Kind::Accesses, [](Rig& r) { return r.access.WriteCommand(CMD_STOP); }},
        {"SetSpeed", Kind::Accesses,
         [](Rig& r) {
             return r.driver.SetSpeed({100, 800, 0.3, 0.3, 0}, CMD_START_UD);
         }},
        {"MovePreset", Kind::Accesses,
         [](Rig& r) { return r.driver.MovePreset(CMD_START_UD, 1600); }},
        {"ReadStatusBits", Kind::Accesses,
         [](Rig& r) {
             StatusBits bits{};
             return r.driver.ReadStatusBits(bits);
         }},
        {"ReadCounter", Kind::Accesses,
         [](Rig& r) {
             int32_t counter = 0;
             return r.driver.ReadCounter(counter);
         }},
        {"close", Kind::Close,
         [](Rig& r) {
             r.link.CloseBridge();
             return RESULT_OK;
         }},
        {"bring-up again", Kind::BringUp,
         [](Rig& r) { return r.link.OpenBridge(r.text) ? RESULT_OK : kNotReady; }},
        {"read COUNTER", Kind::Accesses,
         [](Rig& r) {
             uint32_t value = 0;
             return r.access.Read(reg::COUNTER, value);
         }},
    };
    return script;
}

// What each operation did on a board that stays.
struct Baseline {
    uint32_t begin;  // channel calls [begin, end)
    uint32_t end;
    int32_t result;
    nanoseconds elapsed;
    std::vector<CallSpanAccess::Span> spans;
};

std::vector<Baseline> RunWithoutFault() {
    Rig rig;
    std::vector<Baseline> baseline;
    for (const Operation& op : Script()) {
        Baseline b{};
        b.begin = rig.board.channelCalls();
        rig.access.spans.clear();
        const auto before = rig.clock.Now();
        b.result = op.run(rig);
        b.elapsed = rig.clock.Now() - before;
        b.end = rig.board.channelCalls();
        b.spans = rig.access.spans;
        EXPECT_EQ(b.result, RESULT_OK) << op.name << " fails without a fault";
        baseline.push_back(b);
    }
    return baseline;
}

TEST(UnplugScript, EveryOperationFailsFromTheCallThatLosesTheBoard) {
    const std::vector<Baseline> baseline = RunWithoutFault();
    const uint32_t total = baseline.back().end;
    ASSERT_GT(total, 50u);

    // total itself unplugs after the script: everything must then go as without a fault.
    for (uint32_t unplugAt = 0; unplugAt <= total; ++unplugAt) {
        SCOPED_TRACE("unplugged at channel call " + std::to_string(unplugAt));
        Rig rig;
        rig.board.InjectFault({sim::Fault::UnplugAtCall, unplugAt, 0});
        bool failedBefore = false;  // an access has failed since the last bring-up
        for (std::size_t i = 0; i < Script().size(); ++i) {
            const Operation& op = Script()[i];
            const Baseline& base = baseline[i];
            SCOPED_TRACE(op.name);
            const bool open = rig.link.isOpen();
            const uint32_t callsBefore = rig.board.channelCalls();
            const auto before = rig.clock.Now();
            const int32_t result = op.run(rig);
            const nanoseconds elapsed = rig.clock.Now() - before;
            const nanoseconds readTimeout = milliseconds(rig.board.readTimeoutMs());

            if (unplugAt >= base.end || op.kind == Kind::Close) {
                EXPECT_EQ(result, base.result);
                EXPECT_EQ(elapsed, base.elapsed);
            } else if (op.kind == Kind::BringUp && unplugAt < base.begin) {
                EXPECT_EQ(result, kNotReady);
                EXPECT_EQ(rig.text, "USB1 not responding");
                EXPECT_EQ(elapsed, nanoseconds(0));
            } else if (op.kind == Kind::BringUp && unplugAt - base.begin <= kSyncReadCall) {
                EXPECT_EQ(result, kNotReady);
                EXPECT_EQ(rig.text, "No response from DLP-USB2 (0x00)");
                // The settle pause and two sync reads of the time-out that was set, if any.
                EXPECT_EQ(elapsed, milliseconds(150) + 2 * readTimeout);
                EXPECT_LE(elapsed, milliseconds(150 + 2 * 3000));
                EXPECT_EQ(rig.link.bridgeReady(), 0);
                EXPECT_FALSE(rig.link.isOpen());
            } else if (op.kind == Kind::BringUp && unplugAt - base.begin == kSetupWriteCall) {
                EXPECT_EQ(result, kNotReady);
                EXPECT_EQ(rig.text, "USB1 not responding");
                EXPECT_FALSE(rig.link.isOpen());
            } else if (op.kind == Kind::BringUp) {
                EXPECT_EQ(result, RESULT_OK) << "the check passed before the board went";
            } else {
                // The first access that makes a call at or after the unplug fails, and ends
                // the operation with its code.
                const CallSpanAccess::Span* failing = nullptr;
                for (const CallSpanAccess::Span& span : base.spans) {
                    if (span.end > unplugAt) {
                        failing = &span;
                        break;
                    }
                }
                ASSERT_NE(failing, nullptr);
                EXPECT_EQ(result, failing->read ? ERR_READ : ERR_WRITE);
                if (open) {
                    // A read that loses the board at its last call, the read of the answer,
                    // waits out the channel's read time-out once; one whose frame did not go
                    // out reads nothing, and writes never wait. After the first failure every
                    // exchange starts with the engine's reset, whose first request fails at once.
                    const bool waits =
                        failing->read && !failedBefore && unplugAt == failing->end - 1;
                    EXPECT_EQ(elapsed, waits ? readTimeout : nanoseconds(0));
                    EXPECT_LE(readTimeout, milliseconds(3000));
                    failedBefore = true;
                } else {
                    // The bring-up failed: no call is made on the null handle.
                    EXPECT_EQ(elapsed, nanoseconds(0));
                    EXPECT_EQ(rig.board.channelCalls(), callsBefore);
                }
            }
        }
        if (unplugAt < total) {
            uint32_t value = 0;
            EXPECT_EQ(rig.link.Read(reg::STATUS, value), ERR_READ) << "the board came back";
        }
    }
}

}  // namespace
}  // namespace vmx
