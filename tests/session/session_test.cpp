// The chip session on the simulated board and a manual clock: the choice of bridge, the
// bring-up, what views are told, the fine readings, waits that end on cancel, and its end.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "session/chip_session.h"
#include "sim/simulated_board.h"
#include "usb/clock.h"

namespace vmx {
namespace {

using namespace std::chrono_literals;

// Bridges made here differ only in serial and path, the two things a session can be told to choose
// by.
usb::BridgeInfo Bridge(std::string serial, std::string path) {
    return usb::BridgeInfo{std::move(serial),    "Dual RS232", std::move(path), 0x0403, 0x6010,
                           usb::BridgeAccess::Ok};
}

// The simulated board behind a list of bridges the test sets: the session chooses among
// them and the board answers whichever it opens.
class ListedBoard final : public usb::DeviceLibrary {
  public:
    ListedBoard(usb::Clock& clock, std::vector<usb::BridgeInfo>& listed, usb::BridgeMatch& selected)
        : board_(clock, std::chrono::microseconds(200)), listed_(listed), selected_(selected) {}
    usb::Status Open(std::string_view description, uint32_t flags,
                     std::unique_ptr<usb::Channel>& channel) override {
        const bool any = std::any_of(listed_.begin(), listed_.end(),
                                     [this](const auto& b) { return selected_.Matches(b); });
        if (!any) return usb::Status::DeviceNotFound;
        // A node the user may not open yet refuses, as the kernel does; "busy" is only what
        // the listing guessed.
        const bool forbidden = std::any_of(listed_.begin(), listed_.end(), [this](const auto& b) {
            return selected_.Matches(b) && b.access == usb::BridgeAccess::NoPermission;
        });
        if (forbidden) return usb::Status::DeviceNotOpened;
        return board_.Open(description, flags, channel);
    }
    usb::Status List(std::vector<usb::BridgeInfo>& found) override {
        found = listed_;
        return usb::Status::Ok;
    }
    void Select(const usb::BridgeMatch& match) override { selected_ = match; }
    sim::SimulatedBoard& board() { return board_; }

  private:
    sim::SimulatedBoard board_;
    std::vector<usb::BridgeInfo>& listed_;
    usb::BridgeMatch& selected_;
};

// Turns each callback into one line of text and keeps them in the order of arrival, so the tests
// can check order and content together. The elapsed times are dropped, which keeps the texts
// independent of timing.
struct Seen final : SessionObserver {
    std::vector<std::string> events;
    void OnReading(const MonitorReading& reading, std::chrono::nanoseconds) override {
        events.push_back("reading " + std::to_string(reading.bits.condition));
    }
    void OnPoll(const StatusBits& bits, int32_t result, std::chrono::nanoseconds) override {
        events.push_back("poll " + std::to_string(bits.condition) + " " + std::to_string(result));
    }
    void OnCommand(std::string_view name, int32_t result, std::chrono::nanoseconds) override {
        events.push_back("command " + std::string(name) + " " + std::to_string(result));
    }
    void OnBridge(const BridgeEvent& event) override {
        // The event kind is written as its number, so the expected texts "bridge 0" and "bridge 2"
        // depend on the order of that enumeration.
        events.push_back("bridge " + std::to_string(int(event.kind)) + " " + event.statusText);
    }
    // Counts the events that start with the prefix. Callers include the blank after the word, as
    // in "poll ", so that only the whole word matches.
    std::size_t Count(std::string_view prefix) const {
        return std::size_t(std::count_if(events.begin(), events.end(), [prefix](const auto& e) {
            return e.rfind(prefix, 0) == 0;
        }));
    }
};

class SessionTest : public ::testing::Test {
  protected:
    std::unique_ptr<ChipSession> Make(std::string device = {}) {
        SessionOptions options;
        options.board = BoardKind::Simulated;
        options.device = std::move(device);
        options.trace = &trace;
        options.programName = "test";
        return std::make_unique<ChipSession>(
            options, clock,
            [this](BoardKind, usb::Clock& c) -> std::unique_ptr<usb::DeviceLibrary> {
                auto board = std::make_unique<ListedBoard>(c, listed, selected);
                made = board.get();
                return board;
            });
    }
    // The trace's access lines, without the time column.
    std::vector<std::string> Accesses() const {
        std::vector<std::string> lines;
        std::istringstream in(trace.str());
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line[0] == '#') continue;
            lines.push_back(line.substr(line.find(' ') + 1));
        }
        return lines;
    }

