/*
 * Turns SIGTERM, SIGINT and SIGHUP into an ordinary close of the main window. The handler puts a
 * byte into a pipe, the notifier wakes the event loop, and OnSignal closes the window there, or
 * notes the request for SetWindow to carry out. The pipe belongs to the whole process, so one
 * object at a time can use it.
 */
#include "ui/termination_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>

namespace {

// The handler may only write(2): the GUI thread reads the pipe through the event loop.
int g_signal_pipe[2] = {-1, -1};

void OnTerminationSignal(int signo) {
    // write may change errno, which the interrupted code may be about to read.
    const int saved_errno = errno;
    const char byte = static_cast<char>(signo);
    [[maybe_unused]] const ssize_t n = ::write(g_signal_pipe[1], &byte, 1);
    errno = saved_errno;
}

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

}  // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
    if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    notifier_ = new QSocketNotifier(g_signal_pipe[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &TerminationSignals::OnSignal);
    struct sigaction action {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // Installed last, so a signal finds both the pipe and its notifier ready.
    for (int signo : kSignals) ::sigaction(signo, &action, nullptr);
}

TerminationSignals::~TerminationSignals() {
    // Default actions come back before the pipe closes, so no handler writes to a closed
    // descriptor.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int signo : kSignals) ::sigaction(signo, &action, nullptr);
    if (g_signal_pipe[0] >= 0) {
        ::close(g_signal_pipe[0]);
        ::close(g_signal_pipe[1]);
        g_signal_pipe[0] = g_signal_pipe[1] = -1;
    }
}

void TerminationSignals::SetWindow(QWidget* window) {
    window_ = window;
    if (pending_) QTimer::singleShot(0, window, &QWidget::close);
}

void TerminationSignals::OnSignal() {
    char bytes[16];
    // Empties the non-blocking pipe; several signals waiting in it become one close.
    while (::read(g_signal_pipe[0], bytes, sizeof bytes) > 0) {}
    // A message box of the start-up would hold the program until someone confirms it.
    if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
    if (window_)
        window_->close();
    else
        pending_ = true;
}
