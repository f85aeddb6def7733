// The launcher as a user starts it: its options, the schedule of the first part's unplug and
// re-plug as a program on the bus sees it, and the signals its program gets, from a terminal
// (through a pseudo-terminal, as a terminal sends ^C) and sent to the launcher itself.

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kBound = std::chrono::seconds(30);

struct Launch {
    pid_t pid = -1;
    int output = -1;  // the program's standard output (a pipe, or the terminal's master)
};

std::vector<char*> Argv(std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

// The signals the launcher starts with: these ignored, these blocked, every other one of
// kStartSignals at its default and unblocked, whatever this test program was started with.
struct StartSignals {
    std::vector<int> ignored;
    std::vector<int> blocked;
};
constexpr int kStartSignals[] = {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1};

// Starts the launcher in a process group of its own with its output on a pipe.
Launch Start(std::vector<std::string> args, const StartSignals& signals = {}) {
    args.insert(args.begin(), VMX_LAUNCHER);
    int pipe[2];
    if (::pipe(pipe) != 0) return {};
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&files, pipe[0]);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, 0);
    // An ignored signal passes to a new program only from its parent: this one ignores it for
    // the moment of the start.
    sigset_t toDefault;
    sigset_t mask;
    sigemptyset(&toDefault);
    sigemptyset(&mask);
    for (const int s : kStartSignals) sigaddset(&toDefault, s);
    std::vector<std::pair<int, struct sigaction>> saved;
    for (const int s : signals.ignored) {
        sigdelset(&toDefault, s);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        saved.emplace_back(s, ignore);
        sigaction(s, &ignore, &saved.back().second);
    }
    for (const int s : signals.blocked) sigaddset(&mask, s);
    posix_spawnattr_setsigdefault(&attributes, &toDefault);
    posix_spawnattr_setsigmask(&attributes, &mask);
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    Launch run;
    std::vector<char*> argv = Argv(args);
    if (posix_spawn(&run.pid, VMX_LAUNCHER, &files, &attributes, argv.data(), environ) != 0) {
        run.pid = -1;
    }
    for (const auto& [s, before] : saved) sigaction(s, &before, nullptr);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
    close(pipe[1]);
    run.output = pipe[0];
    return run;
}

// Starts the launcher in a session of its own on a pseudo-terminal, as from a shell.
Launch StartOnTerminal(std::vector<std::string> args) {
    args.insert(args.begin(), VMX_LAUNCHER);
    std::vector<char*> argv = Argv(args);
    Launch run;
    run.pid = forkpty(&run.output, nullptr, nullptr, nullptr);
    if (run.pid == 0) {
        execv(VMX_LAUNCHER, argv.data());
        _exit(127);
    }
    return run;
}

