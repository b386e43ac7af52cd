// fpga-komunikace-cli: the program's core for scripts and CI. One command per
// run (send, receive, ping, text, check-board) with the settings of a config.cfg, each
// overridable by an option; the history log and a progress bar on standard
// error, one summary on standard output. Ctrl+C, SIGTERM, SIGHUP and --timeout end a
// run cleanly: a send is cancelled, the connection closed, what arrived saved,
// the summary printed.
#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include "app/event_text.h"
#include "board_check.h"
#include "board_check_udp.h"
#include "command_line.h"
#include "common/cp1250.h"
#include "common/regular_file.h"
#include "common/settings.h"
#include "common/worker.h"
#include "link_session.h"
#include "ping/ping_test.h"
#include "reliable/reliable_file_sender.h"
#include "reliable/wire.h"
#include "signal_watch.h"
#include "terminal_output.h"
#include "transfer/plain_file_sender.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;  // 128 + SIGINT, as shells report Ctrl+C

using cli::CheckOptions;
using cli::Command;
using cli::CommandLine;
using cli::CommonOptions;
using cli::kProgram;
using cli::ParseOutcome;
using cli::ParseResult;
using cli::ReceiveOptions;

// Set before parsing: a usage error is a JSON object too.
bool g_json = false;
std::string g_command;  // the command named on the command line, if any

// A usage error: the message on standard error and, with --json, a JSON object
// on standard output, so that a script reading the summary always finds one.
int UsageError(const std::string& text, const char* reason = "usage") {
    std::fprintf(stderr, "%s: %s\nRun '%s --help' for more information.\n", kProgram, text.c_str(), kProgram);
    if (g_json) {
        SummaryFields f;
        f.Text("command", g_command).Text("result", "failed").Text("reason", reason).Text("message", text);
        std::printf("%s\n", SummaryJson(f).c_str());
        std::fflush(stdout);
    }
    return kExitUsage;
}

CliClock::time_point DeadlineAfter(double seconds) {
    // Past about 30 years the clock's range is near: no limit.
    if (seconds <= 0 || seconds > 1e9) return CliClock::time_point::max();
    return CliClock::now() + std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

long long MsSince(CliClock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(CliClock::now() - t).count();
}

// The settings of the run: config.cfg, then the options on top. An explicit
// --config that cannot be read is an error; a missing ./config.cfg means the
// built-in defaults, as in the window.
std::optional<std::string> LoadRunSettings(const CommonOptions& o, Settings& s) {
    if (o.config) {
        if (!LoadSettings(s, *o.config)) return "cannot read the config file '" + *o.config + "'";
    } else {
        LoadSettings(s, std::filesystem::current_path() / "config.cfg");
    }
    ApplySettingOverrides(o.settings, s);
    // The senders refuse a bad length with a history line; a script is better
    // served by a usage error before anything goes out.
    if (s.secure_mode && !ReliablePacketLengthValid(s.packet_length))
        return "packet length " + std::to_string(s.packet_length.load()) + " is outside " +
               std::to_string(kMinPacketLengthBytes) + " to " + std::to_string(kMaxPacketLengthBytes) +
               " bytes for reliable mode (above " + std::to_string(kLongestStandardPacketLength) +
               " the board must take jumbo datagrams)";
    if (!s.secure_mode && !PlainPacketLengthValid(s.packet_length))
        return "packet length " + std::to_string(s.packet_length.load()) + " is outside 1 to " +
               std::to_string(kMaxUdpPayloadBytes) + " bytes for plain mode";
    if (s.secure_mode && s.buffer_size < 1) return "the window (--buffer-size) must be at least 1 packet";
    return std::nullopt;
}

void PrintSummary(const CommonOptions& o, const SummaryFields& fields) {
    std::printf("%s\n", (o.json ? SummaryJson(fields) : SummaryLine(fields)).c_str());
    std::fflush(stdout);
}

// How a run that talks to the board ended.
struct LinkRun {
    bool ok = false;
    std::string reason;   // a token of the documented list
    std::string message;  // the Czech history line that says why, when there is one
};

SummaryFields BaseFields(const char* command, const LinkRun& run, const Settings& s) {
    SummaryFields f;
    f.Text("command", command).Text("result", run.ok ? "ok" : "failed");
    if (!run.ok) {
        f.Text("reason", run.reason);
        if (!run.message.empty()) f.Text("message", run.message);
    }
    f.Text("mode", s.secure_mode ? "reliable" : "plain").Text("target", s.target_ip).Number("port", s.port.load());
    return f;
}

// What the text tab sends for `text`: a line break is CR LF, the bytes are
// Windows-1250; `unencodable` gets how many characters went out as '?'.
std::string TextPayload(const std::string& text, std::size_t& unencodable) {
    std::string unified;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        if (text[i] == '\n') unified += "\r";
        unified += text[i];
    }
    return cp1250::FromUtf8(unified, &unencodable);
}

