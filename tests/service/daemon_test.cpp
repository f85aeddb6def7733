// The real vmx7804d on the simulated board: its own ends stop the chip (each signal, standard
// input closed), a controller killed under a jog ends the trace with the stop, the default
// socket's place and modes, and who the socket and the credentials check let in.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "tests/service/service_fixture.h"
#include "tests/support/test_folder.h"

namespace vmx {
namespace {

using testing::Child;
using testing::DaemonProcess;
using testing::WaitFor;

constexpr SpeedProfile kQuick{1000.0, 8000.0, 0.01, 0.01, 0};

std::unique_ptr<service::RemoteSession> Connect(const std::string& socket) {
    service::RemoteOptions options;
    options.programName = "daemon-test";
    options.stopOnEnd = false;
    return std::make_unique<service::RemoteSession>(service::RemoteSession::ChannelTo(socket),
                                                    options);
}

struct EndCase {
    const char* description;
    int signal;  // 0: standard input closed
};

class DaemonEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(DaemonEnd, StopsTheChipItsClientSetMoving) {
    DaemonProcess daemon;
    auto client = Connect(daemon.socketPath);
    ASSERT_TRUE(client->attached()) << client->attachError();
    ASSERT_EQ(client->SetSpeed(kQuick, CMD_START_FL, "speed"), RESULT_OK);
    ASSERT_EQ(client->MoveContinuous(CMD_START_FL, 0, "jog"), RESULT_OK);

    if (GetParam().signal != 0) {
        daemon.child->Signal(GetParam().signal);
    } else {
        daemon.child->CloseStdin();
    }
    EXPECT_EQ(daemon.child->Wait(), std::optional<int>(0)) << daemon.child->Output();
    const std::vector<std::string> commands = daemon.Commands();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back(), "0x31");
    EXPECT_THAT(daemon.child->Output(), ::testing::HasSubstr("stop on the end: stop confirmed"));
    EXPECT_FALSE(std::filesystem::exists(daemon.socketPath));
}

INSTANTIATE_TEST_SUITE_P(Ways, DaemonEnd,
                         ::testing::Values(EndCase{"SIGINT", SIGINT}, EndCase{"SIGTERM", SIGTERM},
                                           EndCase{"SIGHUP", SIGHUP}, EndCase{"SIGQUIT", SIGQUIT},
                                           EndCase{"stdin_closed", 0}),
                         [](const auto& row) { return std::string(row.param.description); });

TEST(Daemon, AControllerKilledUnderAJogEndsTheTraceWithTheStop) {
    DaemonProcess daemon;
    Child probe(testing::ProbeArgs(daemon.socketPath, "jog"), testsupport::TestFile("probe.out"));
    ASSERT_TRUE(WaitFor([&] { return probe.Output().find("jogging") != std::string::npos; }))
        << probe.Output();
    probe.Signal(SIGKILL);
    EXPECT_TRUE(WaitFor([&] {
        const auto commands = daemon.Commands();
        return !commands.empty() && commands.back() == "0x31";
    })) << daemon.Trace();
    EXPECT_TRUE(WaitFor([&] {
        return daemon.child->Output().find("stop for the lost controller: stop confirmed") !=
               std::string::npos;
    })) << daemon.child->Output();
}

// The default socket: in the runtime folder, under the bridge's escaped name. (The test's name
// is short since a socket's path is at most 107 bytes.)
TEST(Daemon, DefaultSocket) {
    const std::string runtime = testsupport::TestFile("rt");
    std::filesystem::create_directory(runtime);
    ASSERT_EQ(setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1), 0);
    unsetenv("RUNTIME_DIRECTORY");
    const std::string socket = runtime + "/vmx7804/VMXSIM01\\x40sim\\x2d1.sock";
    Child daemon({VMX7804D, "--simulate", "--exit-on-stdin-eof"}, testsupport::TestFile("d.log"));
    // The socket is made with no mode at all and given its own once bound: look once the
    // daemon says it serves.
    ASSERT_TRUE(WaitFor([&] { return daemon.Output().find("serving on") != std::string::npos; }))
        << daemon.Output();
    struct stat folder {
    }, file{};
    ASSERT_EQ(stat((runtime + "/vmx7804").c_str(), &folder), 0);
    ASSERT_EQ(stat(socket.c_str(), &file), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    daemon.CloseStdin();
    EXPECT_EQ(daemon.Wait(), std::optional<int>(0)) << daemon.Output();
}

// Who may connect. The clients run as other users through setpriv, so this needs root.
class DaemonAccess : public ::testing::Test {
  protected:
    void SetUp() override {
        if (getuid() != 0) GTEST_SKIP() << "needs root to run clients as other users";
        // The other users must reach the socket's folder.
        std::filesystem::permissions(testsupport::TestFolder(), std::filesystem::perms(0755));
    }
    static std::string Probe(const std::string& socket, int uid, int gid) {
        static int runs = 0;
        Child probe(
            {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
             "--clear-groups", VMX_CLIENT_PROBE, socket, "read"},
            testsupport::TestFile("probe" + std::to_string(++runs) + ".out"));
        probe.Wait();
        return probe.Output();
    }
    static constexpr int kGroup = 100;  // "users" on Debian
};

TEST_F(DaemonAccess, TheModeShutsOutAnotherUser) {
    DaemonProcess daemon;
    EXPECT_THAT(Probe(daemon.socketPath, 1234, 1234),
                ::testing::HasSubstr("connect: Permission denied"));
}

TEST_F(DaemonAccess, AGroupSocketAdmitsTheGroupAndTheCheckRefusesOthers) {
    DaemonProcess daemon({"--group", "users"});
    struct stat file {};
    ASSERT_EQ(stat(daemon.socketPath.c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 0777, 0660u);
    EXPECT_EQ(file.st_gid, static_cast<gid_t>(kGroup));

    EXPECT_THAT(Probe(daemon.socketPath, 1235, kGroup), ::testing::HasSubstr("read 0x"));
    EXPECT_THAT(Probe(daemon.socketPath, 1234, 1234),
                ::testing::HasSubstr("connect: Permission denied"));
    // A socket whose mode lets anyone in (a forward made with a loose umask, a hand's chmod):
    // the daemon's own check still refuses, with PERMISSION_DENIED and a line naming the uid.
    ASSERT_EQ(chmod(daemon.socketPath.c_str(), 0666), 0);
    EXPECT_THAT(Probe(daemon.socketPath, 1234, 1234),
                ::testing::HasSubstr("refused: uid 1234 may not use this rig"));
    EXPECT_TRUE(WaitFor([&] {
        return daemon.child->Output().find("connection: uid 1234 pid") != std::string::npos;
    }));
    EXPECT_THAT(daemon.child->Output(),
                ::testing::ContainsRegex("connection: uid 1234 pid [0-9]+ refused"));
    EXPECT_THAT(daemon.child->Output(),
                ::testing::ContainsRegex("connection: uid 1235 pid [0-9]+ admitted"));
}

}  // namespace
}  // namespace vmx
