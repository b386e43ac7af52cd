/*
 * Formats the local time on a 24-hour clock and writes whole lines to standard error under a lock.
 */
#include "common/history_line.h"

#include <cstdio>
#include <ctime>
#include <mutex>

std::string ClockTimeStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // The longest stamp, "23:59:59", needs nine bytes with its terminator.
    char stamp[16];
    std::snprintf(stamp, sizeof stamp, "%d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
    return stamp;
}

void EchoToStderr(std::string_view line) {
    static std::mutex m;  // one whole line at a time from any thread
    std::lock_guard lock(m);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}
