// The front ends on one served session at once: the panel (offscreen, as vmx7804 --connect
// builds it) and vmx7804ctl --connect on the real vmx7804d, the lease as each sees it, a stop
// from the observer, a socket of another name, `list` showing the served bridge, and a re-plug
// under the daemon told to the panel; and the panel, vmx7804ctl and Python over TCP with mutual
// TLS at once, each named by its certificate, with the errors each shows for a bad TLS file and
// a certificate the daemon refuses.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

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
using testing::MakeCertificates;
using ::testing::Not;
using testing::TcpPortOf;
using testing::TlsDaemonArgs;
using testing::WaitFor;
using testsupport::TestFile;

constexpr int kBound = 5000;  // ms

// The panel as vmx7804 --connect=SOCKET makes it: the daemon's readings at its own period.
class ServedPanel {
  public:
    explicit ServedPanel(const std::string& socket) : ServedPanel(OnSocket(socket)) {}
    explicit ServedPanel(service::ConnectOptions options) {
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
    static service::ConnectOptions OnSocket(const std::string& socket) {
        service::ConnectOptions options;
        options.target = socket;
        return options;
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

// ---- Over TCP with mutual TLS ----

// The TLS files of client NAME as tls_certs.sh made them in the test's folder.
struct TlsClient {
    std::string cert, key, ca;
    explicit TlsClient(const std::string& name)
        : cert(TestFile(name + ".pem")), key(TestFile(name + ".key")), ca(TestFile("ca.pem")) {}
    std::vector<std::string> Flags() const {
        return {"--tls-cert", cert, "--tls-key", key, "--tls-ca", ca};
    }
};

service::ConnectOptions Over(const std::string& target, const TlsClient& tls) {
    service::ConnectOptions options;
    options.target = target;
    options.tlsCert = tls.cert;
    options.tlsKey = tls.key;
    options.tlsCa = tls.ca;
    return options;
}

std::unique_ptr<Child> CtlOver(const std::string& target, const TlsClient& tls,
                               std::vector<std::string> command, const std::string& output) {
    std::vector<std::string> args{"--connect=" + target};
    const std::vector<std::string> flags = tls.Flags();
    args.insert(args.end(), flags.begin(), flags.end());
    args.insert(args.end(), command.begin(), command.end());
    return Ctl(std::move(args), output);
}

// The panel program, offscreen: it runs until it is closed, or ends at once on an error.
std::unique_ptr<Child> PanelOver(const std::string& target, const TlsClient& tls,
                                 const std::string& output) {
    std::vector<std::string> args{"/usr/bin/env", "QT_QPA_PLATFORM=offscreen", VMX7804,
                                  "--connect=" + target};
    const std::vector<std::string> flags = tls.Flags();
    args.insert(args.end(), flags.begin(), flags.end());
    return std::make_unique<Child>(args, TestFile(output));
}

#ifdef VMX_PYTHON
constexpr bool kPython = true;
// tls_python_client.py on the built module: one step a line sent, one line printed a step.
std::unique_ptr<Child> PythonOver(const std::string& target, const TlsClient& tls,
                                  const std::string& output) {
    std::vector<std::string> args{"/usr/bin/env", "PYTHONPATH=" VMX_PYTHON_DIR,
                                  "PYTHONDONTWRITEBYTECODE=1"};
    if (std::string_view(VMX_PYTHON_PRELOAD).size() > 0) {
        args.push_back("LD_PRELOAD=" VMX_PYTHON_PRELOAD);
        args.push_back("ASAN_OPTIONS=detect_leaks=0");  // the interpreter keeps its memory
    }
    args.insert(args.end(), {VMX_PYTHON, VMX_TLS_PYTHON_CLIENT, target, tls.cert, tls.key, tls.ca});
    return std::make_unique<Child>(args, TestFile(output));
}
#else
constexpr bool kPython = false;
std::unique_ptr<Child> PythonOver(const std::string&, const TlsClient&, const std::string&) {
    return nullptr;
}
#endif

// Whether the child's output has come to hold `text` within the bound.
bool Says(const Child& child, const std::string& text) {
    return WaitFor([&] { return child.Output().find(text) != std::string::npos; });
}

class FrontEndsOverTls : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!kPython) GTEST_SKIP() << "built without the Python module";
        MakeCertificates();
        daemon = std::make_unique<DaemonProcess>(TlsDaemonArgs());
        target = "tcp:127.0.0.1:" + TcpPortOf(*daemon);
    }
    std::unique_ptr<DaemonProcess> daemon;
    std::string target;
};