    usb::ManualClock clock;
    ListedBoard* made = nullptr;  // the last session's board
    std::vector<usb::BridgeInfo> listed{Bridge("FT1", "1-1")};
    usb::BridgeMatch selected;
    std::ostringstream trace;
};

TEST_F(SessionTest, ChoosesTheBridgeNamedOrTheOnlyOne) {
    struct Case {
        const char* what;
        std::vector<usb::BridgeInfo> listed;
        std::string device;
        bool ready;
        std::string caption;
    };
    const Case cases[] = {
        {"the only bridge", {Bridge("FT1", "1-1")}, "", true, "FT1"},
        {"a blank part by its path", {Bridge("", "1-1.2")}, "", true, "@1-1.2"},
        {"a blank part named @PATH",
         {Bridge("FT1", "1-1"), Bridge("", "1-2")},
         "@1-2",
         true,
         "@1-2"},
        {"a clone by its path",
         {Bridge("FT1", "1-1"), Bridge("FT1", "1-2")},
         "1-2",
         true,
         "FT1@1-2"},
        {"a clone by SERIAL@PATH",
         {Bridge("FT1", "1-1"), Bridge("FT1", "1-2")},
         "FT1@1-2",
         true,
         "FT1@1-2"},
        {"a serial with an @ in it",
         {Bridge("a@b", "1-1"), Bridge("c", "1-2")},
         "a@b@1-1",
         true,
         "a@b@1-1"},  // as --device takes it: "a@b" alone would be serial a at b
        {"a serial that looks like a path",
         {Bridge("1-2", "1-1"), Bridge("FT2", "1-2")},
         "1-2",
         true,
         "1-2"},
        {"a clone's serial alone",
         {Bridge("FT1", "1-1"), Bridge("FT1", "1-2")},
         "FT1",
         false,
         "FT1 names 2 bridges: choose one with --device FT1@1-1 or --device FT1@1-2"},
        {"SERIAL@PATH where the path holds another part",
         {Bridge("FT1", "1-1"), Bridge("FT2", "1-2")},
         "FT1@1-2",
         false,
         "FT1@1-2 not found; bridges here: FT1 at 1-1, FT2 at 1-2"},
        {"two clones and no choice",
         {Bridge("FT1", "1-1"), Bridge("FT1", "1-2")},
         "",
         false,
         "2 bridges found: choose one with --device SERIAL@PATH"},
        {"by serial among two", {Bridge("FT1", "1-1"), Bridge("FT2", "1-2")}, "FT2", true, "FT2"},
        {"by path among two", {Bridge("FT1", "1-1"), Bridge("FT2", "1-2")}, "1-1", true, "FT1"},
        {"two and no choice",
         {Bridge("FT1", "1-1"), Bridge("FT2", "1-2")},
         "",
         false,
         "2 bridges found: choose one with --device SERIAL"},
        {"the one named is not there",
         {Bridge("FT1", "1-1")},
         "FT9",
         false,
         "FT9 not found; bridges here: FT1 at 1-1"},
        {"a busy part",
         {{"FT1", "Dual RS232", "1-1", 0x0403, 0x6010, usb::BridgeAccess::Busy}},
         "",
         true,
         "FT1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        listed = c.listed;
        trace.str("");
        auto session = Make(c.device);
        EXPECT_EQ(session->BringUp(), c.ready);
        EXPECT_EQ(session->statusText(), c.ready ? kTextReady : kTextNotResponding);
        if (c.ready) {
            EXPECT_EQ(session->BridgeCaption(), c.caption);
        } else {
            EXPECT_EQ(session->WhyNotUp(), c.caption);
            // Nothing was opened, so nothing was sent.
            EXPECT_TRUE(Accesses().empty());
        }
    }
}

// The bridge named at the start but plugged in later is chosen when it comes: the caption
// names it as it would have at the start.
TEST_F(SessionTest, ABridgeNamedButMissingAtTheStartIsChosenWhenItComes) {
    listed = {Bridge("FT1", "1-1")};
    auto session = Make("FT2");
    EXPECT_FALSE(session->BringUp());
    EXPECT_EQ(session->state(), BridgeState::Missing);
    EXPECT_EQ(session->BridgeCaption(), "FT2 not found; bridges here: FT1 at 1-1");
    listed.push_back(Bridge("FT2", "1-2"));
    clock.Advance(kReplugLookPeriod);
    EXPECT_TRUE(session->Service());
    EXPECT_TRUE(session->ready());
    EXPECT_EQ(session->BridgeCaption(), "FT2");
    EXPECT_EQ(selected.serial, "FT2") << "no other bridge may be opened";
}

// A re-plug finds exactly the part that went: by its serial where that was unique, by its
// serial and port where a clone shares the serial, by its port (and a blank serial) for a blank
// part; parts that arrive meanwhile are not taken for it.
TEST_F(SessionTest, AReplugFindsTheSamePartAndNoOther) {
    struct Case {
        const char* what;
        std::vector<usb::BridgeInfo> before;
        std::string device;
        std::vector<usb::BridgeInfo> back;  // what the look finds after the part went
        bool ready;
        std::string openedAt;  // where the part brought back sits
    };
    const Case cases[] = {
        {"a unique serial, back at another port",
         {Bridge("FT1", "1-1")},
         "",
         {Bridge("FT1", "1-3")},
         true,
         "1-3"},
        {"a clone, back at its port beside its twin",
         {Bridge("FT1", "1-1"), Bridge("FT1", "1-2")},
         "FT1@1-2",
         {Bridge("FT1", "1-1"), Bridge("FT1", "1-2")},
         true,
         "1-2"},
        {"a clone, its twin still there and it away",
         {Bridge("FT1", "1-1"), Bridge("FT1", "1-2")},
         "1-2",
         {Bridge("FT1", "1-1")},
         false,
         ""},
        {"a blank part, a part with a serial at its port",
         {Bridge("", "1-1")},
         "",
         {Bridge("FT7", "1-1")},
         false,
         ""},
        {"a blank part, back at its port",
         {Bridge("", "1-1")},
         "",
         {Bridge("FT7", "1-2"), Bridge("", "1-1")},
         true,
         "1-1"},
        {"a serial that looks like a path, another part at that path",
         {Bridge("1-2", "1-1"), Bridge("FT2", "1-2")},
         "1-2",
         {Bridge("FT2", "1-2")},
         false,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        listed = c.before;
        auto session = Make(c.device);
        ASSERT_TRUE(session->BringUp());
        // The part goes: its next access finds the channel gone.
        listed.clear();
        made->board().Unplug();
        session->ReadMonitor();
        session->Service();
        ASSERT_EQ(session->state(), BridgeState::Gone);
        listed = c.back;
        made->board().Replug();
        clock.Advance(kReplugLookPeriod);
        session->Service();
        EXPECT_EQ(session->ready(), c.ready);
        if (c.ready) {
            EXPECT_EQ(selected.path, c.openedAt) << "the part opened";
        }
    }
}

// A part back before it may be opened (udev not done yet) is brought up as soon as the listing
// says it may be; meanwhile the caption says why it is not up.
TEST_F(SessionTest, APartBackBeforeItsPermissionIsBroughtUpOnceItMayBeOpened) {
    auto session = Make();
    ASSERT_TRUE(session->BringUp());
    listed.clear();
    made->board().Unplug();
    session->ReadMonitor();
    session->Service();
    ASSERT_EQ(session->state(), BridgeState::Gone);
    listed = {{"FT1", "Dual RS232", "1-1", 0x0403, 0x6010, usb::BridgeAccess::NoPermission}};
    made->board().Replug();
    clock.Advance(kReplugLookPeriod);
    session->Service();
    EXPECT_FALSE(session->ready());
    EXPECT_EQ(session->BridgeCaption(), "FT1: no permission yet");
    listed.front().access = usb::BridgeAccess::Ok;
    clock.Advance(kReplugLookPeriod);
    session->Service();
    EXPECT_TRUE(session->ready());
    EXPECT_EQ(session->BridgeCaption(), "FT1");
}

// A part pulled while it is being brought up is gone, not a bridge that answered wrongly.
TEST(SessionBringUp, APartPulledDuringItsBringUpIsReportedGone) {
    for (uint32_t at = 1; at < 8; ++at) {
        SCOPED_TRACE("pulled at channel call " + std::to_string(at));
        usb::ManualClock clock;
        sim::SimulatedBoard board(clock, std::chrono::microseconds(20));
        board.InjectFault({sim::Fault::UnplugAtCall, at});
        ChipSession session(OptionsFor(BoardKind::Simulated), clock, ChipSession::Borrow(board));
        EXPECT_FALSE(session.BringUp());
        EXPECT_EQ(session.statusText(), kTextNotResponding);
        EXPECT_EQ(session.state(), BridgeState::Missing);
        EXPECT_EQ(session.WhyNotUp(), "VMXSIM01 left during its bring-up");
        board.Replug();
        clock.Advance(kReplugLookPeriod);
        EXPECT_TRUE(session.Service());
        EXPECT_TRUE(session.ready()) << "brought up once it is back";
    }
}

TEST_F(SessionTest, ViewsHearReadingsCommandsAndPolls) {
    auto session = Make();
    Seen seen;
    session->AddObserver(&seen);
    ASSERT_TRUE(session->BringUp());
    session->ReadMonitor();
    EXPECT_EQ(session->SetSpeed(SequenceProfile(), CMD_START_UD, "SetSpd"), RESULT_OK);
    EXPECT_EQ(session->MovePreset(CMD_START_UD, 100, "Inc"), RESULT_OK);
    const WaitOutcome waited = session->WaitForStop(10s, 1ms);
    EXPECT_EQ(waited.result, RESULT_OK);
    EXPECT_FALSE(waited.timedOut);
    EXPECT_EQ(seen.events.front(), "bridge 0 DLP-USB2 ready.");
    EXPECT_EQ(seen.events[1], "reading 0");
    EXPECT_EQ(seen.events[2], "command SetSpd 0");
    EXPECT_EQ(seen.events[3], "command Inc 0");
    EXPECT_GT(seen.Count("poll "), 1u);
    EXPECT_EQ(seen.events.back(), "poll 0 0");

    session->RemoveObserver(&seen);
    session->ReadMonitor();
    EXPECT_EQ(seen.events.back(), "poll 0 0");
}

// A view that leaves while it is told (a window closed by what it was shown) skips nobody.
TEST_F(SessionTest, AViewThatLeavesWhileToldSkipsNoOther) {
    // Removes itself from inside the callback, while the session is still going through its
    // observers.
    struct Leaving final : SessionObserver {
        ChipSession* session = nullptr;
        int told = 0;
        void OnReading(const MonitorReading&, std::chrono::nanoseconds) override {
            ++told;
            session->RemoveObserver(this);
        }
    };
    auto session = Make();
    Leaving leaving;
    leaving.session = session.get();
    Seen after;
    session->AddObserver(&leaving);
    // Registered behind the one that leaves. If the removal moved this observer into the place
    // already passed, it would miss the first reading and count 1 instead of 2.
    session->AddObserver(&after);
    ASSERT_TRUE(session->BringUp());
    session->ReadMonitor();
    session->ReadMonitor();
    EXPECT_EQ(leaving.told, 1);
    EXPECT_EQ(after.Count("reading "), 2u);
}

TEST_F(SessionTest, FineReadingsOnlyWhileAViewAsksAndAMoveRuns) {
    auto session = Make();
    Seen seen;
    session->AddObserver(&seen);
    ASSERT_TRUE(session->BringUp());
    session->SetSpeed(SequenceProfile(), CMD_START_UD, "SetSpd");
    session->MovePreset(CMD_START_UD, 400, "Inc");
    // A move is running, so the missing request is the only reason for no reading.
    EXPECT_FALSE(session->FineTick()) << "no view asked";

    session->RequestFinePace(true);
    int taken = 0;
    // The limit of 100000 steps of 1 ms is 100 s of simulated time. A move that never ended would
    // stop the loop there and fail the check after it instead of hanging.
    for (int i = 0; i < 100000 && session->fineActive(); ++i) {
        // Most steps are shorter than the fine period, so only those that really took a reading
        // are counted.
        if (session->FineTick()) ++taken;
        clock.Advance(1ms);
    }
    EXPECT_FALSE(session->fineActive()) << "the move ended";
    EXPECT_GT(taken, 10);
    // At least the fine period apart: about one a 10 ms over the move, never more.
    EXPECT_EQ(seen.Count("reading "), std::size_t(taken));
    // The last reading must show the stopped axis: fine readings may not end before a view has
    // seen condition 0.
    EXPECT_EQ(seen.events.back(), "reading 0");
    session->RequestFinePace(false);
}

TEST_F(SessionTest, WaitsEndOnCancelAndTheEndStopsTheChipOnce) {
    auto session = Make();
    ASSERT_TRUE(session->BringUp());
    session->SetSpeed(SequenceProfile(), CMD_START_UD, "SetSpd");
    session->MoveContinuous(CMD_START_UD, 0, "Jog");
    session->Cancel();
    const auto before = clock.Now();
    const WaitOutcome waited = session->WaitForStop(60s, 1ms);
    EXPECT_EQ(waited.result, RESULT_OK);
    EXPECT_TRUE(waited.interrupted) << "a cancel is no time-out";
    EXPECT_FALSE(waited.timedOut);
    EXPECT_LT(clock.Now() - before, 50ms);

    session->SetStopOnEnd(true, CMD_SD_STOP);
    session->End();
    session->End();
    const auto lines = Accesses();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "command COMMAND/1 0x32 0 RESULT_OK"), 1);
    ASSERT_GE(lines.size(), 2u);
    // The stop, then one look at STATUS: decelerating, so the stop is confirmed.
    EXPECT_EQ(lines[lines.size() - 2], "command COMMAND/1 0x32 0 RESULT_OK");
    EXPECT_EQ(lines.back(), "read STATUS/4 0x0b000000 0 RESULT_OK");
}

