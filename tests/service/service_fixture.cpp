/*
 * Gives the service tests a daemon to talk to, either as a host object in the test's own process
 * or as a spawned program whose output and trace are read back from files. ServedBoard brings its
 * session up before it starts the host, so Connect finds the socket served. DaemonProcess builds
 * on Child and returns from its constructor only once the log and the socket show it is up.
 * Waiting is done by polling through WaitFor. The recorders LogLines and HeardEvents lock their
 * own mutex and return copies, since a test may read while other threads add.
 */
#include "tests/service/service_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/support/test_folder.h"

// POSIX leaves the declaration of `environ` to the program; it is passed on so that the child gets
// the test's environment.
extern char** environ;

namespace vmx::testing {

// The condition is tested before the clock, so it runs at least once even with a bound of zero,
// and once more after a sleep that crosses the deadline. The steady clock keeps changes of the
// system time out of it.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void LogLines::Add(const std::string& line) {
    std::lock_guard guard(mutex_);
    lines_.push_back(line);
}

std::vector<std::string> LogLines::lines() const {
    std::lock_guard guard(mutex_);
    return lines_;
}

bool LogLines::Has(const std::string& regex) const {
    // Compiled before the lock is taken, so that threads adding lines are not held up by it. The
    // search below accepts a match anywhere in a line.
    const std::regex pattern(regex);
    std::lock_guard guard(mutex_);
    for (const std::string& line : lines_) {
        if (std::regex_search(line, pattern)) return true;
    }
    return false;
}

namespace {

std::string HostName() {
    char name[256] = {};
    // gethostname may leave out the terminating null when it cuts a long name; the zeroed last
    // byte, kept out of its reach, ends the string.
    gethostname(name, sizeof name - 1);
    return name;
}

}  // namespace

// The session borrows `board` and uses `clock`, so both must be declared before it in the class:
// members are built in that order and destroyed in reverse.
ServedBoard::ServedBoard(std::optional<gid_t> group)
    : session(OptionsFor(BoardKind::Simulated), clock, ChipSession::Borrow(board)),
      socketPath(testsupport::TestFile("rig.sock")) {
    if (!session.BringUp()) throw std::runtime_error("the simulated board did not come up");
    // The log callback captures `this` and writes to `log`. `host` is declared last, so it is
    // destroyed first, while the log, the session and the board still exist.
    host = std::make_unique<service::ServiceHost>(
        session, service::HostOptions{socketPath,
                                      false,
                                      group,
                                      [this](const std::string& line) { log.Add(line); },
                                      HostName(),
                                      {},
                                      nullptr});
    std::string error;
    if (!host->Start(error)) throw std::runtime_error(error);
}

ServedBoard::~ServedBoard() {
    host->Shutdown();
}

std::unique_ptr<service::RemoteSession> ServedBoard::Connect(
    const std::string& program, const std::string& path, std::chrono::nanoseconds monitorPeriod) {
    service::RemoteOptions options;
    options.monitorPeriod = monitorPeriod;
    options.programName = program;
    options.stopOnEnd = false;
    return std::make_unique<service::RemoteSession>(
        service::RemoteSession::ChannelTo(path.empty() ? socketPath : path), options);
}

void HeardEvents::OnReading(const MonitorReading&, std::chrono::nanoseconds) {
    std::lock_guard guard(mutex_);
    ++readings_;
}
void HeardEvents::OnPoll(const StatusBits&, int32_t, std::chrono::nanoseconds) {
    std::lock_guard guard(mutex_);
    ++polls_;
}
void HeardEvents::OnCommand(std::string_view name, int32_t, std::chrono::nanoseconds) {
    std::lock_guard guard(mutex_);
    // Copied into a string of its own, because the view's text need not outlive the call.
    commands_.emplace_back(name);
}
void HeardEvents::OnBridge(const BridgeEvent& event) {
    std::lock_guard guard(mutex_);
    bridge_.push_back(event.kind);
}
int HeardEvents::readings() const {
    std::lock_guard guard(mutex_);
    return readings_;
}
int HeardEvents::polls() const {
    std::lock_guard guard(mutex_);
    return polls_;
}
std::vector<std::string> HeardEvents::commands() const {
    std::lock_guard guard(mutex_);
    return commands_;
}
std::vector<BridgeEvent::Kind> HeardEvents::bridge() const {
    std::lock_guard guard(mutex_);
    return bridge_;
}

Child::Child(std::vector<std::string> argv, const std::string& outputPath)
    : outputPath_(outputPath) {
    int in[2];
    // Close-on-exec keeps both pipe ends out of the child, except for the copy that dup2 makes as
    // its standard input. If the child inherited the write end, it would never see end of file.
    if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, in[0], STDIN_FILENO);
    // Output is appended, so a second child given the same path adds to the first one's text.
    // Remove the file in between if old text must not match.
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, outputPath.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    // The actions run in order: standard output must be opened first for standard error to follow
    // it into the file.
    posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
    std::vector<char*> args;
    // These point into `argv`, which was taken by value and lives until the spawn is done. The
    // null pointer added next ends the list.
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, args[0], &files, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    close(in[0]);
    stdin_ = in[1];
    if (spawned != 0) throw std::runtime_error("cannot start " + argv[0]);
}

