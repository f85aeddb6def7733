// The control lease between clients of one daemon: a write refused while another holds it,
// naming the holder; taken over by the same user, the previous holder told; released; a stop
// from an observer; the chip stopped when a controller's connection ends without its release.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>

#include "tests/service/service_fixture.h"
#include "tests/support/test_folder.h"

namespace vmx {
namespace {

using testing::Child;
using testing::HeardEvents;
using testing::ServedBoard;
using testing::WaitFor;

constexpr SpeedProfile kQuick{1000.0, 8000.0, 0.01, 0.01, 0};
const char* const kHolder =
    R"(^the rig is controlled by uid 0, %s pid [0-9]+, since [0-9]{2}:[0-9]{2}:[0-9]{2}$)";

std::string HolderPattern(const std::string& program) {
    char pattern[256];
    std::snprintf(pattern, sizeof pattern, kHolder, program.c_str());
    return pattern;
}

bool Moving(Session& session) {
    StatusBits bits;
    return session.ReadStatusBits(bits) != RESULT_OK || bits.condition != 0;
}

TEST(Lease, RefusedWhileHeldTakenOverAndReleased) {
    ServedBoard served;
    // Declared before the clients, whose threads tell them until the clients end.
    std::vector<service::LeaseInfo> toldA;
    std::mutex toldMutex;
    auto a = served.Connect("ctl-a");
    auto b = served.Connect("ctl-b");
    a->SetLeaseListener([&](const service::LeaseInfo& lease) {
        std::lock_guard guard(toldMutex);
        toldA.push_back(lease);
    });

    ASSERT_EQ(a->SetSpeed(kQuick, CMD_START_UD, "speed"), RESULT_OK);  // takes the lease
    EXPECT_TRUE(WaitFor([&] { return a->lease().mine; }));
    EXPECT_TRUE(served.log.Has("lease: taken by uid 0, ctl-a pid"));

    // Every kind of write from the other client is refused and names the holder.
    const std::vector<std::pair<const char*, std::function<int32_t()>>> writes = {
        {"write", [&] { return b->WriteRegister(reg::COUNTER, 5, "w"); }},
        {"speed", [&] { return b->SetSpeed(kQuick, CMD_START_UD, "speed"); }},
        {"preset", [&] { return b->MovePreset(CMD_START_UD, 10, "preset"); }},
        {"jog", [&] { return b->MoveContinuous(CMD_START_FL, 0, "jog"); }},
        {"sequence", [&] { return b->RunSequence().result; }},
    };
    for (const auto& [name, write] : writes) {
        SCOPED_TRACE(name);
        EXPECT_EQ(write(), ERR_WRITE);
        EXPECT_THAT(b->lastRefusal(), ::testing::MatchesRegex(HolderPattern("ctl-a")));
    }
    // Reads stay open to it.
    uint32_t value = 0;
    EXPECT_EQ(b->ReadRegister(reg::STATUS, value), RESULT_OK);
    std::string error;
    EXPECT_FALSE(b->TakeLease(false, error));
    EXPECT_THAT(error, ::testing::MatchesRegex(HolderPattern("ctl-a")));

    // The same user takes it over; the previous holder is told and refused from then on.
    ASSERT_TRUE(b->TakeLease(true, error)) << error;
    EXPECT_TRUE(WaitFor([&] {
        std::lock_guard guard(toldMutex);
        return !toldA.empty() && !toldA.back().mine &&
               toldA.back().why.rfind("taken over by uid 0, ctl-b", 0) == 0;
    }));
    EXPECT_EQ(a->WriteRegister(reg::COUNTER, 5, "w"), ERR_WRITE);
    EXPECT_THAT(a->lastRefusal(), ::testing::MatchesRegex(HolderPattern("ctl-b")));
    EXPECT_TRUE(served.log.Has("lease: taken over by uid 0, ctl-b"));

    b->ReleaseLease();
    EXPECT_FALSE(b->lease().held);
    EXPECT_EQ(a->WriteRegister(reg::COUNTER, 5, "w"), RESULT_OK);
    EXPECT_TRUE(a->lastRefusal().empty());
}

TEST(Lease, AStopFromAnObserverStopsTheControllersMove) {
    ServedBoard served;
    HeardEvents heard;
    auto controller = served.Connect("controller");
    auto observer = served.Connect("observer");
    controller->AddObserver(&heard);
    ASSERT_EQ(controller->SetSpeed(kQuick, CMD_START_FL, "speed"), RESULT_OK);
    ASSERT_EQ(controller->MoveContinuous(CMD_START_FL, 0, "jog"), RESULT_OK);
    ASSERT_TRUE(Moving(served.session));

    const StopReport report = observer->StopChip(CMD_STOP, "observer stop");
    EXPECT_TRUE(report.confirmed) << report.Text();
    EXPECT_EQ(observer->Stop(CMD_SD_STOP, "observer sdstop"), RESULT_OK);
    EXPECT_FALSE(Moving(served.session));
    // The controller hears it, and keeps its lease.
    EXPECT_TRUE(WaitFor([&] {
        const auto commands = heard.commands();
        return std::find(commands.begin(), commands.end(), "observer stop") != commands.end();
    }));
    EXPECT_TRUE(controller->lease().mine);
    controller->RemoveObserver(&heard);
}

TEST(Lease, AControllerThatEndsNormallyLeavesTheChipAsItsLastCallLeftIt) {
    ServedBoard served;
    auto controller = served.Connect("script");
    ASSERT_EQ(controller->SetSpeed(kQuick, CMD_START_FL, "speed"), RESULT_OK);
    ASSERT_EQ(controller->MoveContinuous(CMD_START_FL, 0, "jog"), RESULT_OK);
    EXPECT_FALSE(controller->End().attempted);  // stop-on-end off, as vmx7804ctl has it
    EXPECT_TRUE(WaitFor([&] { return served.host->service().holderText().empty(); }));
    EXPECT_TRUE(served.log.Has("lease: released by uid 0, script"));
    EXPECT_TRUE(Moving(served.session));
    EXPECT_TRUE(served.session.StopChip(CMD_STOP, "stop").confirmed);
}

struct LostCase {
    const char* description;
    int signal;
};

class LostController : public ::testing::TestWithParam<LostCase> {};

TEST_P(LostController, IsDroppedAndTheChipStopped) {
    ServedBoard served;
    Child probe(testing::ProbeArgs(served.socketPath, "jog"), testsupport::TestFile("probe.out"));
    ASSERT_TRUE(WaitFor([&] { return probe.Output().find("jogging") != std::string::npos; }))
        << probe.Output();
    ASSERT_TRUE(Moving(served.session));

    probe.Signal(GetParam().signal);
    // A stopped process no longer answers the daemon's pings: dropped after about two seconds.
    EXPECT_TRUE(WaitFor([&] { return !Moving(served.session); }, std::chrono::seconds(6)));
    EXPECT_TRUE(
        served.log.Has("lease: uid 0, probe pid [0-9]+, since .* ended without its release"));
    EXPECT_TRUE(served.log.Has("stop for the lost controller: stop confirmed"));
    EXPECT_EQ(served.host->service().clientCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Ways, LostController,
                         ::testing::Values(LostCase{"killed", SIGKILL},
                                           LostCase{"stopped_and_silent", SIGSTOP}),
                         [](const auto& row) { return std::string(row.param.description); });

}  // namespace
}  // namespace vmx