TEST_F(SessionTest, AnEndWithoutAReadyBridgeWritesNothing) {
    // Two bridges and no name given: the session refuses to choose, so no channel is open when it
    // ends.
    listed = {Bridge("FT1", "1-1"), Bridge("FT2", "1-2")};
    auto session = Make();
    EXPECT_FALSE(session->BringUp());
    session->End();
    EXPECT_TRUE(Accesses().empty());
}

TEST_F(SessionTest, TheSequencePublishesItsPolls) {
    auto session = Make();
    Seen seen;
    session->AddObserver(&seen);
    ASSERT_TRUE(session->BringUp());
    const SequenceOutcome outcome = session->RunSequence();
    EXPECT_EQ(outcome.step, SequenceStep::Done);
    EXPECT_FALSE(session->sequenceRunning());
    EXPECT_GT(seen.Count("poll "), 2u);
    // The sequence reports through OnPoll alone, so a view that waits for OnReading is told
    // nothing while it runs.
    EXPECT_EQ(seen.Count("reading "), 0u) << "the polls read STATUS and PORT_STATUS only";
}

TEST(SessionTrace, AFailedTraceWriteIsToldOnce) {
    usb::ManualClock clock;
    std::ostringstream errors;
    std::ostringstream trace;
    trace.setstate(std::ios::badbit);  // a full disk: every write fails
    SessionOptions options;
    options.board = BoardKind::Simulated;
    options.trace = &trace;
    options.tracePath = "t.trace";
    options.errors = &errors;
    options.programName = "test";
    ChipSession session(options, clock, [](BoardKind, usb::Clock& c) {
        return std::unique_ptr<usb::DeviceLibrary>(std::make_unique<sim::SimulatedBoard>(c));
    });
    ASSERT_TRUE(session.BringUp());
    // Gives the session something more to trace after the bring-up, so a message repeated for each
    // failed write would show.
    session.ReadMonitor();
    EXPECT_TRUE(session.traceFailed());
    const std::string told = errors.str();
    EXPECT_EQ(told.rfind("test: cannot write the trace 't.trace'", 0), 0u) << told;
    // Each message ends in a line break, so one line break means one message.
    EXPECT_EQ(std::count(told.begin(), told.end(), '\n'), 1);
}

