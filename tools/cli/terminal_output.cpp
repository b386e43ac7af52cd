#include "terminal_output.h"

#include <algorithm>
#include <cstdio>

std::string JsonQuoted(const std::string& text) {
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    return out + "\"";
}

std::string SummaryJson(const SummaryFields& fields) {
    std::string out = "{";
    for (const auto& f : fields.fields()) {
        if (out.size() > 1) out += ",";
        out += JsonQuoted(f.name) + ":" + (f.is_number ? f.value : JsonQuoted(f.value));
    }
    return out + "}";
}

std::string SummaryLine(const SummaryFields& fields) {
    std::string out;
    for (const auto& f : fields.fields()) {
        if (!out.empty()) out += " ";
        const bool plain = f.is_number || (!f.value.empty() && f.value.find_first_of(" \"\\\t\n") == std::string::npos);
        out += f.name + "=" + (plain ? f.value : JsonQuoted(f.value));
    }
    return out;
}

std::string ProgressBarText(int percent, const std::string& detail, int width) {
    percent = std::clamp(percent, 0, 100);
    const int filled = percent * width / 100;
    char pct[8];
    std::snprintf(pct, sizeof pct, "%3d%%", percent);
    return "[" + std::string(static_cast<std::size_t>(filled), '#') +
           std::string(static_cast<std::size_t>(width - filled), '.') + "] " + pct + (detail.empty() ? "" : "  ") +
           detail;
}

void TerminalOutput::ClearBarLocked() {
    if (!bar_shown_) return;
    std::fputs("\r\033[K", stderr);
    bar_shown_ = false;
}

void TerminalOutput::HistoryLine(const std::string& text) {
    if (!log_) return;
    std::lock_guard lock(m_);
    const bool redraw = bar_shown_;
    ClearBarLocked();
    std::fprintf(history_, "%s\n", ::HistoryLine(CurrentTimeStamp(time_format_), text).c_str());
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

void TerminalOutput::Error(const std::string& text) {
    std::lock_guard lock(m_);
    ClearBarLocked();
    std::fprintf(stderr, "fpga-komunikace-cli: %s\n", text.c_str());
    std::fflush(stderr);
}