TEST_F(FrontEndsOverTls, ThePanelCtlAndPythonAtOnceEachNamedByItsCertificate) {
    ServedPanel panel(Over(target, TlsClient("panel")));
    auto python = PythonOver(target, TlsClient("py"), "python.out");
    ASSERT_TRUE(Says(*python, "connected\n")) << python->Output();
    python->Send("status");
    EXPECT_TRUE(Says(*python, "status: counter 0 condition ")) << python->Output();

    // vmx7804ctl controls: a jog, then a pause in its script until it is interrupted.
    auto ctl =
        CtlOver(target, TlsClient("ctl"),
                {"run", Script("set-speed --fl 2000 --start fl\njog plus\nsleep 60\n")}, "ctl.out");
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return panel.Text(item::kCounter).toLongLong() > 100; }, kBound))
        << panel.Text(item::kCounter).toStdString() << ctl->Output();
    const QString holder =
        QString("controlled by CN=ctl, vmx7804ctl pid %1, since ").arg(ctl->pid());
    EXPECT_TRUE(QTest::qWaitFor([&] { return panel.Caption().contains(holder); }, kBound))
        << panel.Caption().toStdString();

    // Python reads the moving chip, is refused a write naming the holder, and its stop goes
    // through as an observer's.
    python->Send("status");
    python->Send("write");
    EXPECT_TRUE(Says(*python,
                     "write: ERR_WRITE: write FL_SPEED 0x0005: the rig is controlled by "
                     "CN=ctl, vmx7804ctl pid " +
                         std::to_string(ctl->pid()) + ", since "))
        << python->Output();
    EXPECT_THAT(python->Output(), ::testing::ContainsRegex("status: counter [1-9][0-9]* "));
    python->Send("stop");
    EXPECT_TRUE(Says(*python, "stop: done\n")) << python->Output();
    EXPECT_EQ(daemon->Commands().back(), "0x31");
    EXPECT_TRUE(panel.Shows(item::kSpeed, "    0.0")) << panel.Text(item::kSpeed).toStdString();

    // vmx7804ctl interrupted (its line fails) ends its script and releases the lease; the
    // panel's next click takes it.
    ctl->Signal(SIGINT);
    EXPECT_EQ(ctl->Wait(), std::optional<int>(1)) << ctl->Output();
    EXPECT_TRUE(Says(*daemon->child, "lease: released by CN=ctl, vmx7804ctl pid "))
        << daemon->child->Output();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !panel.Caption().contains("controlled by"); }, kBound))
        << panel.Caption().toStdString();
    panel.Click(item::kSetSpd);
    EXPECT_TRUE(panel.Shows(item::kResult, "0"));
    EXPECT_TRUE(Says(*daemon->child, "lease: taken by CN=panel, vmx7804 pid "))
        << daemon->child->Output();
    for (const char* name : {"panel", "ctl", "py"}) {
        EXPECT_THAT(daemon->child->Output(),
                    HasSubstr(std::string("client: CN=") + name + " (its certificate)"));
    }
    python->CloseStdin();
    EXPECT_EQ(python->Wait(), std::optional<int>(0)) << python->Output();
}

// A loopback port bound and not listening: a connection to it is refused by the system.
class DeafPort {
  public:
    DeafPort() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("no loopback port to bind");
        }
        port = std::to_string(ntohs(address.sin_port));
    }
    ~DeafPort() { close(fd_); }
    std::string port;

  private:
    int fd_;
};

TEST_F(FrontEndsOverTls, EachFrontEndSaysWhatIsWrongWithItsTlsFilesOrItsCertificate) {
    struct Case {
        const char* description;
        std::string target;
        TlsClient tls;
        std::string said;
    };
    TlsClient missingKey("ctl");
    missingKey.key = TestFile("missing.key");
    const DeafPort deaf;
    const std::string nobody = "tcp:127.0.0.1:" + deaf.port;
    const std::vector<Case> cases = {
        {"a key that does not read", target, missingKey,
         "--tls-key '" + missingKey.key + "' does not read: No such file or directory"},
        {"a certificate of another CA", target, TlsClient("stranger"),
         "vmx7804d at " + target +
             " refused the connection (see its log for why: a certificate not admitted?)"},
        // No daemon there: the system's reason, not the daemon's log.
        {"no daemon at the port", nobody, TlsClient("ctl"),
         "vmx7804d at " + nobody + " did not accept this client: "},
    };
    using Start = std::function<std::unique_ptr<Child>(const Case&, const std::string&)>;
    const std::vector<std::pair<const char*, Start>> frontEnds = {
        {"vmx7804ctl",
         [&](const Case& c, const std::string& out) {
             return CtlOver(c.target, c.tls, {"status"}, out);
         }},
        {"the panel",
         [&](const Case& c, const std::string& out) { return PanelOver(c.target, c.tls, out); }},
        {"Python",
         [&](const Case& c, const std::string& out) { return PythonOver(c.target, c.tls, out); }},
    };
    int run = 0;
    for (const Case& c : cases) {
        for (const auto& [name, start] : frontEnds) {
            SCOPED_TRACE(std::string(name) + ", " + c.description);
            auto child = start(c, "front_end" + std::to_string(run++) + ".out");
            EXPECT_EQ(child->Wait(), std::optional<int>(3));
            EXPECT_THAT(child->Output(), HasSubstr(c.said));
            if (c.target == nobody) {
                EXPECT_THAT(child->Output(), HasSubstr("Connection refused"));
            }
        }
    }
    EXPECT_TRUE(Says(*daemon->child, "tls: CN=stranger refused: unable to get local issuer"));
}

}  // namespace
}  // namespace vmx