// The session's own look after its bridge: an unplug at every channel call of a run of
// commands and readings is noticed, the bridge closed once, looked for once a second and
// brought back with the bring-up alone.
TEST(SessionReplug, AnUnplugAtEveryCallIsNoticedClosedOnceAndBroughtBack) {
    const auto script = [](ChipSession& session) {
        session.SetSpeed(SequenceProfile(), CMD_START_UD, "SetSpd");
        session.MovePreset(CMD_START_UD, 200, "Inc");
        session.ReadMonitor();
        session.Stop(CMD_STOP, "Stop");
        session.ReadMonitor();
    };
    // The channel calls of the script on a board that stays.
    uint32_t calls = 0;
    {
        usb::ManualClock clock;
        sim::SimulatedBoard board(clock, std::chrono::microseconds(20));
        ChipSession session(OptionsFor(BoardKind::Simulated), clock, ChipSession::Borrow(board));
        ASSERT_TRUE(session.BringUp());
        board.InjectFault({});
        script(session);
        calls = board.channelCalls();
    }
    ASSERT_GT(calls, 10u);
    for (uint32_t at = 0; at < calls; ++at) {
        SCOPED_TRACE("unplugged at call " + std::to_string(at));
        usb::ManualClock clock;
        sim::SimulatedBoard board(clock, std::chrono::microseconds(20));
        std::ostringstream trace;
        SessionOptions options = OptionsFor(BoardKind::Simulated);
        options.trace = &trace;
        ChipSession session(options, clock, ChipSession::Borrow(board));
        Seen seen;
        session.AddObserver(&seen);
        ASSERT_TRUE(session.BringUp());
        board.InjectFault({sim::Fault::UnplugAtCall, at});
        script(session);
        EXPECT_TRUE(session.bridgeGone());
        session.Service();  // noticed here, or already by the stop that met it
        EXPECT_EQ(session.state(), BridgeState::Gone);
        EXPECT_EQ(board.closeCount(), 1) << "closed once";
        EXPECT_EQ(session.BridgeCaption(), "VMXSIM01: bridge gone: the axis may still be moving");

        // Away: every look finds nothing, nothing is opened, reads fail at once.
        for (int second = 0; second < 3; ++second) {
            clock.Advance(kReplugLookPeriod);
            EXPECT_FALSE(session.Service());
        }
        EXPECT_EQ(session.ReadMonitor().statusResult, ERR_READ);
        EXPECT_EQ(board.openCount(), 1);

        board.Replug();
        const std::string before = trace.str();
        EXPECT_FALSE(session.Service()) << "not before the next look is due";
        clock.Advance(kReplugLookPeriod);
        EXPECT_TRUE(session.Service());
        EXPECT_TRUE(session.ready());
        EXPECT_EQ(session.statusText(), kTextReady);
        EXPECT_EQ(seen.events.back(), "bridge 2 DLP-USB2 ready.");
        EXPECT_EQ(board.openCount(), 2);
        // Nothing but the bring-up on return: no register access in between.
        const std::string after = trace.str().substr(before.size());
        EXPECT_EQ(after, "# bridge: DLP-USB2 ready.\n");
        EXPECT_EQ(session.ReadMonitor().statusResult, RESULT_OK);
    }
}

