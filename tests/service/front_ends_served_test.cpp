// The front ends on one served session at once: the panel (offscreen, as vmx7804 --connect
// builds it) and vmx7804ctl --connect on the real vmx7804d, the lease as each sees it, a stop
// from the observer, a socket of another name, `list` showing the served bridge, and a re-plug
// under the daemon told to the panel.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <fstream>

#include "panel/VMX7804Dlg.h"
#include "panel/dialog_template.h"
#include "service/connect.h"
#include "service/socket_path.h"
#include "tests/service/service_fixture.h"
#include "tests/support/test_folder.h"

namespace vmx {
namespace {

using testing::Child;
using testing::DaemonProcess;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kBound = 5000;  // ms

// The panel as vmx7804 --connect=SOCKET makes it: the daemon's readings at its own period.
class ServedPanel {
  public:
    explicit ServedPanel(const std::string& socket) {
        service::ConnectOptions options;
        options.target = socket;
        options.remote.programName = "vmx7804";
        options.remote.monitorPeriod = std::chrono::milliseconds(PanelDialog::kMonitorPeriodMs);
        std::string error;
        session = service::Connect(options, error);
        if (!session) throw std::runtime_error(error);
        dialog = std::make_unique<PanelDialog>(PanelContext{*session, {}, &errors, true});
        dialog->show();
        if (!QTest::qWaitForWindowExposed(dialog.get()) ||
            !QTest::qWaitFor([this] { return dialog->bringUpDone(); }, kBound)) {
            throw std::runtime_error("the panel did not come up");
        }
    }
    QString Text(int id) const { return dialog->itemText(id); }
    QString Caption() const { return dialog->windowTitle(); }
    void Click(int id) {
        QTest::mouseClick(qobject_cast<QPushButton*>(dialog->item(id)), Qt::LeftButton);
    }
    bool Shows(int id, const QString& text) {
        return QTest::qWaitFor([&] { return Text(id) == text; }, kBound);
    }

    std::ostringstream errors;
    std::unique_ptr<service::RemoteSession> session;
    std::unique_ptr<PanelDialog> dialog;
};

std::string Script(const std::string& text) {
    const std::string path = testsupport::TestFile("script.vmx");
    std::ofstream(path) << text;
    return path;
}

std::unique_ptr<Child> Ctl(std::vector<std::string> args, const std::string& output) {
    args.insert(args.begin(), VMX7804CTL);
    return std::make_unique<Child>(args, testsupport::TestFile(output));
}

TEST(FrontEndsServed, ThePanelFollowsTheScriptsJogRefusedForItsLeaseAndStopsIt) {
    DaemonProcess daemon;
    ServedPanel panel(daemon.socketPath);
    EXPECT_EQ(panel.Text(item::kBridgeStatus), "DLP-USB2 ready.");  // the daemon's bring-up

    auto script = Ctl({"--connect=" + daemon.socketPath, "run",
                       Script("set-speed --fl 2000 --start fl\njog plus\nsleep 20\n")},
                      "ctl.out");
    // The fields follow the script's move.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return panel.Text(item::kCounter).toLongLong() > 100; }, kBound))
        << panel.Text(item::kCounter).toStdString();
    // The panel's click is refused while the script controls the rig, and the caption says who.
    panel.Click(item::kSetSpd);
    EXPECT_TRUE(panel.Shows(item::kResult, "fffffffe"));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return panel.Caption().contains("controlled by uid ") &&
                   panel.Caption().contains(QString("vmx7804ctl pid %1").arg(script->pid()));
        },
        kBound))
        << panel.Caption().toStdString();
    // Its stop goes through all the same, and the fields show the chip stopped.
    panel.Click(item::kStop);
    EXPECT_TRUE(panel.Shows(item::kResult, "0"));
    EXPECT_EQ(daemon.Commands().back(), "0x31");
    EXPECT_TRUE(panel.Shows(item::kSpeed, "    0.0")) << panel.Text(item::kSpeed).toStdString();
    int32_t stoppedAt = 0;
    ASSERT_EQ(panel.session->ReadCounter(stoppedAt), RESULT_OK);
    EXPECT_TRUE(panel.Shows(item::kCounter, QString::number(stoppedAt)));

    // The controller's end (a kill here) ends its lease: the panel's next click takes it.
    script->Signal(SIGKILL);
    script->Wait();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !panel.Caption().contains("controlled by"); }, kBound))
        << panel.Caption().toStdString();
    panel.Click(item::kSetSpd);
    EXPECT_TRUE(panel.Shows(item::kResult, "0"));
}

