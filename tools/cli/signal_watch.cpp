#include "signal_watch.h"

#include <pthread.h>
#include <signal.h>

namespace {

// SIGUSR1 only wakes the watch when it is to end.
sigset_t WatchedSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGUSR1);
    return set;
}

}  // namespace

SignalWatch::SignalWatch() {
    ::signal(SIGPIPE, SIG_IGN);
    const sigset_t set = WatchedSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    thread_ = std::thread([this] { Run(); });
}

SignalWatch::~SignalWatch() {
    // Set before the SIGUSR1, or Run could read false, wait again and leave join hanging.
    stopping_ = true;
    pthread_kill(thread_.native_handle(), SIGUSR1);
    thread_.join();
}

void SignalWatch::OnSignal(std::function<void(int)> handler) {
    std::lock_guard lock(m_);
    handler_ = std::move(handler);
    // A signal that came before there was anything to end (the tool was still
    // opening its files) is not lost: the command hears of it as it starts.
    if (const int signal = caught_.load(); signal != 0 && handler_) handler_(signal);
}

void SignalWatch::Run() {
    const sigset_t set = WatchedSignals();
    for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0) continue;
        if (signal == SIGUSR1) {
            if (stopping_) return;
            continue;
        }
        // Held from the note to the handler, so OnSignal runs each handler once.
        std::lock_guard lock(m_);
        if (caught_.exchange(signal) != 0) {
            // The second one: the user does not want to wait for a clean end.
            ::signal(signal, SIG_DFL);
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, signal);
            pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
            raise(signal);
            return;
        }
        if (handler_) handler_(signal);
    }
}
