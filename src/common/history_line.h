// The one format of every report to the user: "<time of day>> <text>".
#pragma once

#include <string>
#include <string_view>

// The local time of day as "H:mm:ss" (the command line's stamp; the window
// writes the locale's own).
std::string ClockTimeStamp();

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
