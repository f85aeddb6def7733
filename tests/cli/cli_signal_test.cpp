// The program itself, on the simulated board in real time, ended the ways a rig ends it: a
// Ctrl-C typed into its terminal, the terminal closed, SIGTERM, one Ctrl-C arriving twice (the
// terminal signals the whole group, a launcher above passes it on), and its output pipe
// closed. Every way, the trace ends with the stop, soon after the signal, and the run fails.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/case_name.h"
#include "tests/support/test_folder.h"

namespace {

using Clock = std::chrono::steady_clock;

enum class Ending {
    CtrlC,      // ^C written to the terminal's master side
    HangUp,     // the terminal's master closed
    Terminate,  // SIGTERM to the process
    // SIGINT and SIGTERM to the group at once: one signal arriving twice, as when the terminal
    // signals the group and a launcher passes it on (two kinds, since the kernel merges a
    // signal that is still pending with its twin).
    CtrlCTwice,
    ClosedPipe,  // the reader of the output pipe goes away
};

struct SignalRow {
    const char* what;
    Ending ending;
    std::string command;  // the script's third line, after a set-speed and a jog
    int linesAfterJog;    // trace lines after the jog's start before the signal goes
    // Under the emulated FT2232's launcher (the real USB path), which runs the program as the
    // terminal's foreground group and passes on the signals it receives itself.
    bool launcher = false;
};

std::string ReadFile(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::vector<std::string> TraceLines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(path));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != '#') lines.push_back(line);
    }
    return lines;
}

long long TimeOf(const std::string& line) {
    return std::stoll(line.substr(0, line.find(' ')));
}

bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

class Child {
  public:
    // Starts vmx7804ctl with `args`: on a new pseudo-terminal as its controlling terminal, or
    // with its output into a pipe.
    Child(const std::vector<std::string>& args, bool terminal) {
        int outputFd = -1;
        std::string slaveName;
        if (terminal) {
            master_ = posix_openpt(O_RDWR | O_NOCTTY);
            EXPECT_GE(master_, 0);
            EXPECT_EQ(grantpt(master_), 0);
            EXPECT_EQ(unlockpt(master_), 0);
            slaveName = ptsname(master_);
        } else {
            int fds[2];
            EXPECT_EQ(pipe(fds), 0);
            master_ = fds[0];
            outputFd = fds[1];
        }
        pid_ = fork();
        if (pid_ == 0) {
            if (terminal) {
                // A session of its own, with the terminal as its controlling terminal and its
                // group in the foreground: the terminal's ^C and hang-up reach it as they
                // reach a program started from a shell.
                setsid();
                const int slave = open(slaveName.c_str(), O_RDWR);
                ioctl(slave, TIOCSCTTY, 0);
                termios modes{};
                tcgetattr(slave, &modes);
                modes.c_lflag |= ISIG;
                modes.c_cc[VINTR] = 0x03;
                tcsetattr(slave, TCSANOW, &modes);
                dup2(slave, 0);
                dup2(slave, 1);
                dup2(slave, 2);
                close(slave);
                close(master_);
            } else {
                setpgid(0, 0);
                dup2(outputFd, 1);
                close(outputFd);
                close(master_);
                const int null = open("/dev/null", O_RDWR);
                dup2(null, 0);
                dup2(null, 2);
            }
            std::vector<char*> argv;
            for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        if (outputFd >= 0) close(outputFd);
        fcntl(master_, F_SETFL, O_NONBLOCK);
    }
    ~Child() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        CloseOutput();
    }

