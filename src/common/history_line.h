// The one format of every report to the user: "<time of day>> <text>".
#pragma once

#include <string>
#include <string_view>

// How the user's locale writes a time of day with seconds: its long time pattern
// in Qt's notation ("H:mm:ss", "h:mm:ss AP", "HH 'h' mm 'min' ss 's'", "H時mm分ss秒"),
// rendered as a whole, with the locale's morning and afternoon designators.
struct TimeFormat {
    std::string pattern = "H:mm:ss";
    std::string am = "AM";
    std::string pm = "PM";
    // The designators in upper and lower case ("AP", "ap" in the pattern), for
    // letters beyond ASCII; left empty, only ASCII letters change case.
    std::string am_upper, pm_upper, am_lower, pm_lower;
};

// `pattern` without its time zone ("t" to "tttt" outside quotes) and the blank
// that joined it to the rest: the history shows the time of day only.
std::string TimeOfDayPattern(std::string_view pattern);

// Call once at start with the system locale's long time format and designators.
TimeFormat TimeFormatFromPattern(std::string_view pattern, std::string am = "AM", std::string pm = "PM");

// The time stamp for hour 0..23, minute and second in the given format: every
// letter of the pattern as Qt reads it (h, hh, H, HH, m, mm, s, ss, z, zzz, AP,
// ap, A, a), quoted text ('' for a quote) and any other character as it stands.
// A pattern with a designator runs the hour from 1 to 12.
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