TEST(SessionReplug, ABridgeThatFailsItsBringUpOnReturnIsTriedAgainWithBackOff) {
    usb::ManualClock clock;
    sim::SimulatedBoard board(clock, std::chrono::microseconds(20));
    ChipSession session(OptionsFor(BoardKind::Simulated), clock, ChipSession::Borrow(board));
    ASSERT_TRUE(session.BringUp());
    board.Unplug();
    session.ReadMonitor();
    EXPECT_TRUE(session.Service());
    board.InjectFault({sim::Fault::SilentSync});
    board.Replug();
    clock.Advance(kReplugLookPeriod);
    EXPECT_TRUE(session.Service());
    EXPECT_EQ(session.state(), BridgeState::Failed);
    EXPECT_EQ(session.BridgeCaption(), "VMXSIM01: No response from DLP-USB2 (0x00) (trying again)");
    // While it stays plugged in: tried again 1, 2, 4, 8, 16, 30, 30 s after each failure.
    const int opens = board.openCount();
    std::vector<int> triedAt;
    for (int second = 1; second <= 95; ++second) {
        clock.Advance(kReplugLookPeriod);
        const int before = board.openCount();
        session.Service();
        if (board.openCount() != before) triedAt.push_back(second);
    }
    EXPECT_EQ(triedAt, (std::vector<int>{1, 3, 7, 15, 31, 61, 91}));
    EXPECT_EQ(board.openCount(), opens + 7);
    EXPECT_EQ(session.state(), BridgeState::Failed);

    // Answering again while it stays: brought up at the next try.
    board.InjectFault({});
    for (int second = 0; second < 30 && !session.ready(); ++second) {
        clock.Advance(kReplugLookPeriod);
        session.Service();
    }
    EXPECT_TRUE(session.ready());
}

