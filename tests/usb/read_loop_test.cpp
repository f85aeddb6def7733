#include "usb/read_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

#include "usb/clock.h"

namespace vmx::usb {
namespace {

using std::chrono::milliseconds;

// One answer of the scripted source: `count` bytes (negative: an error code), arriving
// after `takes` of clock time. A count above the room offered fills the room and still
// reports `count`, as a faulty source would.
struct Step {
    int count;
    milliseconds takes{0};
};

// Hands out bytes numbered 1, 2, 3, ... across calls so that gaps or overwrites show.
class ScriptedSource {
  public:
    ScriptedSource(std::vector<Step> steps, ManualClock& clock)
        : steps_(std::move(steps)), clock_(clock) {}

    int operator()(std::span<uint8_t> into) {
        ++calls;
        if (next_ == steps_.size()) return 0;  // silence once the script is spent
        const Step step = steps_[next_++];
        clock_.Advance(step.takes);
        for (int i = 0; i < step.count && static_cast<std::size_t>(i) < into.size(); ++i) {
            into[static_cast<std::size_t>(i)] = ++lastByte_;
        }
        return step.count;
    }

    int calls = 0;

  private:
    std::vector<Step> steps_;
    std::size_t next_ = 0;
    uint8_t lastByte_ = 0;
    ManualClock& clock_;
};

struct ReadCase {
    const char* name;
    std::size_t wanted;
    milliseconds timeout;
    std::vector<Step> steps;
    std::size_t received;
    ReadEnd end;
    milliseconds elapsed;
    std::optional<int> calls;  // checked where the number of polls is the point
};

// Names the row in test output instead of dumping its bytes.
void PrintTo(const ReadCase& c, std::ostream* out) {
    *out << c.name;
}

class ReadWithDeadlineTest : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadWithDeadlineTest, GathersWhatArrivesWithinTheDeadline) {
    const ReadCase& c = GetParam();
    ManualClock clock;
    clock.Advance(milliseconds(5000));  // the deadline must not assume a zero origin
    const auto start = clock.Now();
    ScriptedSource source(c.steps, clock);
    std::vector<uint8_t> buffer(c.wanted + 2, 0xEE);  // two guard bytes past the span

    const ReadOutcome outcome = ReadWithDeadline(
        std::span(buffer).first(c.wanted), c.timeout, clock,
        [&source](std::span<uint8_t> into, std::chrono::nanoseconds) { return source(into); });