// The reason of a run a signal ended, and its exit status: SIGHUP (a closed
// terminal or SSH session) counts as SIGTERM.
const char* SignalReason(int signal) { return signal == SIGINT ? "interrupted" : "terminated"; }
int SignalExit(int signal) { return signal == SIGINT ? kExitInterrupted : kExitFailed; }

// --- commands over the link ----------------------------------------------------------

// A session whose waits a signal ends.
class SignalledSession {
public:
    SignalledSession(SignalWatch& signals, Settings& s, TerminalOutput& out, LinkSessionOptions options)
        : signals_(signals), session_(s, out, std::move(options)) {
        signals_.OnSignal([this](int) { session_.Interrupt(); });
    }
    ~SignalledSession() { signals_.OnSignal({}); }
    LinkSession& operator*() { return session_; }
    LinkSession* operator->() { return &session_; }

private:
    SignalWatch& signals_;
    LinkSession session_;
};

LinkSessionOptions SessionOptions(const CommonOptions& o) {
    LinkSessionOptions options;
    options.keep_connection_on_stop = true;
    options.inactivity_limit = std::chrono::milliseconds(static_cast<long long>(std::min(o.inactivity_s, 1e9) * 1000));
    return options;
}

// Opens the session; on failure fills `run` and returns the exit status to leave with.
std::optional<int> OpenSession(LinkSession& session, TerminalOutput& out, const Settings& s, LinkRun& run) {
    std::string error;
    bool unresolved = false;
    if (session.Open(error, unresolved)) return std::nullopt;
    if (unresolved) {
        run.reason = "bad-target";
        return UsageError(error, "bad-target");
    }
    const OpenResult opened = session.open_result();
    const std::string why = std::strerror(opened.error);
    std::string text = "cannot open UDP port " + std::to_string(s.udp_port()) + ": " + why;
    if (opened.error == EADDRINUSE)
        text +=
            " (another program holds it; a board emulator on this machine must bind another loopback address, "
            "e.g. 'board-sim --bind 127.0.0.2', and be the --target)";
    out.Error(text);
    run.reason = "socket";
    run.message = OpenFailureText(opened.outcome) + " (" + why + ")";
    return kExitFailed;
}

// Closes an open connection as the window's disconnect button does and waits
// for the board's answer, also after a signal.
void Goodbye(LinkSession& session, const Settings& s, const CommonOptions& o) {
    if (s.secure_mode && session.connected())
        session.Goodbye(DeadlineAfter(o.reply_timeout_s), RequestRepeatInterval(o.reply_timeout_s));
}

// The reason of a failed connect: a signal, or no answer.
void ConnectFailed(LinkSession& session, TerminalOutput& out, int signal, LinkRun& run) {
    if (session.interrupted()) {
        run.reason = SignalReason(signal);
        return;
    }
    run.reason = "no-connection";
    run.message = session.FailureText();
    out.Error("the board did not answer the connect request");
}

// The history line that says why a send or a text failed. An echoing board's
// is made from the reason: the line may still be on its way from the receiver.
std::string MessageFor(LinkSession& session, const std::string& reason) {
    if (reason == OutcomeName(TransferOutcome::kBoardEchoes)) return EventText({.kind = EventKind::kBoardEchoes});
    return session.FailureText();
}