TEST(SessionReplug, ABridgeMissingAtTheStartIsLookedForAndBroughtUp) {
    usb::ManualClock clock;
    sim::SimulatedBoard board(clock, std::chrono::microseconds(20));
    // Unplugged before the session exists, so the first bring-up finds no bridge at all.
    board.Unplug();
    ChipSession session(OptionsFor(BoardKind::Simulated), clock, ChipSession::Borrow(board));
    EXPECT_FALSE(session.BringUp());
    EXPECT_EQ(session.state(), BridgeState::Missing);
    // The caption is empty here, while a session that was given the name FT2 shows "FT2 not
    // found".
    EXPECT_EQ(session.BridgeCaption(), "");
    board.Replug();
    clock.Advance(kReplugLookPeriod);
    EXPECT_TRUE(session.Service());
    EXPECT_TRUE(session.ready());
    EXPECT_EQ(session.BridgeCaption(), "VMXSIM01");
}

// ---- The one stop path ----

// The chip's condition straight from the simulated chip, past every bridge.
int ConditionOnBoard(sim::SimulatedBoard& board) {
    return int((board.chip().ReadRegisterValue(reg::STATUS.number) >> kConditionShift) &
               kConditionMask);
}

// The stop after each way the bridge can stand at a way out: what reaches the chip, what the
// report says, and the bytes that go.
TEST(SessionStop, TheStopReachesTheChipOrSaysWhyItMayNotHave) {
    enum class Before { Nothing, UnplugReplug, UnplugReplugNoticed, UnplugStaysAway, WriteCut };
    struct Case {
        const char* what;
        Before before;
        bool confirmed;
        bool broughtBack;
        bool chipStopped;
        const char* text;
    };
    const char* const kAway =
        "the stop may not have reached the chip: bridge gone: the axis may still be moving";
    const Case cases[] = {
        {"bridge up", Before::Nothing, true, false, true, "stop confirmed"},
        {"unplugged and back, not yet seen", Before::UnplugReplug, true, true, true,
         "stop confirmed"},
        {"unplugged, seen gone, back", Before::UnplugReplugNoticed, true, true, true,
         "stop confirmed"},
        {"unplugged and away", Before::UnplugStaysAway, false, false, false, kAway},
        {"the part leaves at the stop's own write", Before::WriteCut, false, false, false, kAway},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        usb::ManualClock clock;
        sim::SimulatedBoard board(clock, std::chrono::microseconds(20));
        std::ostringstream trace;
        SessionOptions options = OptionsFor(BoardKind::Simulated);
        options.trace = &trace;
        ChipSession session(options, clock, ChipSession::Borrow(board));
        ASSERT_TRUE(session.BringUp());
        ASSERT_EQ(session.SetSpeed(SequenceProfile(), CMD_START_UD, "SetSpd"), RESULT_OK);
        ASSERT_EQ(session.MoveContinuous(CMD_START_UD, 0, "Jog"), RESULT_OK);
        clock.Advance(50ms);
        ASSERT_NE(ConditionOnBoard(board), kConditionStopped);
        switch (c.before) {
            case Before::Nothing:
                break;
            case Before::UnplugReplug:
                board.Unplug();
                board.Replug();
                break;
            case Before::UnplugReplugNoticed:
                board.Unplug();
                session.ReadMonitor();
                session.Service();
                ASSERT_EQ(session.state(), BridgeState::Gone);
                board.Replug();
                break;
            case Before::UnplugStaysAway:
                board.Unplug();
                break;
            case Before::WriteCut:
                board.InjectFault({sim::Fault::UnplugAtCall, 1});
                break;
        }
        const StopReport report = session.StopChip(CMD_STOP, "Stop");
        EXPECT_EQ(report.confirmed, c.confirmed);
        EXPECT_EQ(report.broughtBack, c.broughtBack);
        EXPECT_EQ(report.Text(), c.text);
        EXPECT_EQ(ConditionOnBoard(board) == kConditionStopped, c.chipStopped);
        // The end looks for the part once more and, finding nothing new, reports the same.
        const StopReport end = session.End();
        EXPECT_EQ(end.confirmed, c.confirmed);
        EXPECT_EQ(session.End().Text(), end.Text()) << "the end runs once";
    }
}