Child::~Child() {
    // Without a status the child has not been reaped, so the pid is still its own. After reaping,
    // the number could belong to another process. SIGKILL also ends a child that was stopped.
    if (!status_) {
        kill(pid_, SIGKILL);
        Wait();
    }
    CloseStdin();
}

void Child::Signal(int signal) {
    kill(pid_, signal);
}

void Child::Send(const std::string& line) {
    // A child that ended must fail the test, not end it with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    const std::string text = line + "\n";
    // A short write counts as a failure too, so a line is never taken as sent when only part of it
    // was.
    if (stdin_ < 0 || write(stdin_, text.data(), text.size()) != ssize_t(text.size()))
        throw std::runtime_error("cannot write to the child's standard input");
}

void Child::CloseStdin() {
    if (stdin_ >= 0) close(stdin_);
    // Marks it closed, so that a later call, such as the destructor's, does not close a descriptor
    // number reused elsewhere.
    stdin_ = -1;
}

std::optional<int> Child::Wait(std::chrono::milliseconds bound) {
    // waitpid can collect a child only once, so the status is kept and later calls return it.
    if (status_) return status_;
    WaitFor(
        [this] {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
            // An exit code of 2 gives 2; death by SIGKILL, signal 9, gives 128 + 9 = 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        },
        bound);
    return status_;
}

std::string Child::Output() const {
    std::ifstream file(outputPath_);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

DaemonProcess::DaemonProcess(std::vector<std::string> extra)
    : socketPath(testsupport::TestFile("daemon.sock")),
      tracePath(testsupport::TestFile("daemon.trace")) {
    std::vector<std::string> argv{
        VMX7804D,  "--simulate", "--listen",           "unix:" + socketPath,
        "--trace", tracePath,    "--exit-on-stdin-eof"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    child = std::make_unique<Child>(argv, testsupport::TestFile("daemon.log"));
    const bool up = WaitFor([this] {
        struct stat info {};
        // Both signs are required: the log line alone does not show that the socket's path is
        // there to connect to.
        return child->Output().find("serving on") != std::string::npos &&
               stat(socketPath.c_str(), &info) == 0;
    });
    if (!up) throw std::runtime_error("vmx7804d did not start: " + child->Output());
}

std::string DaemonProcess::Trace() const {
    std::ifstream file(tracePath);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::vector<std::string> DaemonProcess::Commands() const {
    std::vector<std::string> commands;
    std::istringstream lines(Trace());
    std::string line;
    // Matches a line such as "12 command COMMAND/1 0x31 ..." and captures "0x31"; the trace's
    // other lines are passed over.
    const std::regex command(R"(^\d+ command COMMAND/1 (0x[0-9a-fA-F]+) )");
    while (std::getline(lines, line)) {
        std::smatch match;
        if (std::regex_search(line, match, command)) commands.push_back(match[1]);
    }
    return commands;
}

void MakeCertificates(const std::vector<std::string>& extra) {
    std::vector<std::string> argv{"/bin/sh", VMX_TLS_CERTS, testsupport::TestFolder().string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    Child script(argv, testsupport::TestFile("certs.out"));
    // A script still running after 30 seconds gives nullopt, which differs from 0 and so also
    // counts as a failure.
    if (script.Wait(std::chrono::seconds(30)) != std::optional<int>(0))
        throw std::runtime_error("the certificates were not made: " + script.Output());
}

std::vector<std::string> TlsDaemonArgs() {
    using testsupport::TestFile;
    // Options and values alternate strictly, and tests rely on that to drop or replace a pair.
    // Port 0 lets the system choose a free port, which TcpPortOf then reads from the log.
    return {"--listen",  "tcp:127.0.0.1:0",      "--tls-cert",      TestFile("server.pem"),
            "--tls-key", TestFile("server.key"), "--tls-client-ca", TestFile("ca.pem"),
            "--tls-crl", TestFile("crl.pem")};
}

std::string TcpPortOf(const DaemonProcess& daemon) {
    std::smatch match;
    const std::string log = daemon.child->Output();
    if (!std::regex_search(log, match, std::regex(R"(serving on tcp:127\.0\.0\.1:(\d+))")))
        throw std::runtime_error("vmx7804d logged no TCP port: " + log);
    return match[1];
}

std::vector<std::string> ProbeArgs(const std::string& socket, const std::string& action) {
    return {VMX_CLIENT_PROBE, socket, action};
}

}  // namespace vmx::testing
