// Ctrl+C, SIGTERM and SIGHUP (the terminal or the SSH session closed) for a
// command line whose work runs on several threads: the signals are blocked in
// every thread and taken by one thread of their own, which asks the running
// command to end cleanly. A second signal of the same run ends the program at
// once, the way an impatient user expects. A closed pipe on standard output or
// error (SIGPIPE) no longer kills the program either: the write fails, the
// board is still told DISCONNECT.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

class SignalWatch {
public:
    // Call before any other thread starts, so that all of them inherit the block.
    SignalWatch();
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    // What to do on SIGINT, SIGTERM or SIGHUP (runs on the watch's thread); replaces the previous.
    // When a signal has come already, `handler` runs at once, on the caller's thread.
    void OnSignal(std::function<void(int signal)> handler);
    // The signal that came (SIGINT, SIGTERM or SIGHUP), or 0.
    int caught() const { return caught_.load(); }

private:
    void Run();

    std::atomic<int> caught_{0};
    std::atomic<bool> stopping_{false};
    std::mutex m_;
    std::function<void(int)> handler_;  // guarded by m_
    std::thread thread_;
};
