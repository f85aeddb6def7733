#include "panel/signal_relay.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QSocketNotifier>
#include <array>
#include <csignal>
#include <ctime>

namespace vmx {
namespace {

constexpr std::array kSignals{SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// A second signal this soon after the first is absorbed, so the stop the first asked for is
// written; a later one ends the process at once.
constexpr long long kAbsorbNs = 2'000'000'000;

int g_sockets[2] = {-1, -1};
std::atomic<bool>* g_cancel = nullptr;
volatile std::sig_atomic_t g_received = 0;
std::atomic<int> g_seen{0};
std::atomic<long long> g_firstAtNs{0};

long long MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);  // async-signal-safe
    return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

extern "C" void OnSignal(int signal) {
    // Two threads may run this at once: the first signal's time is there before any count.
    const long long now = MonotonicNs();
    long long none = 0;
    g_firstAtNs.compare_exchange_strong(none, now);
    const int seen = g_seen.fetch_add(1) + 1;
    if (seen > 1) {
        if (seen == 2 && now - g_firstAtNs.load() < kAbsorbNs) return;
        std::signal(signal, SIG_DFL);
        std::raise(signal);
        return;
    }
    g_received = signal;
    if (g_cancel != nullptr) g_cancel->store(true);
    const char byte = 1;
    // Nothing to do if the socket is full: a byte is already waiting.
    [[maybe_unused]] const ssize_t written = ::write(g_sockets[0], &byte, 1);
}

}  // namespace

SignalRelay::SignalRelay(QDialog& dialog, std::atomic<bool>& cancel) : dialog_(dialog) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, g_sockets) != 0) {
        g_sockets[0] = g_sockets[1] = -1;
        return;  // the panel still ends the usual ways; a signal then ends it at once
    }
    g_cancel = &cancel;
    notifier_ = new QSocketNotifier(qintptr(g_sockets[1]), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] {
        char bytes[16];
        while (::read(g_sockets[1], bytes, sizeof bytes) > 0) {
        }
        dialog_.reject();  // as Escape: the dialog's end stops the chip and closes the bridge
        // A box open over the panel (a question before a register write, a file dialog) runs
        // an event loop of its own that holds the panel's end until it closes: close it too.
        for (int open = 0; open < 8; ++open) {
            QWidget* modal = QApplication::activeModalWidget();
            if (modal == nullptr || modal == &dialog_) break;
            if (auto* box = qobject_cast<QDialog*>(modal)) {
                box->reject();
            } else {
                modal->close();
            }
        }
    });
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : kSignals) sigaddset(&action.sa_mask, signal);
    for (int signal : kSignals) sigaction(signal, &action, nullptr);
}

SignalRelay::~SignalRelay() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int signal : kSignals) sigaction(signal, &action, nullptr);
    g_cancel = nullptr;
    delete notifier_;
    notifier_ = nullptr;
    for (int& socket : g_sockets) {
        if (socket >= 0) ::close(socket);
        socket = -1;
    }
}

int SignalRelay::received() const {
    return int(g_received);
}

}  // namespace vmx
