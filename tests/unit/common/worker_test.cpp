#include "common/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A stand-in for the GUI event loop: a thread that runs what workers hand over.
class FakeGuiThread {
public:
    FakeGuiThread()
        : caller([this] {
              std::lock_guard lock(m_);
              wake_ = true;
              cv_.notify_all();
          }),
          thread_([this](std::stop_token st) { Loop(st); }) {}
    ~FakeGuiThread() {
        thread_.request_stop();
        cv_.notify_all();
    }
    // Stops serving calls, as a GUI busy elsewhere (in shutdown) would; returns
    // once no call is running, since the real GUI thread closes from its own loop.
    void Pause() {
        std::unique_lock lock(m_);
        paused_ = true;
        cv_.wait(lock, [&] { return !running_; });
    }
    // Serves calls again.
    void Resume() {
        {
            std::lock_guard lock(m_);
            paused_ = false;
        }
        cv_.notify_all();
    }
    GuiCaller caller;

private:
    void Loop(std::stop_token st) {
        std::unique_lock lock(m_);
        while (!st.stop_requested()) {
            cv_.wait(lock, st, [&] { return wake_ && !paused_; });
            if (st.stop_requested()) return;
            wake_ = false;
            running_ = true;
            lock.unlock();
            caller.RunPending();
            lock.lock();
            running_ = false;
            cv_.notify_all();
        }
    }
    std::mutex m_;
    std::condition_variable_any cv_;
    bool wake_ = false;
    bool paused_ = false;
    bool running_ = false;
    std::jthread thread_;
};

class LoopingLogger : public Worker {
public:
    using Worker::Worker;
    std::atomic<int> lines_logged{0};

protected:
    void Execute() override {
        while (!Terminated()) {
            Report({.kind = EventKind::kSaved});
            ++lines_logged;
        }
    }
};

class Sleeper : public Worker {
public:
    using Worker::Worker;
    std::atomic<bool> woke_early{false};

protected:
    void Execute() override { woke_early = !WaitFor(std::chrono::hours(1)); }
};

TEST(GuiCaller, RunsCallsOnTheGuiThreadInOrder) {
    FakeGuiThread gui;
    std::vector<int> seen;
    std::thread::id gui_id;
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(gui.caller.Call([&, i] {
            seen.push_back(i);
            gui_id = std::this_thread::get_id();
        }));
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_NE(gui_id, std::this_thread::get_id());
}

TEST(GuiCaller, CloseReleasesAWorkerWaitingForTheGuiAndRefusesLaterCalls) {
    FakeGuiThread gui;
    gui.Pause();  // the GUI thread is busy shutting down and serves nothing
    auto waiting = std::async(std::launch::async, [&] { return gui.caller.Call([] { FAIL() << "ran after close"; }); });
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    gui.caller.Close();
    EXPECT_FALSE(waiting.get());
    EXPECT_FALSE(gui.caller.Call([] { FAIL() << "ran after close"; }));
}

TEST(Worker, ClosingWhileAWorkerLogsInALoopNeitherHangsNorWritesAfterClose) {
    FakeGuiThread gui;
    std::mutex log_m;
    std::vector<Event> log;
    std::atomic<bool> log_destroyed{false};
    WorkerEnv env{&gui.caller,
                  [&](const Event& e) {
                      EXPECT_FALSE(log_destroyed.load()) << "line written into a destroyed log";
                      std::lock_guard lock(log_m);
                      log.push_back(e);
                  },
                  {}};
    LoopingLogger worker(env, "logger");
    worker.Start();
    while (worker.lines_logged < 20) std::this_thread::yield();
    gui.Pause();         // shutdown begins: the GUI serves no more calls
    gui.caller.Close();  // so the worker must not wait for it
    log_destroyed = true;
    worker.Terminate();
    worker.Join();  // returns: no deadlock
    EXPECT_TRUE(worker.Finished());
    std::lock_guard lock(log_m);
    EXPECT_GE(log.size(), 20u);
}

TEST(Worker, TerminateEndsAnInterruptibleWaitAndTheEndIsPostedToTheGui) {
    FakeGuiThread gui;
    Sleeper worker(WorkerEnv{&gui.caller, {}, {}}, "sleeper");
    std::promise<Worker*> finished;
    worker.Start([&](Worker* w) { finished.set_value(w); });
    worker.Terminate();
    auto f = finished.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(f.get(), &worker);
    EXPECT_TRUE(worker.Finished());
    EXPECT_TRUE(worker.woke_early);
    worker.Join();
}

