#include "common/worker.h"

#include <pthread.h>

GuiCaller::GuiCaller(std::function<void()> wake) : wake_(std::move(wake)) {}

bool GuiCaller::Call(std::function<void()> fn) {
    if (closed_) return false;
    if (!wake_) {
        std::lock_guard lock(direct_m_);
        if (closed_) return false;
        fn();
        return true;
    }
    auto task = std::make_shared<Task>();
    task->fn = std::move(fn);
    task->waited = true;
    std::unique_lock lock(m_);
    // Checked again under m_, because Close() empties the queue under the same lock and a task
    // added later would never run.
    if (closed_) return false;
    pending_.push_back(task);
    // Released first, since wake_ may lead straight to RunPending, which takes m_.
    lock.unlock();
    wake_();
    lock.lock();
    done_cv_.wait(lock, [&] { return task->done || closed_.load(); });
    return task->done;
}

bool GuiCaller::Post(std::function<void()> fn) {
    if (closed_) return false;
    if (!wake_) {
        std::lock_guard lock(direct_m_);
        if (closed_) return false;
        fn();
        return true;
    }
    auto task = std::make_shared<Task>();
    task->fn = std::move(fn);
    {
        std::lock_guard lock(m_);
        if (closed_) return false;
        pending_.push_back(std::move(task));
    }
    wake_();
    return true;
}

void GuiCaller::RunPending() {
    for (;;) {
        std::shared_ptr<Task> task;
        {
            std::lock_guard lock(m_);
            if (closed_ || pending_.empty()) return;
            task = std::move(pending_.front());
            pending_.pop_front();
        }
        task->fn();
        {
            std::lock_guard lock(m_);
            task->done = true;
        }
        if (task->waited) done_cv_.notify_all();
    }
}

void GuiCaller::Close() {
    {
        std::lock_guard lock(m_);
        closed_ = true;
        pending_.clear();
    }
    std::lock_guard direct(direct_m_);  // a direct call in progress finishes first
    done_cv_.notify_all();
}

Worker::Worker(WorkerEnv env, std::string thread_name) : env_(std::move(env)), thread_name_(std::move(thread_name)) {}

// The derived part is already destroyed here, so Terminate reaches only the base's empty
// OnTerminate; a class with its own waits must stop and join in its own destructor.
Worker::~Worker() {
    Terminate();
    Join();
}

void Worker::Start(std::function<void(Worker*)> on_finished) {
    std::lock_guard started(start_m_);
    thread_ = std::jthread([this, on_finished = std::move(on_finished)] {
        // The thread may call Terminate() or read the token at once: not before they are in place.
        { std::lock_guard wait_for_start(start_m_); }
        if (!thread_name_.empty()) pthread_setname_np(pthread_self(), thread_name_.substr(0, 15).c_str());
        Execute();
        finished_ = true;
        if (on_finished && env_.gui) env_.gui->Post([this, on_finished] { on_finished(this); });
    });
    stop_ = thread_.get_stop_token();
    // Still held at the thread's first step: Execute() finds the stop already requested.
    if (stop_at_start_) thread_.request_stop();
}

void Worker::Terminate() {
    {
        std::lock_guard lock(start_m_);
        if (!stop_.stop_possible()) {
            stop_at_start_ = true;  // no thread yet: Start() requests the stop
            return;
        }
    }
    // Wakes WaitFor through its stop-token wait and runs the registered stop
    // callbacks (outside start_m_, so they may take any lock).
    thread_.request_stop();
}

bool Worker::Terminated() const {
    // The thread's own checks, and everyone's after Start(), read the token alone.
    if (stop_.stop_possible()) return stop_.stop_requested();
    std::lock_guard lock(start_m_);
    return stop_.stop_possible() ? stop_.stop_requested() : stop_at_start_;
}

void Worker::Join() {
    // Without a wake function on_finished runs on the worker itself, and a thread cannot join
    // itself.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Worker::Report(const Event& event) {
    if (Synchronize([this, &event] {
            if (env_.report) env_.report(event);
        }))
        return;
    if (env_.report_after_close) env_.report_after_close(event);
}

void Worker::ReportWithoutWaiting(const Event& event) {
    if (env_.gui && env_.gui->Post([this, event] {
            if (env_.report) env_.report(event);
        }))
        return;
    if (env_.report_after_close) env_.report_after_close(event);
}

bool Worker::Synchronize(std::function<void()> fn) {
    if (!env_.gui) return false;
    return env_.gui->Call(std::move(fn));
}

bool Worker::WaitFor(std::chrono::milliseconds d) {
    std::unique_lock lock(wait_m_);
    // Nothing else wakes it: only the time or the stop request ends the wait.
    wait_cv_.wait_for(lock, stop_, d, [] { return false; });
    return !stop_.stop_requested();
}
