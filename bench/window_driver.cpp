// window_driver: the program's own window as the PC of a benchmark row. It
// builds the real MainWindow (config.cfg of the current directory, as the
// program reads it), shows it (QT_QPA_PLATFORM=offscreen is enough) and
// performs pc-driver's actions through the window's controls, in the order
// given, while the window's own event loop runs:
//   --connect                the connect button, pressed again every second
//                            until connected (as pc-driver does)
//   --wait-connected         waits until the board has opened the connection
//   --send FILE              picks FILE in the file list (not timed, as a user
//                            picks it before pressing) and presses the send
//                            button; timed from the press until the transfer
//                            ended, to the history line the sender wrote last
//   --expect-queue-bytes N   waits until the receive queue holds N payload
//                            bytes, looking every 5 ms as pc-driver does (or
//                            until the board disconnects); ok when exactly N
//   --timeout S              the whole run's limit (default 60)
// Each action prints "window-driver: ACTION ok|fail Nms" as it ends; the run
// ends with the window closed (its shutdown: DISCONNECT when connected) and one
// JSON object on the last line: result, reason, connected, pc_datagrams,
// queue_datagrams, queue_bytes, elapsed_ms, and per action its time and the
// process's CPU time during it, the message boxes shown and the history lines.
// Exit status: 0 every action succeeded, 1 one failed, 2 bad command line.
#include <time.h>

#include <QApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QTimer>
#include <QToolButton>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ui/main_window.h"
#include "ui/message_box.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kExitOk = 0;
constexpr int kExitFail = 1;
constexpr int kExitUsage = 2;
// What nothing in the window signals (the queue's growth, a sender's end) is
// looked at this often; the queue as often as pc-driver looks at it.
constexpr std::chrono::milliseconds kQueueRecheck{5};
constexpr std::chrono::milliseconds kRecheck{20};
// pc-driver presses connect again after this long without an answer.
constexpr std::chrono::seconds kButtonRepeat{1};
constexpr std::size_t kHistoryLinesKept = 50;

struct Action {
    enum Kind { kConnect, kWaitConnected, kSend, kExpectQueueBytes } kind = kConnect;
    std::string arg{};
    std::uint64_t number = 0;
};

const char* ActionName(Action::Kind kind) {
    switch (kind) {
        case Action::kConnect:
            return "connect";
        case Action::kWaitConnected:
            return "wait-connected";
        case Action::kSend:
            return "send";
        case Action::kExpectQueueBytes:
            return "expect-queue-bytes";
    }
    return "?";
}

struct Options {
    std::vector<Action> actions;
    double timeout_s = 60;
};

// Returns the options, or nothing after writing why to standard error.
std::optional<Options> ParseOptions(const QStringList& args) {
    Options o;
    const auto fail = [](const std::string& text) {
        std::fprintf(stderr, "window-driver: %s\n", text.c_str());
        return std::nullopt;
    };
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString& a = args[i];
        const bool has_value = i + 1 < args.size();
        if (a == QLatin1String("--connect")) {
            o.actions.push_back({.kind = Action::kConnect});
        } else if (a == QLatin1String("--wait-connected")) {
            o.actions.push_back({.kind = Action::kWaitConnected});
        } else if (a == QLatin1String("--send") && has_value) {
            o.actions.push_back({.kind = Action::kSend, .arg = args[++i].toStdString()});
        } else if (a == QLatin1String("--expect-queue-bytes") && has_value) {
            bool ok = false;
            const qulonglong n = args[++i].toULongLong(&ok);
            if (!ok) return fail("--expect-queue-bytes needs a number");
            o.actions.push_back({.kind = Action::kExpectQueueBytes, .number = n});
        } else if (a == QLatin1String("--timeout") && has_value) {
            bool ok = false;
            o.timeout_s = args[++i].toDouble(&ok);
            if (!ok || o.timeout_s <= 0) return fail("--timeout needs a positive number of seconds");
        } else {
            return fail("unknown or incomplete option '" + a.toStdString() + "'");
        }
    }
    if (o.actions.empty()) return fail("no action given");
    return o;
}

double ProcessCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double MsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// What one action took: from its start (a send: the press of the button) to its end.
struct Timed {
    bool ok = false;
    Clock::time_point begin;
    Clock::time_point end;
};