int ExitOf(const LinkRun& run, int signal) {
    if (run.ok) return kExitOk;
    return signal != 0 ? SignalExit(signal) : kExitFailed;
}

int RunSend(const CommonOptions& o, Settings& s, const std::string& file, SignalWatch& signals) {
    // Found before anything goes out: a script's typo, not a failed transfer.
    std::int64_t size = 0;
    if (std::FILE* f = OpenRegularFile(file, size)) {
        std::fclose(f);
    } else {
        const int error = errno;
        // A pipe, a device or a socket opens, but is no file to send (a pipe without a writer would hang).
        const std::string why = error == EINVAL ? "not a regular file" : std::strerror(error);
        return UsageError(
            error == ENOENT ? "File does not exist: " + file : "cannot read the file '" + file + "': " + why,
            "cannot-open-file");
    }
    TerminalOutput out(!o.quiet, !o.no_progress && ::isatty(STDERR_FILENO));
    const auto start = CliClock::now();
    const auto deadline = DeadlineAfter(o.timeout_s.value_or(0));
    LinkRun run;
    int status = kExitFailed;
    std::uint64_t datagrams = 0;
    {
        SignalledSession session(signals, s, out, SessionOptions(o));
        if (const auto bad = OpenSession(*session, out, s, run)) {
            status = *bad;
        } else if (s.secure_mode && !session->Connect(std::min(deadline, DeadlineAfter(o.reply_timeout_s)),
                                                      RequestRepeatInterval(o.reply_timeout_s))) {
            ConnectFailed(*session, out, signals.caught(), run);
        } else {
            run.ok = session->SendFile(file, deadline, run.reason);
            if (!run.ok) {
                if (run.reason == "interrupted") run.reason = SignalReason(signals.caught());
                run.message = MessageFor(*session, run.reason);
                out.Error("the file was not sent (" + run.reason + ")");
            }
            status = ExitOf(run, signals.caught());
        }
        Goodbye(*session, s, o);
        session->Shutdown();
        datagrams = session->datagrams_sent();
        // What the sender took and sent, should the file have changed since it was looked at above.
        if (run.ok) size = session->file_bytes_sent().value_or(size);
    }
    if (status == kExitUsage) return status;  // a bad value, told on standard error
    auto f = BaseFields("send", run, s);
    f.Text("file", file)
        .Number("bytes", size)
        .Number("datagrams_sent", static_cast<std::int64_t>(datagrams))
        .Number("elapsed_ms", MsSince(start));
    PrintSummary(o, f);
    return status;
}

int RunText(const CommonOptions& o, Settings& s, const std::string& text, SignalWatch& signals) {
    TerminalOutput out(!o.quiet, false);
    std::size_t unencodable = 0;
    const std::string payload = TextPayload(text, unencodable);
    const std::size_t limit = TextLimitBytes(s.secure_mode);
    if (payload.size() > limit) return UsageError(TextTooLongText(payload.size(), limit));
    const auto start = CliClock::now();
    LinkRun run;
    int status = kExitFailed;
    {
        SignalledSession session(signals, s, out, SessionOptions(o));
        const auto answer_by = std::min(DeadlineAfter(o.timeout_s.value_or(0)), DeadlineAfter(o.reply_timeout_s));
        if (const auto bad = OpenSession(*session, out, s, run)) {
            status = *bad;
        } else if (s.secure_mode && !session->Connect(answer_by, RequestRepeatInterval(o.reply_timeout_s))) {
            ConnectFailed(*session, out, signals.caught(), run);
        } else {
            run.ok = session->SendText(payload, unencodable, answer_by, run.reason);
            if (!run.ok) {
                if (run.reason == "interrupted") run.reason = SignalReason(signals.caught());
                run.message = MessageFor(*session, run.reason);
                out.Error("the text was not delivered (" + run.reason + ")");
            }
            status = ExitOf(run, signals.caught());
        }
        Goodbye(*session, s, o);
    }
    if (status == kExitUsage) return status;  // a bad value, told on standard error
    auto f = BaseFields("text", run, s);
    f.Number("bytes", static_cast<std::int64_t>(payload.size()))
        .Number("unencodable", static_cast<std::int64_t>(unencodable))
        .Number("elapsed_ms", MsSince(start));
    PrintSummary(o, f);
    return status;
}

