// The one format of every report to the user: "<time of day>> <text>".
#pragma once

#include <string>
#include <string_view>

// How the user's locale writes a time of day with seconds.
struct TimeFormat {
    bool hour_leading_zero = false;  // "09" rather than "9"
    bool twelve_hour = false;        // 1..12 with a morning/afternoon designator
    bool designator_before = false;  // "PM 9:05:07" rather than "9:05:07 PM"
    std::string separator = ":";
    std::string am = "AM";
    std::string pm = "PM";
};

// Reads a Qt-style time pattern ("H:mm:ss", "hh:mm:ss AP", "AP h.mm.ss t"...).
// Call once at start with the system locale's long time format; unknown letters
// (the time zone "t") are dropped, since the history shows the time of day only.
TimeFormat TimeFormatFromPattern(std::string_view pattern, std::string am = "AM",
                                 std::string pm = "PM");

// The time stamp for hour 0..23, minute and second in the given format.
std::string FormatTimeStamp(const TimeFormat& format, int hour, int minute, int second);

// The stamp of the current local time of day.
std::string CurrentTimeStamp(const TimeFormat& format);

// One history line: stamp, "> ", text.
inline std::string HistoryLine(std::string_view stamp, std::string_view text) {
    std::string line(stamp);
    line += "> ";
    line += text;
    return line;
}

// Every history line and message box text also goes to standard error, one UTF-8
// line each, for users who start the program from a terminal or read the journal.
void EchoToStderr(std::string_view line);