TEST(SessionStop, TheButtonsStopWritesOneCommandAndReadsNoStatus) {
    usb::ManualClock clock;
    sim::SimulatedBoard board(clock, std::chrono::microseconds(20));
    std::ostringstream trace;
    SessionOptions options = OptionsFor(BoardKind::Simulated);
    options.trace = &trace;
    ChipSession session(options, clock, ChipSession::Borrow(board));
    ASSERT_TRUE(session.BringUp());
    const std::size_t before = trace.str().size();
    EXPECT_EQ(session.Stop(CMD_SD_STOP, "SDStop"), RESULT_OK);
    const std::string after = trace.str().substr(before);
    EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 1) << after;
    EXPECT_NE(after.find("command COMMAND/1 0x32 0 RESULT_OK"), std::string::npos) << after;
}

TEST(SessionStop, ABridgeThatNeverCameUpIsNotLookedForAndItsStopFails) {
    usb::ManualClock clock;
    sim::SimulatedBoard board(clock, std::chrono::microseconds(20));
    board.Unplug();
    ChipSession session(OptionsFor(BoardKind::Simulated), clock, ChipSession::Borrow(board));
    EXPECT_FALSE(session.BringUp());
    board.Replug();
    EXPECT_EQ(session.Stop(CMD_STOP, "Stop"), ERR_WRITE) << "the panel's fffffffe";
    EXPECT_EQ(board.openCount(), 0);
    const StopReport end = session.End();
    EXPECT_FALSE(end.attempted) << "nothing was ever up to stop";
    EXPECT_EQ(board.openCount(), 0);
}