int RunReceive(const CommonOptions& o, const ReceiveOptions& r, Settings& s, SignalWatch& signals) {
    ReceiveGoal goal;
    goal.datagrams = r.count;
    goal.bytes = r.bytes;
    if (!goal.datagrams && !goal.bytes && !o.timeout_s)
        return UsageError("receive needs --count, --bytes or --timeout, or it would never end");
    // What the board is told it delivered must have a place to go: the file
    // exists before anything is acknowledged.
    const int fd = ::open(r.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return UsageError(
            EventText({.kind = EventKind::kCannotCreateFile}) + " '" + r.output + "': " + std::strerror(errno),
            "cannot-create-file");
    TerminalOutput out(!o.quiet, !o.no_progress && ::isatty(STDERR_FILENO));
    const bool as_text = r.format ? *r.format == "text" : s.save_as_text.load();
    const auto start = CliClock::now();
    const auto deadline = DeadlineAfter(o.timeout_s.value_or(0));
    LinkRun run;
    int status = kExitFailed;
    ReceiveResult got;
    {
        SignalledSession session(signals, s, out, SessionOptions(o));
        if (const auto bad = OpenSession(*session, out, s, run)) {
            status = *bad;
        } else if (s.secure_mode && r.connect &&
                   !session->Connect(std::min(deadline, DeadlineAfter(o.reply_timeout_s)),
                                     RequestRepeatInterval(o.reply_timeout_s))) {
            ConnectFailed(*session, out, signals.caught(), run);
        } else {
            got = session->ReceiveInto(goal, fd, as_text, deadline);
            const bool wanted = goal.datagrams || goal.bytes;
            run.ok = (!wanted || got.goal_reached) && !got.write_failed && !got.queue_full && !got.interrupted &&
                     !got.board_silent && !got.board_reconnected;
            if (got.write_failed) {
                run.reason = "write-failed";
                run.message = EventText({.kind = EventKind::kWriteFailed});
            } else if (got.board_reconnected) {
                // The file holds the old connection's data only: the new one numbers afresh.
                run.reason = "board-reconnected";
                run.message = EventText({.kind = EventKind::kBoardReconnected,
                                         .count = static_cast<std::int64_t>(got.board_reconnected->bytes_before)});
                out.Error("the board opened the connection again; the file holds what came before it");
            } else if (got.interrupted) {
                run.reason = SignalReason(signals.caught());
            } else if (got.queue_full) {
                run.reason = "queue-full";
                run.message = EventText({.kind = EventKind::kQueueFull});
                out.Error("the receive queue was full and datagrams were dropped: raise --queue-size");
            } else if (got.board_silent) {
                run.reason = "board-silent";
            } else if (!run.ok) {
                run.reason = got.board_disconnected ? "board-disconnected" : "timeout";
                run.message = session->FailureText();
            }
            if (!run.ok)
                out.Error("received " + std::to_string(got.datagrams) + " datagrams, " + std::to_string(got.bytes) +
                          " bytes (" + run.reason + ")");
            status = ExitOf(run, signals.caught());
        }
        Goodbye(*session, s, o);
    }
    if (::close(fd) != 0 && run.ok) {
        run.ok = false;
        run.reason = "write-failed";
        run.message = EventText({.kind = EventKind::kWriteFailed});
        status = kExitFailed;
    }
    if (status == kExitUsage) return status;  // a bad value, told on standard error
    std::error_code ec;
    const auto saved = std::filesystem::file_size(r.output, ec);
    auto f = BaseFields("receive", run, s);
    f.Text("file", r.output)
        .Text("format", as_text ? "text" : "raw")
        .Number("datagrams", static_cast<std::int64_t>(got.datagrams))
        .Number("bytes_saved", ec ? 0 : static_cast<std::int64_t>(saved))
        .Number("elapsed_ms", MsSince(start));
    PrintSummary(o, f);
    return status;
}

// --- ping ------------------------------------------------------------------------------

// The connection test's view: its lines go to the log, its bars are counted.
class LoggingPingView : public PingView {
public:
    explicit LoggingPingView(TerminalOutput& out) : out_(out) {}
    void AddHistoryLine(const std::string& text) override { out_.HistoryLine(text); }
    void AddBar(std::uint32_t, std::int32_t, const std::string&) override {}
    void EnableButton() override {}

private:
    TerminalOutput& out_;
};

bool Resolves(const std::string& address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* result = nullptr;
    const bool ok = ::getaddrinfo(address.c_str(), nullptr, &hints, &result) == 0 && result != nullptr;
    if (result != nullptr) ::freeaddrinfo(result);
    return ok;
}

int RunPing(const CommonOptions& o, Settings& s, const std::string& address, int count, SignalWatch& signals) {
    if (!Resolves(address)) return UsageError("cannot resolve the address '" + address + "'", "bad-target");
    TerminalOutput out(!o.quiet, false);
    s.target_ip = address;
    const auto start = CliClock::now();
    GuiCaller gui;  // no GUI thread: the view runs on the test's thread, one call at a time
    LoggingPingView view(out);
    PingTest test(gui, view, s, static_cast<std::uint8_t>(count), EventText);
    std::mutex m;
    std::condition_variable cv;
    bool ended = false;
    const auto wake = [&] {
        {
            std::lock_guard lock(m);
            ended = true;
        }
        cv.notify_all();
    };
    signals.OnSignal([&](int) { wake(); });
    test.Start([&](Worker*) { wake(); });
    // Every request waits up to 5 s for its reply: --timeout may end the test sooner.
    bool timed_out = false;
    {
        std::unique_lock lock(m);
        timed_out = !cv.wait_until(lock, DeadlineAfter(o.timeout_s.value_or(0)), [&] { return ended; });
    }
    const bool stopped = timed_out || !test.Finished();
    test.Terminate();
    test.Join();
    signals.OnSignal({});
    const PingCounters& c = test.counters();
    const bool socket_ok = test.socket_kind() != EchoSocketKind::None;
    const std::int64_t sent = static_cast<std::int64_t>(c.echo_seq);
    const std::int64_t received = socket_ok ? std::max<std::int64_t>(0, sent - c.lost_count) : 0;
    // As ping(8): success when any request was answered.
    const bool ok = received > 0 && !stopped;
    SummaryFields f;
    f.Text("command", "ping").Text("result", ok ? "ok" : "failed");
    if (!ok)
        f.Text("reason", signals.caught() != 0 ? SignalReason(signals.caught())
                         : timed_out           ? "timeout"
                         : socket_ok           ? "no-reply"
                                               : "socket");
    f.Text("target", address).Number("sent", sent).Number("received", received).Number("lost", sent - received);
    if (received > 0) f.Number("min_ms", c.min_ms).Number("avg_ms", c.average_ms).Number("max_ms", c.max_ms);
    f.Number("elapsed_ms", MsSince(start));
    PrintSummary(o, f);
    if (ok) return kExitOk;
    return signals.caught() != 0 ? SignalExit(signals.caught()) : kExitFailed;
}
// --- check-board -----------------------------------------------------------------------
int RunCheckBoard(const CommonOptions& o, const CheckOptions& c, const Settings& s, SignalWatch& signals) {
    boardcheck::Timing timing;
    timing.answer = boardcheck::Millis(c.answer_ms);
    timing.board_timer = boardcheck::Millis(c.board_timer_ms);
    timing.long_run = boardcheck::Millis(static_cast<long long>(c.long_run_s) * 1000);
    const std::string target = s.target_ip;
    const int port = s.port.load();
    boardcheck::UdpBoardLink link;
    std::string error;
    bool unresolved = false;
    if (!link.Open(target, port, error, unresolved)) {
        if (unresolved) return UsageError(error, "bad-target");
        // A script reading the summary finds one for every failure.
        std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
        SummaryFields f;
        f.Text("command", "check-board")
            .Text("result", "failed")
            .Text("reason", "socket")
            .Text("message", error)
            .Text("target", target)
            .Number("port", port);
        if (o.json) PrintSummary(o, f);
        return kExitFailed;
    }
    // Rounded up: these are promises.
    const auto seconds = [](boardcheck::Millis m) {
        const long long tenths = (m.count() + 99) / 100;
        return static_cast<double>(tenths) / 10.0;
    };
    // Nothing is sent to this PC's own address: the verdict comes at once.
    if (!o.quiet && !link.TargetIsThisMachine())
        std::fprintf(stderr,
                     "Checking the board at %s, UDP port %d, against the reliable protocol%s.\n"
                     "This takes at most %.1f s (%.1f s when nothing answers at all).\n",
                     target.c_str(), port, c.long_run ? " (long run past number 65,535 included)" : "",
                     seconds(boardcheck::CheckBound(timing, c.long_run)), seconds(boardcheck::NoAnswerBound(timing)));
    const auto start = CliClock::now();
    signals.OnSignal([&link](int) { link.Interrupt(); });
    std::optional<boardcheck::CheckResult> checked;
    try {
        checked = boardcheck::RunCheck(link, timing, c.long_run);
    } catch (const boardcheck::Interrupted&) {
        // Stopped between two datagrams: leave the board without a connection.
        link.Send(wire::BuildDatagram(wire::Header{wire::DISCONNECT, wire::FLAG_PC_CONTROL, 0}, {}));
    }
    signals.OnSignal({});
    if (!checked) {
        std::fprintf(stderr, "%s: the check was stopped before its end\n", kProgram);
        SummaryFields f;
        f.Text("command", "check-board")
            .Text("result", "failed")
            .Text("reason", SignalReason(signals.caught()))
            .Text("target", target)
            .Number("port", port)
            .Number("elapsed_ms", MsSince(start));
        PrintSummary(o, f);
        return SignalExit(signals.caught());
    }
    const auto& result = *checked;
    const auto elapsed = boardcheck::Millis(MsSince(start));
    const std::string report = o.json ? boardcheck::JsonReport(result, target, port, elapsed) + "\n"
                                      : boardcheck::TextReport(result, target, port, elapsed);
    std::fputs(report.c_str(), stdout);
    std::fflush(stdout);
    return boardcheck::Passed(result) ? kExitOk : kExitFailed;
}

// The command named on the command line and whether --json is among the
// arguments, read before parsing so that a usage error can answer in JSON.
void ScanArguments(int argc, char** argv) {
    static const char* const kCommands[] = {"send", "receive", "ping", "text", "check-board"};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--json") g_json = true;
        if (g_command.empty())
            for (const char* c : kCommands)
                if (a == c) g_command = c;
    }
}

}  // namespace

