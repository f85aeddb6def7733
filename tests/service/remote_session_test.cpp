// The served session through RemoteSession, against a daemon in this process on the simulated
// board: the same values, results and texts as the session itself; waits and the sequence;
// a cancel that ends a remote wait; the bridge pulled and put back with clients watching.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "service/connect.h"
#include "service/socket_path.h"
#include "tests/service/service_fixture.h"
#include "tests/support/test_folder.h"

namespace vmx {
namespace {

using testing::HeardEvents;
using testing::ServedBoard;
using testing::WaitFor;

// A quick profile: moves of a few hundred pulses end within a fraction of a second.
constexpr SpeedProfile kQuick{1000.0, 8000.0, 0.01, 0.01, 0};

// The test holds both ends: `client` goes through the socket, while `served.session` is the very
// object the daemon serves. Each remote answer can therefore be compared with a direct one instead
// of with fixed values.
TEST(RemoteSession, ReadsAndWritesAsTheSessionItself) {
    ServedBoard served;
    auto client = served.Connect();
    ASSERT_TRUE(client->attached()) << client->attachError();

    EXPECT_TRUE(client->ready());
    EXPECT_EQ(client->state(), BridgeState::Ready);
    EXPECT_EQ(client->statusText(), served.session.statusText());
    EXPECT_EQ(client->BridgeCaption(), served.session.BridgeCaption());
    ASSERT_TRUE(client->chosen());
    EXPECT_EQ(client->chosen()->serial, sim::SimulatedBoard::kSerial);
    // ASSERT, not EXPECT, marks the steps the rest depends on, here and below; a failed ASSERT
    // ends the test at once.
    ASSERT_EQ(client->ListBridges().size(), 1u);

    ASSERT_EQ(client->SetSpeed(kQuick, CMD_START_UD, "speed"), RESULT_OK);
    // 0xFFFFFF9C is 2^32 - 100, so the same 32 bits read as -100 when taken as signed.
    // ReadRegister must hand back the raw word and ReadCounter the signed number, which checks
    // that neither loses its sign or high bits on the way.
    ASSERT_EQ(client->WriteRegister(reg::COUNTER, 0xFFFFFF9Cu, "counter"), RESULT_OK);
    uint32_t value = 0;
    ASSERT_EQ(client->ReadRegister(reg::COUNTER, value), RESULT_OK);
    EXPECT_EQ(value, 0xFFFFFF9Cu);
    int32_t counter = 0;
    ASSERT_EQ(client->ReadCounter(counter), RESULT_OK);
    EXPECT_EQ(counter, -100);

    // Every register, single, batched and as the table, as the session itself reads it.
    std::vector<RegisterRead> remote, local;
    // Both lists follow the table's order, so one index names the same register in `remote`,
    // `local`, `remoteTable` and `kTableRegisters` in the loop below.
    for (const Register& r : kTableRegisters) {
        remote.push_back(ReadOf(r));
        local.push_back(ReadOf(r));
    }
    client->ReadRegisters(remote);
    served.session.ReadRegisters(local);
    const std::vector<RegisterRow> remoteTable = client->ReadRegisterTable();
    // The loop indexes `remoteTable` by the size of `local`, so a shorter table has to end the
    // test here.
    ASSERT_EQ(remoteTable.size(), kTableRegisters.size());
    for (std::size_t i = 0; i < local.size(); ++i) {
        SCOPED_TRACE(std::string(kTableRegisters[i].name));
        EXPECT_EQ(remote[i].result, local[i].result);
        EXPECT_EQ(remote[i].value, local[i].value);
        EXPECT_EQ(remoteTable[i].result, local[i].result);
        EXPECT_EQ(remoteTable[i].value, local[i].value);
        // The result is compared with the session's own, not with RESULT_OK: a register that fails
        // locally must fail remotely with the same code.
        ASSERT_EQ(client->ReadRegister(kTableRegisters[i], value), local[i].result);
        EXPECT_EQ(value, local[i].value);
    }
    StatusBits bits, localBits;
    ASSERT_EQ(client->ReadStatusBits(bits), RESULT_OK);
    ASSERT_EQ(served.session.ReadStatusBits(localBits), RESULT_OK);
    EXPECT_EQ(bits.condition, localBits.condition);
    EXPECT_EQ(bits.p0, localBits.p0);
    // No move has been started, so the counter still holds the -100 written above.
    const MonitorReading reading = client->ReadMonitor();
    EXPECT_EQ(reading.counterResult, RESULT_OK);
    EXPECT_EQ(reading.counter, -100);
    EXPECT_EQ(reading.status, served.session.ReadMonitor().status);
    ASSERT_TRUE(client->lastReading());

    // What the driver refuses comes back with its own code, not as a refusal.
    EXPECT_EQ(client->SetSpeed(SpeedProfile{1000.0, 8000.0, 0.01, 0.01, 7}, CMD_START_UD, "bad"),
              ERR_BAD_CURVE);
    // A register the table does not know is refused with a reason.
    EXPECT_EQ(client->WriteRegister(Register{0x3F, 1, "nothing", RegisterMode::ReadWrite}, 1, "w"),
              ERR_WRITE);
    // The register's address 0x3F appears in decimal in the text: 3 * 16 + 15 = 63.
    EXPECT_THAT(client->lastRefusal(), ::testing::HasSubstr("no register 63"));
}

// The observer is added before the first command, so that all three named commands below can reach
// it and be compared as a complete list.
TEST(RemoteSession, MovesWaitsTheSequenceAndTheStopReport) {
    ServedBoard served;
    HeardEvents heard;
    auto client = served.Connect();
    client->AddObserver(&heard);

    ASSERT_EQ(client->SetSpeed(kQuick, CMD_START_UD, "speed"), RESULT_OK);
    ASSERT_EQ(client->WriteRegister(reg::COUNTER, 0, "zero"), RESULT_OK);
    ASSERT_EQ(client->MovePreset(CMD_START_UD, 300, "preset"), RESULT_OK);
    // The move of 300 pulses needs far less than the five seconds allowed, so `timedOut` can only
    // be set if the wait misses the stop.
    const WaitOutcome wait =
        client->WaitForStop(std::chrono::seconds(5), std::chrono::milliseconds(1));
    EXPECT_EQ(wait.result, RESULT_OK);
    EXPECT_FALSE(wait.timedOut);
    EXPECT_FALSE(wait.interrupted);
    int32_t counter = 0;
    ASSERT_EQ(client->ReadCounter(counter), RESULT_OK);
    EXPECT_EQ(counter, 300);
    // The client's own commands and polls come back on its stream.
    EXPECT_TRUE(WaitFor([&] { return heard.polls() > 0 && heard.commands().size() >= 3; }));
    // Events arrive on a stream of their own, after the calls have returned, hence the wait above.
    // This then checks the exact names and their order, and that no fourth command was heard.
    EXPECT_THAT(heard.commands(), ::testing::ElementsAre("speed", "zero", "preset"));

    // Done with neither flag set means that the sequence ran through all its steps rather than
    // ending early with a good result code.
    const SequenceOutcome sequence = client->RunSequence(std::chrono::milliseconds(1));
    EXPECT_EQ(sequence.result, RESULT_OK);
    EXPECT_EQ(sequence.step, SequenceStep::Done);
    EXPECT_FALSE(sequence.timedOut);
    EXPECT_FALSE(sequence.interrupted);

    // A continuous move has no end of its own, so the chip is still moving when the stop is sent
    // and the report has a real stop to confirm.
    ASSERT_EQ(client->MoveContinuous(CMD_START_FL, 0, "jog"), RESULT_OK);
    const StopReport report = client->StopChip(CMD_STOP, "stop");
    EXPECT_TRUE(report.confirmed);
    EXPECT_EQ(report.Text(), "stop confirmed");
    // With WriteOnly the report claims no more than the write, so its text says "sent" where the
    // checked stop above says "confirmed".
    EXPECT_EQ(client->StopChip(CMD_SD_STOP, "sdstop", StopCheck::WriteOnly).Text(), "stop sent");
    client->RemoveObserver(&heard);
}

// The description also becomes the test's name suffix, so it may hold only letters, digits and
// underscores, as GoogleTest asks of such names.
struct InterruptCase {
    const char* description;
    bool byCancel;  // else by the caller's pause
};

class RemoteWaitInterrupt : public ::testing::TestWithParam<InterruptCase> {};

// The jog never ends by itself and the wait is bounded at 60 seconds, so a prompt return with
// `interrupted` set and `timedOut` clear can come only from the cancel or from the pause.
TEST_P(RemoteWaitInterrupt, EndsTheDaemonsWaitAndSaysInterrupted) {
    ServedBoard served;
    HeardEvents heard;
    auto client = served.Connect();
    client->AddObserver(&heard);
    ASSERT_EQ(client->SetSpeed(kQuick, CMD_START_FL, "speed"), RESULT_OK);
    ASSERT_EQ(client->MoveContinuous(CMD_START_FL, 0, "jog"), RESULT_OK);

    // Atomic because this thread sets it while the waiter's thread reads it in the pause.
    std::atomic<bool> stopAsked{false};
    // Written by the waiter's thread and read only after join(), which orders the two accesses
    // without a lock.
    WaitOutcome outcome;
    std::thread waiter([&] {
        // The pause returns true to go on waiting and false to end the wait. With `byCancel` it is
        // true throughout, so that Cancel alone can end that case.
        const PollPause pause = [&] { return GetParam().byCancel || !stopAsked.load(); };
        outcome =
            client->WaitForStop(std::chrono::seconds(60), std::chrono::milliseconds(1), pause);
    });
    // Polls heard on the stream show that the daemon's wait is under way; an interrupt sent
    // earlier might come before there is a wait to end.
    ASSERT_TRUE(WaitFor([&] { return heard.polls() > 3; }));
    if (GetParam().byCancel) {
        client->Cancel();
    } else {
        stopAsked.store(true);
    }
    waiter.join();
    EXPECT_TRUE(outcome.interrupted);
    EXPECT_FALSE(outcome.timedOut);
    // The daemon's wait ended too: its polls stop coming.
    int before = -1;
    // Two equal counts at least 20 ms apart count as still, since a live wait polls about every
    // millisecond. `before` starts at -1, which no count equals, so at least two samples are
    // needed: 57 then 57 passes, 57 then 70 tries again.
    EXPECT_TRUE(WaitFor([&] {
        const int now = heard.polls();
        const bool still = now == before;
        before = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return still;
    }));
    // Cleared before the stop, so that StopChip runs with no cancel pending. In the pause case
    // there is nothing to clear.
    client->ClearCancel();
    EXPECT_TRUE(client->StopChip(CMD_STOP, "stop").confirmed);
    client->RemoveObserver(&heard);
}

INSTANTIATE_TEST_SUITE_P(Ways, RemoteWaitInterrupt,
                         ::testing::Values(InterruptCase{"Cancel_from_another_thread", true},
                                           InterruptCase{"the_callers_pause_says_stop", false}),
                         [](const auto& row) { return std::string(row.param.description); });

// A symbolic link stands in for a forwarded socket: the client is given a path that differs from
// the one the daemon listens on, and must attach and read all the same.
TEST(RemoteSession, ReachesTheDaemonThroughAPathOfAnotherName) {
    ServedBoard served;
    const std::string forwarded = testsupport::TestFile("forwarded.sock");
    ASSERT_EQ(symlink(served.socketPath.c_str(), forwarded.c_str()), 0);
    auto client = served.Connect("test-client", forwarded);
    ASSERT_TRUE(client->attached()) << client->attachError();
    uint32_t value = 0;
    EXPECT_EQ(client->ReadRegister(reg::STATUS, value), RESULT_OK);
}

TEST(RemoteSession, EveryClientIsToldOfTheBridgeGoneAndBack) {
    ServedBoard served;
    // The clients ask for the shared monitor: its reading finds the bridge gone.
    HeardEvents heardFirst, heardSecond;
    // The empty path means the fixture's own socket. The two clients ask for different periods, 20
    // ms and 50 ms, and both must still be served.
    auto first = served.Connect("first", {}, std::chrono::milliseconds(20));
    auto second = served.Connect("second", {}, std::chrono::milliseconds(50));
    first->AddObserver(&heardFirst);
    second->AddObserver(&heardSecond);
    // Both see the one shared monitor's readings.
    ASSERT_TRUE(WaitFor([&] { return heardFirst.readings() > 2 && heardSecond.readings() > 2; }));

    // Unplugged only once both clients have had readings, so that each is known to be listening
    // when the news goes out.
    served.board.Unplug();
    // Looks for the kind anywhere in a copy of the events heard so far; order and repeats are not
    // checked.
    const auto told = [](const HeardEvents& heard, BridgeEvent::Kind kind) {
        const auto events = heard.bridge();
        return std::find(events.begin(), events.end(), kind) != events.end();
    };
    EXPECT_TRUE(WaitFor([&] {
        return told(heardFirst, BridgeEvent::Kind::Gone) &&
               told(heardSecond, BridgeEvent::Kind::Gone);
    }));
    EXPECT_TRUE(first->bridgeGone());
    EXPECT_TRUE(first->Service());
    served.board.Replug();
    EXPECT_TRUE(WaitFor([&] {
        return told(heardFirst, BridgeEvent::Kind::Back) &&
               told(heardSecond, BridgeEvent::Kind::Back);
    }));
    // Only `first` called Service, yet `second` must be ready too: the bridge's state belongs to
    // the daemon, not to one client.
    EXPECT_TRUE(second->ready());
    first->RemoveObserver(&heardFirst);
    second->RemoveObserver(&heardSecond);
}

// Letters, digits, '_' and '.' stay, except that a leading '.' is escaped. A '/' becomes '-', so a
// real '-' has to become \x2d to stay distinct. Other bytes become \x and two hex digits each,
// which is why the two bytes of the UTF-8 letter give two escapes.
TEST(SocketName, IsTheBridgesNameAsSystemdEscapesIt) {
    const struct {
        const char* name;
        const char* escaped;
    } rows[] = {
        {"VMXSIM01@sim-1", "VMXSIM01\\x40sim\\x2d1"},
        {"@1-1.2", "\\x401\\x2d1.2"},
        {".hidden/x y", "\\x2ehidden-x\\x20y"},
        {"A_b.9", "A_b.9"},
        {"\xc3\xa9", "\\xc3\\xa9"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(service::SystemdEscape(row.name), row.escaped) << row.name;
        // And back: the runtime folder's sockets say which bridge each daemon serves.
        EXPECT_EQ(service::SystemdUnescape(row.escaped), std::optional<std::string>(row.name));
    }
    // An escape needs two hex digits: the first text ends after one, and in the second 'z' is no
    // digit. Both yield nullopt rather than a partly decoded name.
    EXPECT_EQ(service::SystemdUnescape("cut\\x4"), std::nullopt);
    EXPECT_EQ(service::SystemdUnescape("not\\xzz"), std::nullopt);
    // After the suffix is removed the name decodes to "@1-1.2". The part before '@' is the serial,
    // here empty but still valid, and the part after it is the path.
    const auto blank = service::BridgeOfSocketFile("\\x401\\x2d1.2.sock");
    ASSERT_TRUE(blank.has_value());
    EXPECT_EQ(blank->serial, "");
    EXPECT_EQ(blank->path, "1-1.2");
    EXPECT_EQ(service::BridgeOfSocketFile("VMXSIM01\\x40sim\\x2d1"), std::nullopt);  // no .sock
    EXPECT_EQ(service::BridgeOfSocketFile("other.sock"), std::nullopt);              // no '@'
}

// A socket that answers, as a daemon's would, or (`left`) the file of one that went; returns
// the listener to close, or -1.
int ListenAt(const std::string& path, bool left) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its terminating null as well, hence >= and the size + 1 copied
    // below.
    if (path.size() >= sizeof address.sun_path) throw std::runtime_error("too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 4) != 0) {
        throw std::runtime_error("cannot listen at " + path);
    }
    if (!left) return fd;
    close(fd);  // the file stays, and nothing answers on it
    return -1;
}

// Every row must give no session and an exact error text. The sockets only accept connections at
// the kernel's level; no daemon stands behind them.
TEST(Connect, SaysWhyItFindsNoOneDaemon) {
    const struct {
        const char* description;
        std::vector<std::pair<const char*, bool>> sockets;  // file, left behind
        const char* device;
        const char* error;  // after "FOLDER"
    } rows[] = {
        {"none", {}, "", "no vmx7804d serves a bridge in F"},
        {"only one left behind",
         {{"A\\x401\\x2d1.sock", true}},
         "",
         "no vmx7804d serves a bridge in F"},
        {"two",
         {{"A\\x401\\x2d1.sock", false}, {"B\\x401\\x2d2.sock", false}},
         "",
         "several daemons in F (A, B): name one with --device NAME or --connect=SOCKET"},
        {"a name neither serves",
         {{"A\\x401\\x2d1.sock", false}, {"B\\x401\\x2d2.sock", false}},
         "C",
         "no vmx7804d serves the bridge 'C' in F (served there: A, B)"},
        {"a cloned serial",
         {{"A\\x401\\x2d1.sock", false}, {"A\\x401\\x2d2.sock", false}},
         "A",
         "several daemons in F (A@1-1, A@1-2): name one with --device NAME or --connect=SOCKET"},
    };
    // Copied into a string, because the pointer from getenv may no longer be valid once setenv has
    // changed the variable.
    const char* before = std::getenv("XDG_RUNTIME_DIR");
    const std::optional<std::string> saved =
        before != nullptr ? std::optional<std::string>(before) : std::nullopt;
    // The row's index, `&row - rows`, names its folder ("0", "1" and so on), so no row sees the
    // sockets of another.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.description);
        // Short names: a Unix socket's path has at most 107 bytes.
        const std::string runtime = testsupport::TestFile(std::to_string(&row - rows));
        const std::string folder = runtime + "/vmx7804";
        std::filesystem::create_directories(folder);
        std::vector<int> listeners;
        for (const auto& [file, left] : row.sockets) {
            listeners.push_back(ListenAt(folder + "/" + file, left));
        }
        // Both variables must be settled before Connect is called. RUNTIME_DIRECTORY is cleared so
        // that a value inherited from the surroundings cannot point the search elsewhere.
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        unsetenv("RUNTIME_DIRECTORY");
        service::ConnectOptions options;
        options.device = row.device;
        std::string error;
        EXPECT_EQ(service::Connect(options, error), nullptr);
        std::string expected = row.error;
        // Puts the row's real folder in place of the first " F": "a bridge in F" becomes "a bridge
        // in " and the path. A new row needs that placeholder, since replace throws when find
        // returns npos.
        expected.replace(expected.find(" F"), 2, " " + folder);
        EXPECT_EQ(error, expected);
        // The listeners stay open until Connect has returned, because it must find them answering.
        // The -1 of a socket left behind is skipped.
        for (const int fd : listeners) {
            if (fd >= 0) close(fd);
        }
    }
    // A variable that was not set before is removed again, not left empty, so later tests in this
    // process see the environment they started with.
    if (saved) {
        setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
    } else {
        unsetenv("XDG_RUNTIME_DIR");
    }
}

}  // namespace
}  // namespace vmx
