// Started by vmx7804-emulated in the launcher tests, in one of two roles:
//   signals   says "ready", then counts the SIGINTs it gets until a short quiet spell after
//             the first (or a bound without any) and exits with their number, plus 10 when
//             it does not run in a process group of its own and 20 when it has a terminal
//             but is not its foreground group;
//   dispositions  prints, for a few signals, "NAME:ignored" or "NAME:default" and then
//             "blocked:" with those of them it starts with blocked, on one line;
//   serials   lists the bridges once and prints "PATH:SERIAL" for each, on one line;
//   list      lists the bridges once a millisecond or so and prints each new listing as a
//             line of serials ("VMX00002" or "-" for none), until the first part's serial
//             has been seen to leave and come back, or a bound has passed.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "usb/clock.h"
#include "usb/ftdi_library.h"

namespace {

volatile sig_atomic_t interrupts = 0;

void Count(int) {
    interrupts = interrupts + 1;
}

int Signals() {
    struct sigaction count {};
    count.sa_handler = Count;
    sigemptyset(&count.sa_mask);
    sigaction(SIGINT, &count, nullptr);
    int code = 0;
    if (getpgrp() == getpgid(getppid())) code += 10;
    if (isatty(STDIN_FILENO) && tcgetpgrp(STDIN_FILENO) != getpgrp()) code += 20;
    std::printf("ready\n");
    std::fflush(stdout);
    using Clock = std::chrono::steady_clock;
    const auto bound = Clock::now() + std::chrono::seconds(20);
    while (interrupts == 0 && Clock::now() < bound) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A second signal passed on by the launcher would follow the first at once.
    const auto quiet = Clock::now() + std::chrono::milliseconds(300);
    while (Clock::now() < quiet) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return code + interrupts;
}

int Dispositions() {
    struct Named {
        int signal;
        const char* name;
    };
    const Named signals[] = {{SIGPIPE, "PIPE"}, {SIGINT, "INT"},   {SIGTERM, "TERM"},
                             {SIGHUP, "HUP"},   {SIGCHLD, "CHLD"}, {SIGUSR1, "USR1"}};
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    std::string line;
    std::string blocked = "blocked:";
    for (const Named& s : signals) {
        struct sigaction action {};
        sigaction(s.signal, nullptr, &action);
        line += std::string(s.name) + (action.sa_handler == SIG_IGN ? ":ignored " : ":default ");
        if (sigismember(&mask, s.signal) == 1) blocked += std::string(" ") + s.name;
    }
    std::printf("%s%s\n", line.c_str(), blocked.c_str());
    return 0;
}

int Serials() {
    vmx::usb::FtdiLibrary library;
    std::vector<vmx::usb::BridgeInfo> found;
    if (library.List(found) != vmx::usb::Status::Ok) return 2;
    std::string line;
    for (const auto& info : found) {
        if (!line.empty()) line += ' ';
        line += info.path + ":" + info.serial;
    }
    std::printf("%s\n", line.c_str());
    return 0;
}

int List(const char* watched) {
    vmx::usb::FtdiLibrary library;
    std::string last(1, '?');
    bool left = false;
    using Clock = std::chrono::steady_clock;
    const auto bound = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < bound) {
        std::vector<vmx::usb::BridgeInfo> found;
        if (library.List(found) != vmx::usb::Status::Ok) return 2;
        std::string line;
        bool seen = false;
        for (const auto& info : found) {
            if (!line.empty()) line += ' ';
            line += info.serial;
            seen = seen || info.serial == watched;
        }
        if (line.empty()) line.push_back('-');
        if (line != last) {
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
            last = line;
        }
        if (!seen) left = true;
        if (left && seen) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "signals") == 0) return Signals();
    if (argc == 2 && std::strcmp(argv[1], "dispositions") == 0) return Dispositions();
    if (argc == 2 && std::strcmp(argv[1], "serials") == 0) return Serials();
    if (argc == 3 && std::strcmp(argv[1], "list") == 0) return List(argv[2]);
    std::fprintf(stderr, "usage: %s signals | dispositions | serials | list SERIAL\n", argv[0]);
    return 2;
}