// A wait the stop token cannot reach (a socket, another lock's condition
// variable) is woken by a stop callback on stop_token(), as the receiver,
// ping and the reliable sender register theirs.
TEST(Worker, TerminateRunsTheStopCallbacksThatExecuteRegistered) {
    class BlockedElsewhere : public Worker {
    public:
        using Worker::Worker;
        ~BlockedElsewhere() override {
            Terminate();
            Join();
        }
        std::atomic<bool> waiting{false};
        bool woken_by_callback = false;  // read after Join()

    protected:
        void Execute() override {
            std::unique_lock lock(m_);
            const std::stop_callback wake(stop_token(), [this] {
                std::lock_guard g(m_);
                woken_ = true;
                cv_.notify_all();
            });
            waiting = true;
            cv_.wait(lock, [this] { return woken_; });  // a plain condition variable: blind to the token
            woken_by_callback = Terminated();
        }

    private:
        std::mutex m_;
        std::condition_variable cv_;
        bool woken_ = false;
    } worker(WorkerEnv{}, "blocked");
    worker.Start();
    while (!worker.waiting) std::this_thread::yield();
    worker.Terminate();
    worker.Join();
    EXPECT_TRUE(worker.Finished());
    EXPECT_TRUE(worker.woken_by_callback) << "the wait ended without the stop request";
}

// TThread's way: a thread told to stop before it starts runs with the stop
// already requested, so its first check ends it and no wait sleeps.
TEST(Worker, TerminateBeforeStartIsSeenByTheFirstCheck) {
    class Checks : public Worker {
    public:
        using Worker::Worker;
        bool terminated_at_start = false;
        bool waited = true;

    protected:
        void Execute() override {
            terminated_at_start = Terminated();
            waited = WaitFor(std::chrono::hours(1));
        }
    } worker(WorkerEnv{}, "checks");
    EXPECT_FALSE(worker.Terminated());
    worker.Terminate();
    EXPECT_TRUE(worker.Terminated()) << "the request is kept until the thread exists";
    worker.Start();
    worker.Join();
    EXPECT_TRUE(worker.terminated_at_start);
    EXPECT_FALSE(worker.waited) << "WaitFor slept through a stop requested before the start";
}

TEST(Worker, DirectModeRunsLogLinesOnTheCallingThread) {
    GuiCaller direct;  // no GUI: core tests
    std::vector<Event> log;
    std::thread::id reported_on;
    class OneLine : public Worker {
    public:
        using Worker::Worker;

    protected:
        void Execute() override { Report({.kind = EventKind::kSaved}); }
    } worker(WorkerEnv{&direct,
                       [&](const Event& e) {
                           log.push_back(e);
                           reported_on = std::this_thread::get_id();
                       },
                       {}},
             "one");
    worker.Start();
    worker.Join();
    EXPECT_EQ(log, (std::vector<Event>{{.kind = EventKind::kSaved}}));
    EXPECT_NE(reported_on, std::this_thread::get_id()) << "ran on the worker's own thread";
}

// The receiver's way: events handed over without waiting for a busy GUI, yet
// shown in the order they were made, also among the ones that are waited for.
TEST(Worker, ReportsWithoutWaitingKeepTheirOrderAndDoNotBlock) {
    FakeGuiThread gui;
    std::vector<EventKind> shown;
    std::mutex m;
    class Mixed : public Worker {
    public:
        using Worker::Worker;
        std::atomic<bool> posted{false};

    protected:
        void Execute() override {
            ReportWithoutWaiting({.kind = EventKind::kConnectedByBoard});
            ReportWithoutWaiting({.kind = EventKind::kResendRequested, .code = 7});
            posted = true;
            Report({.kind = EventKind::kSendFailed});
        }
    } worker(WorkerEnv{&gui.caller,
                       [&](const Event& e) {
                           std::lock_guard lock(m);
                           shown.push_back(e.kind);
                       },
                       {}},
             "mixed");
    gui.Pause();
    worker.Start();
    // The GUI serves nothing now, yet the two reports that do not wait went through.
    while (!worker.posted) std::this_thread::yield();
    gui.Resume();
    worker.Join();
    std::lock_guard lock(m);
    EXPECT_EQ(shown, (std::vector<EventKind>{EventKind::kConnectedByBoard, EventKind::kResendRequested,
                                             EventKind::kSendFailed}));
}

}  // namespace