class Driver {
public:
    Driver(const Options& o, std::vector<std::string>& messages)
        : o_(o),
          deadline_(start_ + std::chrono::milliseconds(static_cast<long long>(o.timeout_s * 1000))),
          messages_(messages) {
        history_ = window_.findChild<QPlainTextEdit*>(QStringLiteral("history_log"));
        // Every line the history shows, as it is shown: a sender's last report ends its transfer.
        if (history_)
            QObject::connect(history_, &QPlainTextEdit::textChanged, history_, [this] { last_line_ = Clock::now(); });
        window_.show();
    }

    int Run();

private:
    Timed Perform(const Action& a);
    Timed Connect();
    Timed WaitConnected();
    Timed Send(const std::string& path);
    Timed ExpectQueueBytes(std::uint64_t n);
    // Runs the window's event loop until `done` holds or the run's time is up;
    // looks at `done` after every history line and every `recheck`, and runs
    // `on_recheck` before it.
    bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds recheck,
                  const std::function<void()>& on_recheck = {});
    QToolButton* Button(const char* name) { return window_.findChild<QToolButton*>(QString::fromLatin1(name)); }
    Timed Fail(const std::string& reason, Clock::time_point begin) {
        reason_ = reason;
        return {false, begin, Clock::now()};
    }
    nlohmann::ordered_json HistoryLines() const;

    const Options& o_;
    const Clock::time_point start_ = Clock::now();
    const Clock::time_point deadline_;
    std::vector<std::string>& messages_;
    MainWindow window_;
    QPlainTextEdit* history_ = nullptr;
    Clock::time_point last_line_{};
    std::string reason_;
};

bool Driver::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds recheck,
                      const std::function<void()>& on_recheck) {
    if (done()) return true;
    if (Clock::now() >= deadline_) return false;
    QEventLoop loop;
    const auto check = [&] {
        if (on_recheck) on_recheck();
        if (done() || Clock::now() >= deadline_) loop.quit();
    };
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(recheck);
    QObject::connect(&timer, &QTimer::timeout, &loop, check);
    if (history_) QObject::connect(history_, &QPlainTextEdit::textChanged, &loop, check);
    timer.start();
    loop.exec();
    return done();
}

Timed Driver::Connect() {
    const Clock::time_point begin = Clock::now();
    QToolButton* button = Button("connect_button");
    if (!button || !button->isEnabled()) return Fail("connect-button-disabled", begin);
    Application& app = window_.application();
    button->click();
    Clock::time_point pressed = Clock::now();
    const bool ok =
        RunUntil([&] { return app.connected(); }, kRecheck,
                 [&] {
                     // No answer yet: pressed again, as a user would after a lost datagram.
                     if (!app.connected() && Clock::now() - pressed >= kButtonRepeat && button->isEnabled()) {
                         button->click();
                         pressed = Clock::now();
                     }
                 });
    return ok ? Timed{true, begin, Clock::now()} : Fail("not-connected", begin);
}

Timed Driver::WaitConnected() {
    const Clock::time_point begin = Clock::now();
    Application& app = window_.application();
    return RunUntil([&] { return app.connected(); }, kRecheck) ? Timed{true, begin, Clock::now()}
                                                               : Fail("not-connected", begin);
}

Timed Driver::Send(const std::string& path) {
    const QFileInfo file(QString::fromStdString(path));
    window_.ChangeDirectory(file.absolutePath());
    // The file list fills in the background, for a user too: the file is picked once it is listed.
    if (!RunUntil([&] { return window_.SelectFile(file.fileName()); }, kRecheck))
        return Fail("file-not-listed", Clock::now());
    if (window_.SelectedFile() != file.absoluteFilePath()) return Fail("file-not-selected", Clock::now());
    QToolButton* button = Button("send_file_button");
    if (!button || !button->isEnabled()) return Fail("send-button-disabled", Clock::now());
    Application& app = window_.application();
    const std::size_t messages_before = messages_.size();
    const Clock::time_point begin = Clock::now();
    last_line_ = begin;
    button->click();
    if (messages_.size() != messages_before || !app.sending()) return Fail("send-not-started", begin);
    // A sender's last act is its report: the time its line reached the history
    // is when the user sees the transfer end.
    const bool ended = RunUntil([&] { return !app.sending(); }, kRecheck);
    const Clock::time_point end = last_line_ > begin ? last_line_ : Clock::now();
    if (!ended) return Fail("send-timeout", begin);
    if (messages_.size() != messages_before) return Fail("message-box", begin);
    // A reliable transfer ends as sent only once the board acknowledged all of
    // it; the benchmark checks the board's digest of what it received besides.
    if (window_.settings().secure_mode.load() && app.last_transfer_outcome() != TransferOutcome::kSent)
        return Fail("send-unacknowledged", begin);
    return {true, begin, end};
}