TEST(FrontEndsServed, CtlIsRefusedWhileThePanelControlsAndTakesItOverWithTake) {
    DaemonProcess daemon;
    ServedPanel panel(daemon.socketPath);
    panel.Click(item::kSetSpd);
    ASSERT_TRUE(panel.Shows(item::kResult, "0"));

    auto refused = Ctl({"--connect=" + daemon.socketPath, "write", "FL_SPEED", "5"}, "refused");
    EXPECT_EQ(refused->Wait(), std::optional<int>(1));
    EXPECT_THAT(refused->Output(),
                HasSubstr("write FL_SPEED 5: fffffffe ERR_WRITE: the rig is controlled by uid "));
    EXPECT_THAT(refused->Output(), HasSubstr(", vmx7804 pid "));

    // Through a socket path of another name, as an SSH forward gives.
    const std::string forwarded = testsupport::TestFile("forwarded.sock");
    std::filesystem::create_symlink(daemon.socketPath, forwarded);
    auto taken = Ctl({"--connect=" + forwarded, "--take", "write", "FL_SPEED", "5"}, "taken");
    EXPECT_EQ(taken->Wait(), std::optional<int>(0)) << taken->Output();
    // The panel lost the lease to it; once vmx7804ctl ended its next click takes it back.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !panel.session->lease().mine; }, kBound));
    panel.Click(item::kSetSpd);
    EXPECT_TRUE(panel.Shows(item::kResult, "0"));
}

TEST(FrontEndsServed, ListShowsServed) {
    // Short names: a Unix socket's path has at most 107 bytes.
    const std::string runtime = testsupport::TestFile("r");
    std::filesystem::create_directories(runtime + "/vmx7804");
    const std::string socket = runtime + "/vmx7804/VMXSIM01\\x40sim\\x2d1.sock";
    Child daemon({VMX7804D, "--simulate", "--listen", "unix:" + socket, "--exit-on-stdin-eof"},
                 testsupport::TestFile("daemon.log"));
    ASSERT_TRUE(testing::WaitFor([&] { return std::filesystem::exists(socket); }))
        << daemon.Output();
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    const std::string before = saved != nullptr ? saved : "";
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    auto text = Ctl({"--simulate", "list"}, "list.out");
    auto json = Ctl({"--simulate", "--json", "list"}, "list.json");
    auto found = Ctl({"--connect", "status"}, "found.out");
    if (saved != nullptr) {
        setenv("XDG_RUNTIME_DIR", before.c_str(), 1);
    } else {
        unsetenv("XDG_RUNTIME_DIR");
    }
    EXPECT_EQ(text->Wait(), std::optional<int>(0));
    // The socket's name holds backslashes (systemd's escapes), doubled as the terminal shows
    // every backslash.
    EXPECT_THAT(text->Output(), HasSubstr("VMXSIM01  VMXSIM01  \"Dual RS232\"  sim-1  served  " +
                                          runtime + "/vmx7804/VMXSIM01\\\\x40sim\\\\x2d1.sock\n"));
    EXPECT_EQ(json->Wait(), std::optional<int>(0));
    EXPECT_THAT(json->Output(), HasSubstr("\"state\":\"served\",\"socket\":\"" + runtime +
                                          "/vmx7804/VMXSIM01\\\\x40sim\\\\x2d1.sock\"}"));
    EXPECT_EQ(found->Wait(), std::optional<int>(0)) << found->Output();
    EXPECT_THAT(found->Output(), HasSubstr("status: 0 RESULT_OK"));
    daemon.CloseStdin();
    EXPECT_EQ(daemon.Wait(), std::optional<int>(0));
}

TEST(FrontEndsServed, ThePanelIsToldOfARePlugUnderTheDaemon) {
    testing::ServedBoard served;
    ServedPanel panel(served.socketPath);
    auto other = served.Connect("other");
    testing::HeardEvents heard;
    other->AddObserver(&heard);
    served.board.Unplug();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return panel.Text(item::kBridgeStatus) != "DLP-USB2 ready."; }, kBound));
    served.board.Replug();
    EXPECT_TRUE(panel.Shows(item::kBridgeStatus, "DLP-USB2 ready."));
    EXPECT_TRUE(testing::WaitFor([&] {
        return heard.bridge() ==
               std::vector<BridgeEvent::Kind>{BridgeEvent::Kind::Gone, BridgeEvent::Kind::Back};
    }));
    other->RemoveObserver(&heard);
}

}  // namespace
}  // namespace vmx
