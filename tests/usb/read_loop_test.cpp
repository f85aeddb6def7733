/*
 * Checks that ReadWithDeadline gathers bytes from a source over several polls until the buffer is
 * full, the time is up or the source fails. Sources here are scripted and share a manual clock
 * with the function under test, so elapsed times are compared exactly and no test really waits.
 * The table-driven test covers sources that answer at their own pace and looks at bytes, outcome,
 * time and number of polls. The last test uses a source that blocks for the time it is offered and
 * checks those offers.
 */
#include "usb/read_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

#include "tests/support/case_name.h"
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

    // One poll: takes the next step, lets its time pass, then fills in the bytes. A negative count
    // skips the loop and is returned as the error code.
    int operator()(std::span<uint8_t> into) {
        ++calls;
        if (next_ == steps_.size()) return 0;  // silence once the script is spent
        const Step step = steps_[next_++];
        clock_.Advance(step.takes);
        // Stops at the end of the room even when the step claims more, so an overclaiming source
        // is tested through its return value without the source itself writing out of bounds.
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
    // Shared with the function under test, so the time a step takes also counts against the
    // deadline.
    ManualClock& clock_;
};

// One script with the outcome expected of it. `received` counts from the start of the buffer and
// includes bytes that came before a time-out or an error.
struct ReadCase {
    const char* what;
    std::size_t wanted;
    milliseconds timeout;
    std::vector<Step> steps;
    std::size_t received;
    ReadEnd end;
    milliseconds elapsed;
    std::optional<int> calls = std::nullopt;  // checked where the number of polls is the point
};

// Names the row in test output instead of dumping its bytes.
void PrintTo(const ReadCase& c, std::ostream* out) {
    *out << c.what;
}

class ReadWithDeadlineTest : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadWithDeadlineTest, GathersWhatArrivesWithinTheDeadline) {
    const ReadCase& c = GetParam();
    ManualClock clock;
    clock.Advance(milliseconds(5000));  // the deadline must not assume a zero origin
    const auto start = clock.Now();
    ScriptedSource source(c.steps, clock);
    std::vector<uint8_t> buffer(c.wanted + 2, 0xEE);  // two guard bytes past the span

    // The callback ignores the time it is offered, as these steps take the time the script says.
    // The source is captured by reference because its call count is read afterwards.
    const ReadOutcome outcome = ReadWithDeadline(
        std::span(buffer).first(c.wanted), c.timeout, clock,
        [&source](std::span<uint8_t> into, std::chrono::nanoseconds) { return source(into); });

    EXPECT_EQ(outcome.received, c.received);
    EXPECT_EQ(outcome.end, c.end);
    EXPECT_EQ(clock.Now() - start, c.elapsed);
    if (c.calls) {
        EXPECT_EQ(source.calls, *c.calls);
    }
    // The source numbers its bytes across polls, so byte i must be i + 1; a piece stored at the
    // wrong offset or over an earlier one breaks the run.
    for (std::size_t i = 0; i < c.received; ++i) {
        EXPECT_EQ(buffer[i], static_cast<uint8_t>(i + 1)) << "byte " << i;
    }
    EXPECT_EQ(buffer[c.wanted], 0xEE) << "wrote past the buffer";
    EXPECT_EQ(buffer[c.wanted + 1], 0xEE) << "wrote past the buffer";
}

const milliseconds k300{300};