    EXPECT_EQ(outcome.received, c.received);
    EXPECT_EQ(outcome.end, c.end);
    EXPECT_EQ(clock.Now() - start, c.elapsed);
    if (c.calls) {
        EXPECT_EQ(source.calls, *c.calls);
    }
    for (std::size_t i = 0; i < c.received; ++i) {
        EXPECT_EQ(buffer[i], static_cast<uint8_t>(i + 1)) << "byte " << i;
    }
    EXPECT_EQ(buffer[c.wanted], 0xEE) << "wrote past the buffer";
    EXPECT_EQ(buffer[c.wanted + 1], 0xEE) << "wrote past the buffer";
}

const milliseconds k300{300};

INSTANTIATE_TEST_SUITE_P(
    Table, ReadWithDeadlineTest,
    testing::Values(
        ReadCase{"OneReadBringsAll", 6, k300, {{6}}, 6, ReadEnd::Complete, milliseconds(0), 1},
        ReadCase{"PiecesAndEmptyPollsAreJoined",
                 6,
                 k300,
                 {{2}, {0}, {0}, {3}, {1}},
                 6,
                 ReadEnd::Complete,
                 milliseconds(2),
                 5},
        ReadCase{"SilenceEndsExactlyAtTheDeadline",
                 6,
                 k300,
                 {},
                 0,
                 ReadEnd::TimedOut,
                 k300,
                 std::nullopt},
        ReadCase{"PartialAnswerIsKeptAtTheDeadline",
                 6,
                 k300,
                 {{3}},
                 3,
                 ReadEnd::TimedOut,
                 k300,
                 std::nullopt},
        ReadCase{"SlowLastPieceStillCompletes",
                 4,
                 k300,
                 {{2}, {2, milliseconds(400)}},
                 4,
                 ReadEnd::Complete,
                 milliseconds(400),
                 2},
        ReadCase{"SlowPartialPieceEndsTheWait",
                 6,
                 k300,
                 {{1}, {2, milliseconds(350)}},
                 3,
                 ReadEnd::TimedOut,
                 milliseconds(350),
                 2},
        ReadCase{"ErrorStopsAtOnceKeepingEarlierBytes",
                 6,
                 k300,
                 {{2}, {-1}, {4}},
                 2,
                 ReadEnd::Failed,
                 milliseconds(0),
                 2},
        ReadCase{"ErrorOnFirstPoll", 6, k300, {{-7}}, 0, ReadEnd::Failed, milliseconds(0), 1},
        ReadCase{"OverclaimingSourceIsAnError",
                 4,
                 k300,
                 {{2}, {5}},
                 2,
                 ReadEnd::Failed,
                 milliseconds(0),
                 2},
        ReadCase{"ZeroTimeoutPollsOnce",
                 6,
                 milliseconds(0),
                 {{2}, {4}},
                 2,
                 ReadEnd::TimedOut,
                 milliseconds(0),
                 1},
        ReadCase{"ZeroTimeoutCanStillComplete",
                 2,
                 milliseconds(0),
                 {{2}},
                 2,
                 ReadEnd::Complete,
                 milliseconds(0),
                 1},
        ReadCase{
            "EmptyBufferAsksNothing", 0, k300, {{3}}, 0, ReadEnd::Complete, milliseconds(0), 0}),
    [](const testing::TestParamInfo<ReadCase>& param) { return param.param.name; });

// A source that blocks the way a USB transfer does: it waits for its next piece, or for the
// whole time it is offered when it has nothing more to send.
TEST(ReadWithDeadlineBlocking, ASourceThatStopsPartWayIsOfferedOnlyTheTimeLeft) {
    const struct {
        const char* name;
        milliseconds timeout;
        std::vector<Step> pieces;  // then silence
        std::vector<milliseconds> offered;
        std::size_t received;
    } rows[] = {
        {.name = "part of the answer late, then nothing",
         .timeout = k300,
         .pieces = {{2, milliseconds(250)}},
         .offered = {k300, milliseconds(50)},
         .received = 2},
        {.name = "two pieces, then nothing",
         .timeout = k300,
         .pieces = {{1, milliseconds(100)}, {2, milliseconds(150)}},
         .offered = {k300, milliseconds(200), milliseconds(50)},
         .received = 3},
        {.name = "nothing at all", .timeout = k300, .pieces = {}, .offered = {k300}, .received = 0},
        {.name = "zero time-out",
         .timeout = milliseconds(0),
         .pieces = {},
         .offered = {milliseconds(0)},
         .received = 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ManualClock clock;
        clock.Advance(milliseconds(7000));
        const auto start = clock.Now();
        std::vector<milliseconds> offered;
        std::size_t next = 0;
        std::vector<uint8_t> buffer(6);

        const ReadOutcome outcome = ReadWithDeadline(
            buffer, row.timeout, clock,
            [&](std::span<uint8_t> into, std::chrono::nanoseconds timeLeft) {
                offered.push_back(std::chrono::duration_cast<milliseconds>(timeLeft));
                if (next == row.pieces.size()) {
                    clock.Advance(timeLeft);  // silence: the transfer runs out its time
                    return 0;
                }
                const Step piece = row.pieces[next++];
                clock.Advance(piece.takes);
                std::fill_n(into.begin(), piece.count, uint8_t{0x55});
                return piece.count;
            });

        EXPECT_EQ(outcome.received, row.received);
        EXPECT_EQ(outcome.end, ReadEnd::TimedOut);
        EXPECT_EQ(clock.Now() - start, row.timeout) << "the read outlasted its time-out";
        EXPECT_EQ(offered, row.offered);
    }
}

}  // namespace
}  // namespace vmx::usb
