// Clang's thread-safety analysis: which lock guards which member, and which
// functions must be called with it held. The clang build (`-Wthread-safety
// -Werror`) checks them; for GCC the macros are empty.
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define FK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define FK_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) FK_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY FK_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) FK_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) FK_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) FK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) FK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) FK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) FK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) FK_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS FK_THREAD_ANNOTATION(no_thread_safety_analysis)

// std::mutex with the annotations libstdc++ lacks.
class CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }

private:
    friend class MutexLock;
    std::mutex m_;
};

// Holds a Mutex for its scope; can wait on a condition variable, which
// releases the mutex while it sleeps and holds it again when it returns.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& m) ACQUIRE(m) : lock_(m.m_) {}
    ~MutexLock() RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    // Sleeps until notified (or a spurious wake-up): callers loop on their condition.
    void Wait(std::condition_variable& cv) { cv.wait(lock_); }
    template <class Clock, class Duration>
    void WaitUntil(std::condition_variable& cv, const std::chrono::time_point<Clock, Duration>& until) {
        cv.wait_until(lock_, until);
    }

private:
    std::unique_lock<std::mutex> lock_;
};