Timed Driver::ExpectQueueBytes(std::uint64_t n) {
    const Clock::time_point begin = Clock::now();
    Application& app = window_.application();
    const bool secure = window_.settings().secure_mode.load();
    const bool was_connected = app.connected();
    // After a disconnect nothing more is queued in reliable mode.
    RunUntil([&] { return app.queue_fill().bytes >= n || (secure && was_connected && !app.connected()); },
             kQueueRecheck);
    const Clock::time_point end = Clock::now();
    const QueueFill fill = app.queue_fill();
    std::printf("window-driver: queue holds %zu bytes in %zu datagrams\n", fill.bytes, fill.datagrams);
    if (fill.bytes != n) return Fail("queue-bytes-" + std::to_string(fill.bytes), begin);
    return {true, begin, end};
}

Timed Driver::Perform(const Action& a) {
    switch (a.kind) {
        case Action::kConnect:
            return Connect();
        case Action::kWaitConnected:
            return WaitConnected();
        case Action::kSend:
            return Send(a.arg);
        case Action::kExpectQueueBytes:
            return ExpectQueueBytes(a.number);
    }
    return Fail("unknown-action", Clock::now());
}

nlohmann::ordered_json Driver::HistoryLines() const {
    nlohmann::ordered_json lines = nlohmann::ordered_json::array();
    if (!history_) return lines;
    const QStringList all = history_->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (qsizetype i = std::max<qsizetype>(0, all.size() - static_cast<qsizetype>(kHistoryLinesKept)); i < all.size();
         ++i)
        lines.push_back(all[i].toStdString());
    return lines;
}

int Driver::Run() {
    nlohmann::ordered_json actions = nlohmann::ordered_json::array();
    bool ok = messages_.empty();  // a box at start-up: the socket did not open
    if (!ok) reason_ = "start-up-message";
    for (const Action& a : o_.actions) {
        if (!ok) break;
        const double cpu_before = ProcessCpuSeconds();
        const Timed t = Perform(a);
        const double cpu_ms = (ProcessCpuSeconds() - cpu_before) * 1000.0;
        ok = t.ok;
        const double ms = MsBetween(t.begin, t.end);
        std::printf("window-driver: %s %s %.0fms\n", ActionName(a.kind), ok ? "ok" : "fail", ms);
        std::fflush(stdout);
        actions.push_back({{"action", ActionName(a.kind)}, {"ok", ok}, {"ms", ms}, {"cpu_ms", cpu_ms}});
    }
    Application& app = window_.application();
    const QueueFill fill = app.queue_fill();
    const bool connected = app.connected();
    const auto datagrams_sent = app.datagrams_sent();
    nlohmann::ordered_json history = HistoryLines();
    window_.close();  // the window's shutdown, as closing it does
    nlohmann::ordered_json summary = {{"program", "window-driver"}, {"result", ok ? "ok" : "fail"}};
    if (!ok) summary["reason"] = reason_;
    summary["connected"] = connected ? 1 : 0;
    summary["pc_datagrams"] = datagrams_sent;
    summary["queue_datagrams"] = fill.datagrams;
    summary["queue_bytes"] = fill.bytes;
    summary["elapsed_ms"] = MsBetween(start_, Clock::now());
    summary["actions"] = actions;
    summary["messages"] = messages_;
    summary["history"] = history;
    std::printf("%s\n", summary.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
    std::fflush(stdout);
    return ok ? kExitOk : kExitFail;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication qt(argc, argv);
    const std::optional<Options> options = ParseOptions(QApplication::arguments());
    if (!options) return kExitUsage;
    // Unattended: a message box is recorded (it also goes to standard error), never waited on.
    std::vector<std::string> messages;
    SetMessageBoxHook([&messages](QWidget*, const QString& text) { messages.push_back(text.toStdString()); });
    int status = kExitFail;
    {
        Driver driver(*options, messages);
        status = driver.Run();
    }
    SetMessageBoxHook({});
    return status;
}
