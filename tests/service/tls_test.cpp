// The real vmx7804d serving TCP with mutual TLS on loopback, with certificates openssl makes in
// the test's folder: a client of the CA reads and controls (its subject naming it in the lease);
// no certificate, another CA's, an expired one and a revoked one are refused with the reason in
// the daemon's log; the daemon will not serve TCP without its TLS files; a controller's
// connection cut (killed, stopped) stops the chip; SIGHUP re-reads the list and drops a client
// it now names while another stays.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>

#include "service/connect.h"
#include "tests/service/service_fixture.h"
#include "tests/support/test_folder.h"

namespace vmx {
namespace {

using testing::Child;
using testing::DaemonProcess;
using testing::MakeCertificates;
using testing::TlsDaemonArgs;
using testing::WaitFor;
using testsupport::TestFile;

constexpr SpeedProfile kQuick{1000.0, 8000.0, 0.01, 0.01, 0};

// A file that cannot be opened gives an empty string, not an error.
std::string Read(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

class Tls : public ::testing::Test {
  protected:
    // The order matters: the daemon's options name the certificate files, so those must exist
    // first, and the port is known only once the daemon has logged it.
    void SetUp() override {
        MakeCertificates();
        daemon = std::make_unique<DaemonProcess>(TlsDaemonArgs());
        port = testing::TcpPortOf(*daemon);
    }

    // The channel of a client with the certificate NAME.pem (none for an empty name).
    std::shared_ptr<grpc::Channel> Channel(const std::string& name) const {
        // Built by hand because TlsChannelTo refuses an empty certificate before any connection is
        // made. This channel still checks the server against the CA but offers no certificate, so
        // that the daemon has to do the refusing.
        if (name.empty()) {
            grpc::SslCredentialsOptions ssl;
            ssl.pem_root_certs = Read(TestFile("ca.pem"));
            return grpc::CreateCustomChannel("127.0.0.1:" + port, grpc::SslCredentials(ssl),
                                             service::RemoteSession::ChannelArguments());
        }
        service::ConnectOptions options;
        options.tlsCert = TestFile(name + ".pem");
        options.tlsKey = TestFile(name + ".key");
        options.tlsCa = TestFile("ca.pem");
        std::string error;
        auto channel = service::TlsChannelTo("127.0.0.1", port, options, error);
        EXPECT_TRUE(channel) << error;
        return channel;
    }

    std::unique_ptr<service::RemoteSession> Connect(const std::string& name) const {
        service::RemoteOptions options;
        options.programName = "tls-test";
        options.stopOnEnd = false;
        // Limits the attach to three seconds, so that the tests of refused clients do not wait
        // long for an answer that will not come.
        options.attachBound = std::chrono::seconds(3);
        return std::make_unique<service::RemoteSession>(Channel(name), options);
    }

    // Waits up to WaitFor's default of five seconds for the text, so it suits lines that must
    // appear. Tests for a line that must be absent read Output() directly, after waiting for a
    // later event.
    bool Logged(const std::string& text) const {
        return WaitFor([&] { return daemon->child->Output().find(text) != std::string::npos; });
    }

    // The probe's arguments over TCP: the target and the action, then its certificate, its key and
    // the CA, in that order.
    std::vector<std::string> Probe(const std::string& action, const std::string& name) const {
        return {VMX_CLIENT_PROBE,        "tcp:127.0.0.1:" + port, action,
                TestFile(name + ".pem"), TestFile(name + ".key"), TestFile("ca.pem")};
    }

    std::unique_ptr<DaemonProcess> daemon;
    std::string port;
};

TEST_F(Tls, AClientOfTheCaReadsAndControlsNamedByItsSubject) {
    auto controller = Connect("bench-7");
    ASSERT_TRUE(controller->attached()) << controller->attachError();
    // Starts at 1, so a read that reports success without filling in the value cannot pass for the
    // expected 0.
    uint32_t value = 1;
    EXPECT_EQ(controller->ReadRegister(reg::COUNTER, value), RESULT_OK);
    EXPECT_EQ(value, 0u);
    ASSERT_EQ(controller->SetSpeed(kQuick, CMD_START_FL, "speed"), RESULT_OK);
    ASSERT_EQ(controller->MovePreset(CMD_START_FL, 50, "preset"), RESULT_OK);
    // The controller never asks for the lease by name; its writes above must have taken it. The
    // holder's name joins the certificate's subject to the program name set in Connect.
    EXPECT_TRUE(Logged("lease: taken by CN=bench-7, tls-test pid"));

    // Another client of the CA watches, and is told who holds the rig.
    auto observer = Connect("bench-8");
    ASSERT_TRUE(observer->attached()) << observer->attachError();
    // The refused write comes back as ERR_WRITE, and the explanation is fetched separately through
    // lastRefusal. The pattern leaves the pid and the time open because they change with each run.
    EXPECT_EQ(observer->WriteRegister(reg::COUNTER, 5, "w"), ERR_WRITE);
    EXPECT_THAT(observer->lastRefusal(),
                ::testing::MatchesRegex(R"(^the rig is controlled by CN=bench-7, tls-test pid )"
                                        R"([0-9]+, since [0-9]{2}:[0-9]{2}:[0-9]{2}$)"));
    std::string error;
    EXPECT_FALSE(observer->TakeLease(true, error));  // another subject is another user
    EXPECT_THAT(error, ::testing::HasSubstr("only the same user or root"));
    // The lease guards writes only: the observer can still read after both refusals.
    EXPECT_EQ(observer->ReadRegister(reg::STATUS, value), RESULT_OK);
    EXPECT_TRUE(Logged("client: CN=bench-8 (its certificate), tls-test pid"));
}

struct RefusedCase {
    const char* description;
    const char* certificate;  // "" for none
    const char* logged;
};

// The parameter comes in through WithParamInterface because Tls is already a Test; TestWithParam
// would bring in a second Test base.
class TlsRefused : public Tls, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(TlsRefused, IsRefusedAndTheLogSaysWhy) {
    // The empty name of the first case takes the branch of Channel that sends no certificate.
    auto client = Connect(GetParam().certificate);
    EXPECT_FALSE(client->attached());
    EXPECT_TRUE(Logged(GetParam().logged)) << daemon->child->Output();
    // Checked after the refusal has been logged, so the daemon has dealt with this client by then
    // and the absence of "attached" means something.
    EXPECT_THAT(daemon->child->Output(), ::testing::Not(::testing::HasSubstr("attached")));
}

// The reasons after "refused:" for the last three rows are OpenSSL's own verification messages, so
// these texts depend on that library's wording.
INSTANTIATE_TEST_SUITE_P(
    Certificates, TlsRefused,
    ::testing::Values(
        RefusedCase{"none", "", "tls: a client refused: no client certificate"},
        RefusedCase{"another_ca", "stranger",
                    "tls: CN=stranger refused: unable to get local issuer certificate"},
        RefusedCase{"expired", "expired", "tls: CN=expired refused: certificate has expired"},
        RefusedCase{"revoked", "revoked", "tls: CN=revoked refused: certificate revoked"}),
    [](const auto& row) { return std::string(row.param.description); });

struct CutCase {
    const char* description;
    int signal;
};

// Combines the running daemon of Tls with a parameter, in the same way as TlsRefused.
class TlsCut : public Tls, public ::testing::WithParamInterface<CutCase> {};

TEST_P(TlsCut, AControllersLostConnectionStopsTheChip) {
    // The controller is a separate process because the signals must hit it and not the test. Its
    // "jogging" line shows that the move has begun, so there is something to stop when the
    // connection goes.
    Child probe(Probe("jog", "bench-7"), TestFile("probe.out"));
    ASSERT_TRUE(WaitFor([&] { return probe.Output().find("jogging") != std::string::npos; }))
        << probe.Output();
    // The two signals lose the connection differently: after SIGKILL the kernel closes the socket,
    // while after SIGSTOP it stays open and merely falls silent, which only the keep-alive can
    // notice.
    probe.Signal(GetParam().signal);
    // A stopped client answers no ping: the keep-alive drops it within its two seconds.
    EXPECT_TRUE(Logged("stop for the lost controller: stop confirmed")) << daemon->child->Output();
    // Read after the log has confirmed the stop, so the trace should already hold it. Only the
    // last command counts: nothing may have been written after the stop.
    const std::vector<std::string> commands = daemon->Commands();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back(), "0x31");
}

INSTANTIATE_TEST_SUITE_P(Ways, TlsCut,
                         ::testing::Values(CutCase{"killed", SIGKILL}, CutCase{"stopped", SIGSTOP}),
                         [](const auto& row) { return std::string(row.param.description); });

// Two clients attach with valid certificates and only one is revoked later, so the test can tell a
// client dropped for its certificate from a restart that would drop both.
TEST_F(Tls, SighupRereadsTheListAndDropsTheClientItNowNames) {
    auto staying = Connect("bench-7");
    auto revoked = Connect("bench-8");
    ASSERT_TRUE(staying->attached()) << staying->attachError();
    ASSERT_TRUE(revoked->attached()) << revoked->attachError();
    // These writes give `revoked` the lease and a moving chip, so that dropping it must also free
    // the lease and stop the motion.
    ASSERT_EQ(revoked->SetSpeed(kQuick, CMD_START_FL, "speed"), RESULT_OK);
    ASSERT_EQ(revoked->MoveContinuous(CMD_START_FL, 0, "jog"), RESULT_OK);

    // The script has to finish before the signal is sent, since SIGHUP makes the daemon read the
    // list as it stands at that moment. MakeCertificates returns only after the script has ended.
    MakeCertificates({"revoke", "bench-8"});
    daemon->child->Signal(SIGHUP);
    EXPECT_TRUE(Logged("tls: dropped CN=bench-8, tls-test pid")) << daemon->child->Output();
    EXPECT_TRUE(Logged("1 client(s) dropped"));
    // Its lease ended with it, and the chip it had moving was stopped.
    EXPECT_TRUE(Logged("stop for the lost controller: stop confirmed")) << daemon->child->Output();
    // The client learns of the cut in its own time, so its state is polled rather than read once.
    EXPECT_TRUE(WaitFor([&] { return !revoked->connected(); }));
    uint32_t value = 0;
    // Any failure will do here; the exact code is not part of what is checked.
    EXPECT_NE(revoked->ReadRegister(reg::STATUS, value), RESULT_OK);

    // The other stays, and takes the now free lease; a new connection of the revoked one is
    // refused at once.
    EXPECT_TRUE(staying->connected());
    EXPECT_EQ(staying->ReadRegister(reg::STATUS, value), RESULT_OK);
    EXPECT_EQ(staying->WriteRegister(reg::COUNTER, 5, "w"), RESULT_OK);
    EXPECT_FALSE(Connect("bench-8")->attached());
    EXPECT_TRUE(Logged("tls: CN=bench-8 refused: certificate revoked"));
    // The signal must lead to a reload only: an "ending" line would mean that the daemon took it
    // as a request to finish.
    EXPECT_EQ(daemon->child->Output().find("ending"), std::string::npos);
}

struct StartCase {
    const char* description;
    std::vector<std::string> drop;  // options left out of the full TLS set
    const char* said;
};

// Not derived from Tls, whose SetUp needs a daemon that starts; here the daemon must refuse to.
class TlsStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(TlsStart, TheDaemonWillNotServeTcpWithoutItsTlsFiles) {
    MakeCertificates();
    std::vector<std::string> argv{VMX7804D, "--simulate", "--listen", "unix:" + TestFile("d.sock")};
    const std::vector<std::string> tls = TlsDaemonArgs();
    // Steps by two because options and values alternate, so a dropped option takes its value with
    // it. Dropping "--tls-key" leaves four of the five pairs. Dropping "--listen" removes only the
    // TCP one, since the unix one is already in `argv`.
    for (std::size_t i = 0; i < tls.size(); i += 2) {
        const auto& drop = GetParam().drop;
        if (std::find(drop.begin(), drop.end(), tls[i]) == drop.end()) {
            argv.push_back(tls[i]);
            argv.push_back(tls[i + 1]);
        }
    }
    // Started as a plain Child, because DaemonProcess throws when the daemon does not come up.
    Child daemon(argv, TestFile("d.log"));
    // Wait gives nullopt for a daemon that is still running after ten seconds, so one that starts
    // after all fails here as well.
    EXPECT_EQ(daemon.Wait(), std::optional<int>(2)) << daemon.Output();
    EXPECT_THAT(daemon.Output(), ::testing::HasSubstr(GetParam().said));
    EXPECT_THAT(daemon.Output(), ::testing::Not(::testing::HasSubstr("serving")));
}

INSTANTIATE_TEST_SUITE_P(
    Options, TlsStart,
    ::testing::Values(
        StartCase{"no_tls_options",
                  {"--tls-cert", "--tls-key", "--tls-client-ca", "--tls-crl"},
                  "give --tls-cert, --tls-key, --tls-client-ca (there is no plaintext TCP"},
        StartCase{"no_key", {"--tls-key"}, "served with mutual TLS only: give --tls-key"},
        StartCase{"no_client_ca", {"--tls-client-ca"}, "give --tls-client-ca"},
        StartCase{"tls_without_tcp", {"--listen"}, "the --tls- options go with --listen tcp:"}),
    [](const auto& row) { return std::string(row.param.description); });

TEST(TlsFiles, AWrongFileStopsTheStartNamingIt) {
    MakeCertificates();
    const std::string folder = testsupport::TestFolder().string();
    // Each row names one option and the wrong value to give it. Apart from the missing one, the
    // files are real but of the wrong kind: another certificate's key, a certificate where a
    // revocation list belongs, and a key where a CA certificate belongs.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--tls-key", folder + "/bench-7.key"}, "is not the key of --tls-cert"},
        {{"--tls-cert", folder + "/missing.pem"},
         "--tls-cert '" + folder + "/missing.pem' does not read"},
        {{"--tls-crl", folder + "/other/ca.pem"}, "holds no PEM revocation list"},
        {{"--tls-client-ca", folder + "/bench-7.key"}, "holds no PEM certificate"},
    };
    for (const auto& [replace, said] : cases) {
        SCOPED_TRACE(said);
        std::vector<std::string> argv{VMX7804D, "--simulate", "--listen",
                                      "unix:" + TestFile("d.sock")};
        // A fresh full set for each case, so exactly one option differs from a working command
        // line and the error can only be about that one.
        std::vector<std::string> tls = TlsDaemonArgs();
        *(std::find(tls.begin(), tls.end(), replace[0]) + 1) = replace[1];
        argv.insert(argv.end(), tls.begin(), tls.end());
        Child daemon(argv, TestFile("d.log"));
        EXPECT_EQ(daemon.Wait(), std::optional<int>(2));
        EXPECT_THAT(daemon.Output(), ::testing::HasSubstr(said));
        // Child appends to its output file, so without this a message from an earlier case could
        // satisfy a later one.
        std::filesystem::remove(TestFile("d.log"));
    }
}

// The files are checked before any connection is tried, so nothing has to listen on the host and
// port given here.
TEST(TlsChannel, AMissingOrWrongFileIsAClearError) {
    MakeCertificates();
    const std::string folder = testsupport::TestFolder().string();
    // Each row holds the certificate, key, CA and expected error. The last row uses certs.out, the
    // output of the certificate script, as a file that exists but is not PEM.
    const std::vector<std::tuple<std::string, std::string, std::string, std::string>> cases = {
        {"", folder + "/bench-7.key", folder + "/ca.pem", "a tcp: target needs --tls-cert"},
        {folder + "/bench-7.pem", folder + "/nothing.key", folder + "/ca.pem",
         "--tls-key '" + folder + "/nothing.key' does not read: No such file or directory"},
        {folder + "/bench-7.pem", folder + "/bench-7.key", folder + "/certs.out",
         "--tls-ca '" + folder + "/certs.out' is not a PEM file"},
    };
    for (const auto& [cert, key, ca, said] : cases) {
        service::ConnectOptions options;
        options.tlsCert = cert;
        options.tlsKey = key;
        options.tlsCa = ca;
        std::string error;
        EXPECT_EQ(service::TlsChannelTo("localhost", "7804", options, error), nullptr);
        // Compared in full, unlike the daemon's log texts above, so a change of wording in
        // TlsChannelTo has to be made here too.
        EXPECT_EQ(error, said);
    }
}

}  // namespace
}  // namespace vmx