    pid_t pid() const { return pid_; }
    // Reads what the program wrote so far, so that it never blocks on a full terminal.
    void Drain() {
        if (master_ < 0) return;
        pollfd fd{master_, POLLIN, 0};
        poll(&fd, 1, 2);
        char buffer[4096];
        for (ssize_t n; (n = read(master_, buffer, sizeof buffer)) > 0;) {
            output_.append(buffer, static_cast<std::size_t>(n));
        }
    }
    const std::string& output() const { return output_; }
    void WriteToTerminal(char c) { ASSERT_EQ(write(master_, &c, 1), 1); }
    void CloseOutput() {
        if (master_ >= 0) close(master_);
        master_ = -1;
    }
    // Waits up to `bound` for the program to end; its wait status, or -1.
    int Wait(std::chrono::seconds bound) {
        const auto deadline = Clock::now() + bound;
        while (Clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                Drain();  // what it wrote last, for a failure's message
                return status;
            }
            Drain();
            if (master_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return -1;
    }

  private:
    int master_ = -1;
    pid_t pid_ = -1;
    std::string output_;
    bool exited_ = false;
};

class SignalTest : public ::testing::TestWithParam<SignalRow> {};

// A few runs each: a fault in the ordering of the stop and the end shows in one of them.
constexpr int kRuns = 4;

TEST_P(SignalTest, TheTraceEndsWithTheStop) {
    const SignalRow& row = GetParam();
    const std::string script = vmx::testsupport::TestFile("signal.vmx");
    const std::string trace = vmx::testsupport::TestFile("signal.trace");
    {
        std::ofstream out(script);
        out << "set-speed --fl 100 --fh 800 --acc 0.3 --dec 0.3\njog plus\n"
            << row.command << "\nread COUNTER\n";
    }
    const std::string kStart = " command COMMAND/1 0x43 0 RESULT_OK";
    const std::string kStop = " command COMMAND/1 0x31 0 RESULT_OK";
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run + 1));
        std::remove(trace.c_str());
        const bool terminal = row.ending != Ending::ClosedPipe && row.ending != Ending::Terminate;
        const std::vector<std::string> args =
            row.launcher ? std::vector<std::string>{VMX_LAUNCHER, VMX7804CTL, "--trace",
                                                    trace,        "run",      script}
                         : std::vector<std::string>{VMX7804CTL, "--simulate", "--trace",
                                                    trace,      "run",        script};
        Child child(args, terminal);

        // Until the jog has started and the command under way has had its first accesses.
        std::vector<std::string> lines;
        std::size_t jogAt = std::string::npos;
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline) {
            child.Drain();
            lines = TraceLines(trace);
            for (std::size_t i = 0; i < lines.size() && jogAt == std::string::npos; ++i) {
                if (EndsWith(lines[i], kStart)) jogAt = i;
            }
            if (jogAt != std::string::npos &&
                lines.size() >= jogAt + 1 + static_cast<std::size_t>(row.linesAfterJog)) {
                break;
            }
        }
        ASSERT_NE(jogAt, std::string::npos) << "the jog never started";
        const long long lastSeenUs = TimeOf(lines.back());

        switch (row.ending) {
            case Ending::CtrlC:
                child.WriteToTerminal(0x03);
                break;
            case Ending::HangUp:
                child.CloseOutput();
                break;
            case Ending::Terminate:
                kill(child.pid(), SIGTERM);
                break;
            case Ending::CtrlCTwice:
                kill(-child.pid(), SIGINT);
                kill(-child.pid(), SIGTERM);
                break;
            case Ending::ClosedPipe:
                child.CloseOutput();
                break;
        }
        const int status = child.Wait(std::chrono::seconds(10));
        ASSERT_NE(status, -1) << "the program did not end";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1)
            << "ended by a signal or with another status: " << status << "\n"
            << child.output();

        lines = TraceLines(trace);
        ASSERT_FALSE(lines.empty());
        // The stop, then the one look at STATUS that confirms it.
        ASSERT_GE(lines.size(), 2u);
        const std::string& stop = lines[lines.size() - 2];
        ASSERT_TRUE(EndsWith(stop, kStop))
            << "the trace ends on " << stop << " / " << lines.back() << "\nthe program said:\n"
            << child.output();
        EXPECT_TRUE(EndsWith(lines.back(), " read STATUS/4 0x00000000 0 RESULT_OK"))
            << lines.back();
        // The stop follows the last access seen before the signal closely: the signal is seen
        // within a millisecond or so. The bound is generous; the order is what counts.
        const long long afterUs = TimeOf(stop) - lastSeenUs;
        EXPECT_LT(afterUs, 1'000'000) << "the stop came " << afterUs << " us after the signal";
        RecordProperty("stop_after_us_run" + std::to_string(run + 1), std::to_string(afterUs));
    }
}

const SignalRow kSignalRows[] = {
    {"ctrl c in wait", Ending::CtrlC, "wait --timeout 30", 2},
    {"ctrl c in sleep", Ending::CtrlC, "sleep 30", 0},
    {"ctrl c in monitor", Ending::CtrlC, "monitor --interval 20 --for 30", 2},
    {"ctrl c in sequence", Ending::CtrlC, "sequence", 4},
    {"hang up in wait", Ending::HangUp, "wait --timeout 30", 2},
    {"hang up in monitor", Ending::HangUp, "monitor --interval 20 --for 30", 2},
    {"term in sleep", Ending::Terminate, "sleep 30", 0},
    {"ctrl c twice to the group in wait", Ending::CtrlCTwice, "wait --timeout 30", 2},
    {"ctrl c twice to the group in sleep", Ending::CtrlCTwice, "sleep 30", 0},
    {"closed pipe in monitor", Ending::ClosedPipe, "monitor --interval 20 --for 30", 2},
    {"launcher ctrl c in wait", Ending::CtrlC, "wait --timeout 30", 2, true},
    {"launcher ctrl c in sleep", Ending::CtrlC, "sleep 30", 0, true},
    {"launcher ctrl c in sequence", Ending::CtrlC, "sequence", 4, true},
    {"launcher hang up in monitor", Ending::HangUp, "monitor --interval 20 --for 30", 2, true},
    {"launcher term in wait", Ending::Terminate, "wait --timeout 30", 2, true},
    {"launcher group ctrl c and term in wait", Ending::CtrlCTwice, "wait --timeout 30", 2, true},
};

INSTANTIATE_TEST_SUITE_P(Cli, SignalTest, ::testing::ValuesIn(kSignalRows),
                         vmx::testsupport::NameFromWhat{});

// A third signal ends the program at once, by that signal (three kinds, for the reason above).
TEST(SignalEnds, AThirdSignalEndsAtOnce) {
    const std::string script = vmx::testsupport::TestFile("third-signal.vmx");
    {
        std::ofstream out(script);
        out << "sleep 30\n";
    }
    Child child({VMX7804CTL, "--simulate", "run", script}, false);
    // The handlers are in place before the bring-up's line is printed.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline && child.output().find("ready.") == std::string::npos) {
        child.Drain();
    }
    ASSERT_NE(child.output().find("ready."), std::string::npos);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) kill(child.pid(), signal);
    const int status = child.Wait(std::chrono::seconds(10));
    ASSERT_NE(status, -1);
    // Pending signals are taken in the kernel's order, not the order they were sent.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_TRUE(WTERMSIG(status) == SIGINT || WTERMSIG(status) == SIGTERM ||
                WTERMSIG(status) == SIGHUP)
        << WTERMSIG(status);
}

}  // namespace