// Two empty polls cost 2 ms in "pieces and empty polls", as the loop pauses 1 ms after each. A
// piece that fills the buffer counts as Complete even at 400 ms of 300, while one that arrives at
// 350 ms and leaves room is kept but ends the wait. For "overclaiming", 2 of 4 bytes are in, so a
// claim of 5 exceeds the room of 2 and none of it is counted. A zero time-out still gets one poll;
// an empty buffer gets none.
const ReadCase kReadCases[] = {
    {.what = "one read brings all",
     .wanted = 6,
     .timeout = k300,
     .steps = {{6}},
     .received = 6,
     .end = ReadEnd::Complete,
     .elapsed = milliseconds(0),
     .calls = 1},
    {.what = "pieces and empty polls are joined",
     .wanted = 6,
     .timeout = k300,
     .steps = {{2}, {0}, {0}, {3}, {1}},
     .received = 6,
     .end = ReadEnd::Complete,
     .elapsed = milliseconds(2),
     .calls = 5},
    {.what = "silence ends exactly at the deadline",
     .wanted = 6,
     .timeout = k300,
     .steps = {},
     .received = 0,
     .end = ReadEnd::TimedOut,
     .elapsed = k300},
    {.what = "partial answer is kept at the deadline",
     .wanted = 6,
     .timeout = k300,
     .steps = {{3}},
     .received = 3,
     .end = ReadEnd::TimedOut,
     .elapsed = k300},
    {.what = "slow last piece still completes",
     .wanted = 4,
     .timeout = k300,
     .steps = {{2}, {2, milliseconds(400)}},
     .received = 4,
     .end = ReadEnd::Complete,
     .elapsed = milliseconds(400),
     .calls = 2},
    {.what = "slow partial piece ends the wait",
     .wanted = 6,
     .timeout = k300,
     .steps = {{1}, {2, milliseconds(350)}},
     .received = 3,
     .end = ReadEnd::TimedOut,
     .elapsed = milliseconds(350),
     .calls = 2},
    {.what = "error stops at once keeping earlier bytes",
     .wanted = 6,
     .timeout = k300,
     .steps = {{2}, {-1}, {4}},
     .received = 2,
     .end = ReadEnd::Failed,
     .elapsed = milliseconds(0),
     .calls = 2},
    {.what = "error on first poll",
     .wanted = 6,
     .timeout = k300,
     .steps = {{-7}},
     .received = 0,
     .end = ReadEnd::Failed,
     .elapsed = milliseconds(0),
     .calls = 1},
    {.what = "overclaiming source is an error",
     .wanted = 4,
     .timeout = k300,
     .steps = {{2}, {5}},
     .received = 2,
     .end = ReadEnd::Failed,
     .elapsed = milliseconds(0),
     .calls = 2},
    {.what = "zero timeout polls once",
     .wanted = 6,
     .timeout = milliseconds(0),
     .steps = {{2}, {4}},
     .received = 2,
     .end = ReadEnd::TimedOut,
     .elapsed = milliseconds(0),
     .calls = 1},
    {.what = "zero timeout can still complete",
     .wanted = 2,
     .timeout = milliseconds(0),
     .steps = {{2}},
     .received = 2,
     .end = ReadEnd::Complete,
     .elapsed = milliseconds(0),
     .calls = 1},
    {.what = "empty buffer asks nothing",
     .wanted = 0,
     .timeout = k300,
     .steps = {{3}},
     .received = 0,
     .end = ReadEnd::Complete,
     .elapsed = milliseconds(0),
     .calls = 0},
};

// The last argument makes the test names, which gtest requires to be unique within the suite.
INSTANTIATE_TEST_SUITE_P(Table, ReadWithDeadlineTest, testing::ValuesIn(kReadCases),
                         testsupport::NameFromWhat{});

// A source that blocks the way a USB transfer does: it waits for its next piece, or for the
// whole time it is offered when it has nothing more to send.
TEST(ReadWithDeadlineBlocking, ASourceThatStopsPartWayIsOfferedOnlyTheTimeLeft) {
    // `offered` lists the time left at each poll. With pieces that take 100 and 150 ms out of 300,
    // the offers are 300, 200 and 50. A zero time-out is offered as zero, so a callback that hands
    // it to libusb has to guard against its meaning of no limit.
    const struct {
        const char* what;
        milliseconds timeout;
        std::vector<Step> pieces;  // then silence
        std::vector<milliseconds> offered;
        std::size_t received;
    } rows[] = {
        {.what = "part of the answer late, then nothing",
         .timeout = k300,
         .pieces = {{2, milliseconds(250)}},
         .offered = {k300, milliseconds(50)},
         .received = 2},
        {.what = "two pieces, then nothing",
         .timeout = k300,
         .pieces = {{1, milliseconds(100)}, {2, milliseconds(150)}},
         .offered = {k300, milliseconds(200), milliseconds(50)},
         .received = 3},
        {.what = "nothing at all", .timeout = k300, .pieces = {}, .offered = {k300}, .received = 0},
        {.what = "zero time-out",
         .timeout = milliseconds(0),
         .pieces = {},
         .offered = {milliseconds(0)},
         .received = 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ManualClock clock;
        clock.Advance(milliseconds(7000));
        const auto start = clock.Now();
        std::vector<milliseconds> offered;
        std::size_t next = 0;
        std::vector<uint8_t> buffer(6);

        const ReadOutcome outcome = ReadWithDeadline(
            buffer, row.timeout, clock,
            [&](std::span<uint8_t> into, std::chrono::nanoseconds timeLeft) {
                // The cast drops fractions of a millisecond, but all times here are whole, so
                // nothing is lost.
                offered.push_back(std::chrono::duration_cast<milliseconds>(timeLeft));
                if (next == row.pieces.size()) {
                    clock.Advance(timeLeft);  // silence: the transfer runs out its time
                    return 0;
                }
                const Step piece = row.pieces[next++];
                clock.Advance(piece.takes);
                // Fills without checking the room: the rows send at most 3 bytes in all into a
                // buffer of 6.
                std::fill_n(into.begin(), piece.count, uint8_t{0x55});
                return piece.count;
            });

        EXPECT_EQ(outcome.received, row.received);
        // Holds for every row, since none sends the 6 bytes that would complete the read.
        EXPECT_EQ(outcome.end, ReadEnd::TimedOut);
        // Offering the full time-out again after a piece would show here: 250 ms plus another 300
        // would make 550.
        EXPECT_EQ(clock.Now() - start, row.timeout) << "the read outlasted its time-out";
        EXPECT_EQ(offered, row.offered);
    }
}

}  // namespace
}  // namespace vmx::usb
