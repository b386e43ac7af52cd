// The platform layer for worker threads: a thread object with a terminate
// request, a synchronous call into the GUI thread, and an end notification that
// lets the GUI thread clear its reference before it joins and releases the worker.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "common/events.h"

// Hands callables from workers to the GUI thread.
class GuiCaller {
public:
    // `wake` asks the GUI thread to call RunPending() soon (the window does it with
    // a queued call). Without `wake` every call runs at once on the calling thread,
    // one at a time: the mode of core tests that have no GUI.
    explicit GuiCaller(std::function<void()> wake = {});

    // Worker side: runs `fn` on the GUI thread and waits until it has run.
    // Returns false, without running it, once Close() has been called.
    bool Call(std::function<void()> fn);

    // Worker side: queues `fn` for the GUI thread without waiting. Dropped
    // after Close(): false then.
    bool Post(std::function<void()> fn);

    // GUI side: runs everything handed over so far, in order.
    void RunPending();

    // GUI thread, at shutdown before joining workers (so no call is running): refuses further calls and
    // releases every worker that waits in Call(), so nothing can deadlock and no
    // line reaches a log that is being destroyed.
    void Close();

    bool closed() const { return closed_.load(); }

private:
    struct Task {
        std::function<void()> fn;
        bool done = false;
        bool waited = false;
    };
    std::function<void()> wake_;
    std::mutex m_;
    std::condition_variable done_cv_;
    std::deque<std::shared_ptr<Task>> pending_;
    std::atomic<bool> closed_{false};
    std::mutex direct_m_;
};

// What a worker needs from its owner: the GUI caller and where its events go.
struct WorkerEnv {
    GuiCaller* gui = nullptr;
    // Takes one event (a history line to be). Runs on the GUI thread.
    std::function<void(const Event&)> report;
    // Takes an event reported once the GUI has closed, on the worker's own
    // thread (the window writes it to standard error only).
    std::function<void(const Event&)> report_after_close;
};

// Base of every worker thread. Derived classes implement Execute(); the thread
// starts with Start() and ends when Execute() returns. Its one stop mechanism
// is the thread's stop token: a wait that must end on Terminate() reads it
// (WaitFor, or the token passed on), and a wait the token cannot reach (a
// socket, another lock's condition variable) is woken by a std::stop_callback
// that Execute() registers on stop_token().
class Worker {
public:
    explicit Worker(WorkerEnv env, std::string thread_name);
    // Asks the thread to stop and joins it. A derived class whose Execute() uses
    // its own members (or registers a stop callback on them) does this in its
    // own destructor, while they still exist.
    virtual ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Starts the thread. `on_finished` runs on the GUI thread after Execute() has
    // returned (the window clears its reference there, then joins and releases).
    void Start(std::function<void(Worker*)> on_finished = {});

    // Asks the thread to stop (its stop token's request_stop); it notices at
    // its next check, and any interruptible wait ends at once. Called before
    // Start(), the thread starts with its stop already requested.
    void Terminate();
    // Whether Terminate() has been called (also before Start()).
    bool Terminated() const;
    // True once Execute() has returned.
    bool Finished() const { return finished_.load(); }
    // Waits for the thread to end (no-op when not started or already joined).
    void Join();

protected:
    virtual void Execute() = 0;
    // Hands `event` to the owner on the GUI thread and waits until it is taken;
    // after the GUI has closed, to report_after_close instead.
    void Report(const Event& event);
    // The same without waiting for the GUI thread (the receiver, which must
    // not stall on a busy window); the order of every report stays as made.
    void ReportWithoutWaiting(const Event& event);
    // Runs `fn` on the GUI thread and waits; false when the GUI has closed.
    bool Synchronize(std::function<void()> fn);
    // Sleeps up to `d`; returns false at once when Terminate() is called.
    bool WaitFor(std::chrono::milliseconds d);
    // The thread's stop token, for a wait elsewhere that must end on
    // Terminate() and for the stop callbacks of waits the token cannot reach.
    const std::stop_token& stop_token() const { return stop_; }

    const WorkerEnv& env() const { return env_; }

private:
    WorkerEnv env_;
    std::string thread_name_;
    std::jthread thread_;
    std::stop_token stop_;  // thread_'s, set in Start() before Execute() runs
    std::atomic<bool> finished_{false};
    mutable std::mutex start_m_;  // held by Start() until thread_ and stop_ are in place
    bool stop_at_start_ = false;  // Terminate() came before Start(); under start_m_
    std::mutex wait_m_;
    std::condition_variable_any wait_cv_;
};