static int Run(int argc, char** argv, SignalWatch& signals) {
    ScanArguments(argc, argv);
    CommandLine line;
    const ParseResult parsed = ParseCommandLine(argc, argv, line, std::cout, std::cerr);
    if (parsed.outcome == ParseOutcome::kShown) return parsed.exit_status;
    if (parsed.outcome == ParseOutcome::kUsageError) return UsageError(parsed.message);

    const CommonOptions& o = line.common;
    Settings settings;
    SetDefaultSettings(settings);
    if (line.command != Command::kPing) {
        if (const auto error = LoadRunSettings(o, settings)) return UsageError(*error);
    }
    switch (line.command) {
        case Command::kSend:
            return RunSend(o, settings, line.file, signals);
        case Command::kReceive:
            return RunReceive(o, line.receive, settings, signals);
        case Command::kText:
            return RunText(o, settings, line.text, signals);
        case Command::kCheckBoard:
            return RunCheckBoard(o, line.check, settings, signals);
        case Command::kPing:
            break;
    }
    return RunPing(o, settings, line.address, line.echo_count, signals);
}

int main(int argc, char** argv) {
    // Before any thread starts: the signals go to the watch alone.
    SignalWatch signals;
    // Whatever escapes (memory, a library's surprise) is a failed run with its reason, not an abort.
    try {
        return Run(argc, argv, signals);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
    } catch (...) {
        std::fprintf(stderr, "%s: unexpected error\n", kProgram);
    }
    return 1;
}
