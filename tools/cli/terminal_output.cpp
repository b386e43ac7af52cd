/*
 * Formats a command's results as one line of text or JSON, and keeps a progress bar that is
 * redrawn in place from mixing with whole lines on the terminal. The drawing methods share one
 * mutex and a flag that says whether a bar is on screen. A message first erases a visible bar, and
 * a history line then draws it again from the saved text.
 */
#include "terminal_output.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace {

// Bytes that are not UTF-8 (a file name from another system) become U+FFFD,
// so the output is always valid JSON.
std::string Dump(const nlohmann::ordered_json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string JsonQuoted(const std::string& text) { return Dump(text); }

std::string SummaryJson(const SummaryFields& fields) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (const auto& f : fields.fields()) {
        // Number() stored the value as decimal text, so stoll reads it back and JSON shows it
        // without quotes. A repeated name overwrites the earlier value here, while SummaryLine
        // prints both.
        if (f.is_number)
            j[f.name] = std::stoll(f.value);
        else
            j[f.name] = f.value;
    }
    return Dump(j);
}

std::string SummaryLine(const SummaryFields& fields) {
    std::string out;
    for (const auto& f : fields.fields()) {
        if (!out.empty()) out += " ";
        // An empty text is quoted too, so the word still shows a value: name="".
        const bool plain = f.is_number || (!f.value.empty() && f.value.find_first_of(" \"\\\t\n") == std::string::npos);
        out += f.name + "=" + (plain ? f.value : JsonQuoted(f.value));
    }
    return out;
}

std::string ProgressBarText(int percent, const std::string& detail, int width) {
    percent = std::clamp(percent, 0, 100);
    // Rounds down: at 30 marks, 99 % gives 29, so only 100 % fills the bar.
    const int filled = percent * width / 100;
    char pct[8];
    std::snprintf(pct, sizeof pct, "%3d%%", percent);
    return "[" + std::string(static_cast<std::size_t>(filled), '#') +
           std::string(static_cast<std::size_t>(width - filled), '.') + "] " + pct + (detail.empty() ? "" : "  ") +
           detail;
}

// The caller holds m_. The text in bar_ stays, so HistoryLine can draw it again.
void TerminalOutput::ClearBarLocked() {
    if (!bar_shown_) return;
    std::fputs("\r\033[K", stderr);
    bar_shown_ = false;
}

void TerminalOutput::HistoryLine(const std::string& text) {
    if (!log_) return;
    std::lock_guard lock(m_);
    // Read first, because ClearBarLocked resets the flag.
    const bool redraw = bar_shown_;
    ClearBarLocked();
    std::fprintf(history_, "%s\n", ::HistoryLine(ClockTimeStamp(), text).c_str());
    std::fflush(history_);
    if (redraw) {
        std::fputs(bar_.c_str(), stderr);
        bar_shown_ = true;
    }
    std::fflush(stderr);
}

void TerminalOutput::Progress(int percent, const std::string& detail) {
    if (!progress_) return;
    std::lock_guard lock(m_);
    bar_ = ProgressBarText(percent, detail);
    std::fprintf(stderr, "\r\033[K%s", bar_.c_str());
    std::fflush(stderr);
    bar_shown_ = true;
}

void TerminalOutput::EndProgress() {
    std::lock_guard lock(m_);
    ClearBarLocked();
    std::fflush(stderr);
}

void TerminalOutput::CompleteProgress(const std::string& detail) {
    if (!progress_) return;
    std::lock_guard lock(m_);
    bar_ = ProgressBarText(100, detail);
    std::fprintf(stderr, "\r\033[K%s\n", bar_.c_str());
    std::fflush(stderr);
    // The finished bar now counts as ordinary output, so the next line does not erase it.
    bar_shown_ = false;
}

void TerminalOutput::Error(const std::string& text) {
    std::lock_guard lock(m_);
    ClearBarLocked();
    std::fprintf(stderr, "fpga-komunikace-cli: %s\n", text.c_str());
    std::fflush(stderr);
}
