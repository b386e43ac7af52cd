/*
 * Reduces a locale's time pattern to a few flags and strings, then prints times from those without
 * looking at the pattern again. CurrentTimeStamp feeds the local clock into FormatTimeStamp, and
 * EchoToStderr writes a complete line for any thread.
 */
#include "app/history.h"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <mutex>

// Looks just at the first hour letter, the first "a" or "A" and the first "m" after the hour. "AP
// h.mm.ss t" gives a 12-hour clock, no leading zero, "." as separator and the designator in front.
TimeFormat TimeFormatFromPattern(std::string_view p, std::string am, std::string pm) {
    TimeFormat f;
    f.am = std::move(am);
    f.pm = std::move(pm);
    const auto hour_pos = p.find_first_of("hH");
    const auto ap_pos = p.find_first_of("aA");
    // The designator decides this, not the case of the hour letter: "h:mm:ss" without one stays a
    // 24-hour format.
    f.twelve_hour = ap_pos != std::string_view::npos;
    if (hour_pos != std::string_view::npos) {
        std::size_t end = hour_pos;
        while (end < p.size() && (p[end] == 'h' || p[end] == 'H')) ++end;
        f.hour_leading_zero = end - hour_pos >= 2;
        // The separator is whatever stands between the hour and the minutes.
        const auto minute_pos = p.find('m', end);
        // With no minutes, or minutes directly after the hour, the default ":" stays.
        if (minute_pos != std::string_view::npos && minute_pos > end)
            f.separator = std::string(p.substr(end, minute_pos - end));
        if (f.twelve_hour) f.designator_before = ap_pos < hour_pos;
    }
    return f;
}

std::string FormatTimeStamp(const TimeFormat& f, int hour, int minute, int second) {
    int shown_hour = hour;
    if (f.twelve_hour) {
        // Hours 0 and 12 both leave 0 here and are shown as 12; 13 becomes 1.
        shown_hour = hour % 12;
        if (shown_hour == 0) shown_hour = 12;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, f.hour_leading_zero ? "%02d" : "%d", shown_hour);
    std::string time = buf;
    std::snprintf(buf, sizeof buf, "%02d", minute);
    time += f.separator + buf;
    std::snprintf(buf, sizeof buf, "%02d", second);
    time += f.separator + buf;
    if (!f.twelve_hour) return time;
    // Tests the original hour, since the shown one no longer tells morning from afternoon.
    const std::string& designator = hour < 12 ? f.am : f.pm;
    return f.designator_before ? designator + " " + time : time + " " + designator;
}

std::string CurrentTimeStamp(const TimeFormat& format) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r fills the caller's struct, so threads don't share a static result.
    localtime_r(&now, &local);
    return FormatTimeStamp(format, local.tm_hour, local.tm_min, local.tm_sec);
}

void EchoToStderr(std::string_view line) {
    static std::mutex m;  // one whole line at a time from any thread
    std::lock_guard lock(m);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}
