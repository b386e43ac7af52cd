// What fpga-komunikace-cli writes: the history log and a progress bar on
// standard error, one summary (a line of text or a JSON object) on standard
// output, so a script can read the result without parsing the log.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/history_line.h"

// One value of the summary: a number, or a text that JSON quotes.
struct SummaryField {
    std::string name;
    std::string value;
    bool is_number = false;
};

class SummaryFields {
public:
    SummaryFields& Text(std::string name, std::string value) {
        fields_.push_back({std::move(name), std::move(value), false});
        return *this;
    }
    SummaryFields& Number(std::string name, std::int64_t value) {
        fields_.push_back({std::move(name), std::to_string(value), true});
        return *this;
    }
    const std::vector<SummaryField>& fields() const { return fields_; }

private:
    std::vector<SummaryField> fields_;
};

// `text` as a JSON string literal, quotes included (UTF-8 passes unchanged,
// bytes that are not UTF-8 become U+FFFD).
std::string JsonQuoted(const std::string& text);

// One JSON object on one line: {"name":value,...} in the order given.
std::string SummaryJson(const SummaryFields& fields);

// One line of name=value words; a text with a space or a quote is quoted as in JSON.
std::string SummaryLine(const SummaryFields& fields);

// "[#####.....]  50%" and the rest of the bar's line, `width` marks wide.
std::string ProgressBarText(int percent, const std::string& detail, int width = 30);

class TerminalOutput {
public:
    // `log` writes history lines to `history` (standard error unless a caller
    // such as pc-driver wants them on standard output); `progress` draws a bar
    // on standard error, which is only ever wanted when that is a terminal.
    TerminalOutput(bool log, bool progress, std::FILE* history = stderr)
        : log_(log), progress_(progress), history_(history) {}

    // One history line, stamped like the window's log.
    void HistoryLine(const std::string& text);
    // Redraws the bar in place (nothing when bars are off).
    void Progress(int percent, const std::string& detail);
    // Removes the bar so the next output starts on a clean line.
    void EndProgress();
    // Draws the bar full and leaves it on its own line: a run that reached its
    // end shows 100 %, whatever the last redraw caught (nothing when bars are off).
    void CompleteProgress(const std::string& detail);
    // A message for the user on standard error, whatever `log` says.
    void Error(const std::string& text);

    bool progress_enabled() const { return progress_; }

private:
    void ClearBarLocked();

    const bool log_;
    const bool progress_;
    std::FILE* const history_;
    std::mutex m_;
    bool bar_shown_ = false;  // guarded by m_, as is the next
    std::string bar_;
};