// A stop under a cancel (the signal that asked for it) still brings a returned part up.
TEST(SessionStop, ACancelDoesNotCancelTheStopsBringUp) {
    usb::ManualClock clock;
    sim::SimulatedBoard board(clock, std::chrono::microseconds(20));
    ChipSession session(OptionsFor(BoardKind::Simulated), clock, ChipSession::Borrow(board));
    ASSERT_TRUE(session.BringUp());
    ASSERT_EQ(session.SetSpeed(SequenceProfile(), CMD_START_UD, "SetSpd"), RESULT_OK);
    ASSERT_EQ(session.MoveContinuous(CMD_START_UD, 0, "Jog"), RESULT_OK);
    clock.Advance(50ms);
    ASSERT_NE(ConditionOnBoard(board), kConditionStopped);
    board.Unplug();
    board.Replug();
    session.Cancel();
    const StopReport report = session.End();
    EXPECT_TRUE(report.broughtBack);
    EXPECT_TRUE(report.confirmed) << report.Text();
    EXPECT_EQ(ConditionOnBoard(board), kConditionStopped);
}

// A stop from another thread goes between two polls of a wait, not after the whole wait: the
// wait then sees the chip at rest and ends long before its bound (were the stop held up until
// the wait's end, the wait would run out with the jog going on).
TEST(SessionStop, AStopFromAnotherThreadGoesThroughDuringAWait) {
    usb::SteadyClock clock;
    sim::SimulatedBoard board(clock, std::chrono::microseconds(20));
    ChipSession session(OptionsFor(BoardKind::Simulated), clock, ChipSession::Borrow(board));
    ASSERT_TRUE(session.BringUp());
    ASSERT_EQ(session.SetSpeed(SequenceProfile(), CMD_START_UD, "SetSpd"), RESULT_OK);
    ASSERT_EQ(session.MoveContinuous(CMD_START_UD, 0, "Jog"), RESULT_OK);
    struct Polls final : SessionObserver {
        std::atomic<int> count{0};
        void OnPoll(const StatusBits&, int32_t, std::chrono::nanoseconds) override { ++count; }
    } polls;
    session.AddObserver(&polls);
    WaitOutcome waited;
    std::thread waiter([&] { waited = session.WaitForStop(std::chrono::seconds(10), 1ms); });
    // Once the wait has polled a few times.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (polls.count < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    const StopReport report = session.StopChip(CMD_STOP, "Stop");
    waiter.join();
    session.RemoveObserver(&polls);
    EXPECT_GE(polls.count, 3) << "the wait was still polling when the stop came";
    EXPECT_TRUE(report.confirmed) << report.Text();
    EXPECT_FALSE(waited.timedOut) << "the stop waited for the whole wait";
    EXPECT_EQ(waited.result, RESULT_OK);
}

}  // namespace
}  // namespace vmx