// Reads the output until `text` has come (true) or it ended or the bound passed.
bool ReadUntil(int fd, const std::string& text, std::string& seen) {
    const auto deadline = Clock::now() + kBound;
    while (seen.find(text) == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[256];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) return false;
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

// The launcher's exit status, or nothing when it has not ended within the bound (it is then
// killed).
std::optional<int> Wait(const Launch& run) {
    const auto deadline = Clock::now() + kBound;
    int status = 0;
    while (waitpid(run.pid, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            kill(-run.pid, SIGKILL);
            kill(run.pid, SIGKILL);
            waitpid(run.pid, &status, 0);
            return std::nullopt;
        }
        pollfd none{-1, 0, 0};
        poll(&none, 0, 5);
    }
    close(run.output);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

TEST(LauncherTest, ItsProgramGetsEachSignalOnceInAGroupOfItsOwn) {
    struct Row {
        const char* what;
        bool terminal;
        int signal;
        bool toGroup;  // to the launcher's process group instead of the launcher
        int status;    // the program's count of SIGINTs, or 128 + the signal that ended it
    };
    const Row rows[] = {
        {"Ctrl-C at the terminal", true, 0, false, 1},
        {"SIGINT to the launcher", false, SIGINT, false, 1},
        {"SIGINT to the launcher's group", false, SIGINT, true, 1},
        {"SIGTERM to the launcher", false, SIGTERM, false, 128 + SIGTERM},
        {"SIGHUP to the launcher", false, SIGHUP, false, 128 + SIGHUP},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::vector<std::string> args = {VMX_LAUNCHER_CHILD, "signals"};
        const Launch run = row.terminal ? StartOnTerminal(args) : Start(args);
        ASSERT_GT(run.pid, 0);
        std::string seen;
        ASSERT_TRUE(ReadUntil(run.output, "ready", seen)) << seen;
        if (row.terminal) {
            ASSERT_EQ(write(run.output, "\x03", 1), 1);
        } else {
            kill(row.toGroup ? -run.pid : run.pid, row.signal);
        }
        EXPECT_EQ(Wait(run), row.status);
    }
}

// The program starts as it would from the shell that started the launcher, though the
// launcher blocks some signals and its emulation ignores SIGPIPE.
TEST(LauncherTest, ItsProgramStartsWithTheSignalsTheLauncherStartedWith) {
    struct Row {
        const char* what;
        StartSignals start;
        std::string seen;  // what the program reports
    };
    const std::string allDefault =
        "PIPE:default INT:default TERM:default HUP:default CHLD:default USR1:default ";
    const Row rows[] = {
        {"all at their defaults, as from an interactive shell", {}, allDefault + "blocked:\n"},
        {"SIGPIPE ignored",
         {{SIGPIPE}, {}},
         "PIPE:ignored INT:default TERM:default HUP:default CHLD:default USR1:default "
         "blocked:\n"},
        {"SIGINT ignored, as a script's background job",
         {{SIGINT}, {}},
         "PIPE:default INT:ignored TERM:default HUP:default CHLD:default USR1:default "
         "blocked:\n"},
        {"SIGCHLD ignored (the launcher still sees its program end)",
         {{SIGCHLD}, {}},
         "PIPE:default INT:default TERM:default HUP:default CHLD:ignored USR1:default "
         "blocked:\n"},
        {"SIGUSR1 and SIGTERM blocked",
         {{}, {SIGUSR1, SIGTERM}},
         allDefault + "blocked: TERM USR1\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Launch run = Start({VMX_LAUNCHER_CHILD, "dispositions"}, row.start);
        ASSERT_GT(run.pid, 0);
        std::string seen;
        ReadUntil(run.output, "\n", seen);
        EXPECT_EQ(Wait(run), 0);
        EXPECT_EQ(seen, row.seen);
    }
}

TEST(LauncherTest, TheFirstPartLeavesAndComesBackOnSchedule) {
    struct Row {
        std::vector<std::string> schedule;
        std::string listings;  // each new listing the program saw
    };
    const Row rows[] = {
        {{"--unplug-at", "0", "--replug-at", "0.3"}, "VMX00002\nVMX00001 VMX00002\n"},
        {{"--unplug-at", "0.2", "--replug-at", "0.4"},
         "VMX00001 VMX00002\nVMX00002\nVMX00001 VMX00002\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.schedule[1]);
        std::vector<std::string> args = {"--bridges", "2"};
        args.insert(args.end(), row.schedule.begin(), row.schedule.end());
        args.insert(args.end(), {"--", VMX_LAUNCHER_CHILD, "list", "VMX00001"});
        const Launch run = Start(args);
        ASSERT_GT(run.pid, 0);
        std::string seen;
        ReadUntil(run.output, "\n\n", seen);  // up to the end of the output
        EXPECT_EQ(Wait(run), 0);
        EXPECT_EQ(seen, row.listings);
    }
}

TEST(LauncherTest, EachPartHasTheSerialTheOptionsGiveIt) {
    struct Row {
        std::vector<std::string> options;
        std::string listing;  // PATH:SERIAL of each part, as the program lists them
    };
    const Row rows[] = {
        {{}, "1-1:VMX00001"},
        {{"--serial", ""}, "1-1:"},
        {{"--serial", "S1", "--bridges", "2"}, "1-1:S1 1-2:VMX00002"},
        {{"--serials", "A,A,B"}, "1-1:A 1-2:A 1-3:B"},
        {{"--serials", ",X,"}, "1-1: 1-2:X 1-3:"},
        {{"--bridges", "3", "--serials", "C,C"}, "1-1:C 1-2:C 1-3:VMX00003"},
    };
    for (const Row& row : rows) {
        std::vector<std::string> args = row.options;
        SCOPED_TRACE(row.listing);
        args.insert(args.end(), {"--", VMX_LAUNCHER_CHILD, "serials"});
        const Launch run = Start(args);
        ASSERT_GT(run.pid, 0);
        std::string seen;
        ReadUntil(run.output, "\n", seen);
        EXPECT_EQ(Wait(run), 0);
        EXPECT_EQ(seen, row.listing + "\n");
    }
}

TEST(LauncherTest, BadOptionsAreUsageErrorsAndTheHelpNamesTheSerials) {
    const std::vector<std::vector<std::string>> bad = {
        {"--bridges", "0", "true"},
        {"--bridges", "9", "true"},
        {"--bridges", "two", "true"},
        {"--unplug-at", "-1", "true"},
        {"--unplug-at", "soon", "true"},
        {"--replug-at", "1", "true"},
        {"--unplug-at", "2", "--replug-at", "1", "true"},
        {"--serial", "A B", "true"},
        {"--serials", "A,B C", "true"},
        {"--serials", "1,2,3,4,5,6,7,8,9", "true"},
        {"--bridges", "1", "--serials", "A,B", "true"},
        {"--serial", "A", "--serials", "B", "true"},
        {"--frobnicate", "true"},
        {"--bridges"},
        {},
    };
    for (const auto& args : bad) {
        SCOPED_TRACE(args.empty() ? "no program" : args[0] + " " + args.back());
        const Launch run = Start(args);
        ASSERT_GT(run.pid, 0);
        EXPECT_EQ(Wait(run), 2);
    }
    const Launch run = Start({"--help"});
    std::string help;
    ReadUntil(run.output, "\n\n\n", help);
    EXPECT_EQ(Wait(run), 0);
    EXPECT_NE(help.find("VMX00001"), std::string::npos);
    EXPECT_NE(help.find("VMX00008"), std::string::npos);
    EXPECT_NE(help.find("--unplug-at"), std::string::npos);
    EXPECT_NE(help.find("--serials"), std::string::npos);
}

}  // namespace
