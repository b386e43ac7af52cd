// fpga-komunikace-cli: the program's core for scripts and CI. One command per
// run (send, receive, ping, text, check-board) with the settings of a config.cfg, each
// overridable by an option; the history log and a progress bar on standard
// error, one summary on standard output.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "board_check.h"
#include "board_check_udp.h"
#include "common/cp1250.h"
#include "common/settings.h"
#include "common/worker.h"
#include "link_session.h"
#include "ping/ping_test.h"
#include "reliable/reliable_file_sender.h"
#include "reliable/wire.h"
#include "terminal_output.h"
#include "transfer/plain_file_sender.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr char kProgram[] = "fpga-komunikace-cli";

// The options every command shares, each left unset unless given.
struct CommonOptions {
    std::string config;
    std::string target;
    std::string mode;
    int port = 0;
    int packet_length = 0;
    int buffer_size = 0;
    int block_size = 0;
    int queue_size = 0;
    int delay_ms = 0;
    double timeout_s = 0;
    double reply_timeout_s = 5;
    bool json = false;
    bool quiet = false;
    bool no_progress = false;

    CLI::Option* config_opt = nullptr;
    CLI::Option* target_opt = nullptr;
    CLI::Option* mode_opt = nullptr;
    CLI::Option* port_opt = nullptr;
    CLI::Option* packet_length_opt = nullptr;
    CLI::Option* buffer_size_opt = nullptr;
    CLI::Option* block_size_opt = nullptr;
    CLI::Option* queue_size_opt = nullptr;
    CLI::Option* delay_opt = nullptr;
};

struct ReceiveOptions {
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
    std::string output;
    std::string format;
    bool connect = false;
    CLI::Option* count_opt = nullptr;
    CLI::Option* bytes_opt = nullptr;
    CLI::Option* format_opt = nullptr;
};

int UsageError(const std::string& text) {
    std::fprintf(stderr, "%s: %s\nRun '%s --help' for more information.\n", kProgram, text.c_str(), kProgram);
    return kExitUsage;
}

// The settings of the run: config.cfg, then the options on top. An explicit
// --config that cannot be read is an error; a missing ./config.cfg means the
// built-in defaults, as in the window.
std::optional<std::string> LoadRunSettings(const CommonOptions& o, Settings& s) {
    if (o.config_opt->count() > 0) {
        if (!LoadSettings(s, o.config)) return "cannot read the config file '" + o.config + "'";
    } else {
        LoadSettings(s, std::filesystem::current_path() / "config.cfg");
    }
    if (o.target_opt->count() > 0) s.target_ip = o.target;
    if (o.mode_opt->count() > 0) s.secure_mode = o.mode == "reliable";
    if (o.port_opt->count() > 0) s.port = o.port;
    if (o.packet_length_opt->count() > 0) s.packet_length = o.packet_length;
    if (o.buffer_size_opt->count() > 0) s.buffer_size = o.buffer_size;
    if (o.block_size_opt->count() > 0) s.block_size = o.block_size;
    if (o.queue_size_opt->count() > 0) s.queue_size = o.queue_size;
    if (o.delay_opt->count() > 0) s.packet_delay = o.delay_ms;
    // The senders refuse a bad length with a history line; a script is better
    // served by a usage error before anything goes out.
    if (s.secure_mode && (s.packet_length < kMinPacketLengthBytes || s.packet_length > kMaxPacketLengthBytes))
        return "packet length " + std::to_string(s.packet_length.load()) + " is outside " +
               std::to_string(kMinPacketLengthBytes) + " to " + std::to_string(kMaxPacketLengthBytes) +
               " bytes for reliable mode";
    if (!s.secure_mode && !PlainPacketLengthValid(s.packet_length))
        return "packet length " + std::to_string(s.packet_length.load()) + " is outside 1 to " +
               std::to_string(kMaxUdpPayloadBytes) + " bytes for plain mode";
    if (s.secure_mode && s.buffer_size < 1) return "the window (--buffer-size) must be at least 1 packet";
    return std::nullopt;
}

CliClock::time_point DeadlineAfter(double seconds) {
    if (seconds <= 0) return CliClock::time_point::max();
    return CliClock::now() + std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

long long MsSince(CliClock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(CliClock::now() - t).count();
}

void PrintSummary(const CommonOptions& o, const SummaryFields& fields) {
    std::printf("%s\n", (o.json ? SummaryJson(fields) : SummaryLine(fields)).c_str());
    std::fflush(stdout);
}

SummaryFields BaseFields(const char* command, bool ok, const std::string& reason, const Settings& s) {
    SummaryFields f;
    f.Text("command", command).Text("result", ok ? "ok" : "failed");
    if (!ok) f.Text("reason", reason);
    f.Text("mode", s.secure_mode ? "reliable" : "plain").Text("target", s.target_ip).Number("port", s.port.load());
    return f;
}

// What the text tab sends for `text`: a line break is CR LF, the bytes are Windows-1250.
std::string TextPayload(const std::string& text) {
    std::string unified;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        if (text[i] == '\n') unified += "\r";
        unified += text[i];
    }
    return cp1250::FromUtf8(unified);
}

// --- commands over the link ----------------------------------------------------------

struct LinkRun {
    bool ok = false;
    std::string reason;
};

// Opens the session; on failure fills `run` and returns the exit status to leave with.
std::optional<int> OpenSession(LinkSession& session, TerminalOutput& out, LinkRun& run) {
    std::string error;
    bool unresolved = false;
    if (session.Open(error, unresolved)) return std::nullopt;
    out.Error(error);
    run.reason = unresolved ? "bad-target" : "socket";
    return unresolved ? kExitUsage : kExitFailed;
}

int RunSend(const CommonOptions& o, Settings& s, const std::string& file) {
    TerminalOutput out(!o.quiet, !o.no_progress && ::isatty(STDERR_FILENO));
    const auto start = CliClock::now();
    const auto deadline = DeadlineAfter(o.timeout_s);
    LinkRun run;
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    int status = kExitFailed;
    std::uint64_t datagrams = 0;
    {
        LinkSession session(s, out);
        if (const auto bad = OpenSession(session, out, run)) {
            status = *bad;
        } else if (s.secure_mode && !session.Connect(std::min(deadline, DeadlineAfter(o.reply_timeout_s)))) {
            run.reason = "no-connection";
            out.Error("the board did not answer the connect request");
        } else {
            run.ok = session.SendFile(file, deadline, run.reason);
            if (!run.ok) out.Error("the file was not sent (" + run.reason + ")");
            status = run.ok ? kExitOk : kExitFailed;
        }
        session.Shutdown();
        datagrams = session.datagrams_sent();
    }
    if (status == kExitUsage) return status;  // a bad value, told on standard error
    auto f = BaseFields("send", run.ok, run.reason, s);
    f.Text("file", file)
        .Number("bytes", ec ? 0 : static_cast<std::int64_t>(size))
        .Number("datagrams_sent", static_cast<std::int64_t>(datagrams))
        .Number("elapsed_ms", MsSince(start));
    PrintSummary(o, f);
    return status;
}

int RunText(const CommonOptions& o, Settings& s, const std::string& text) {
    TerminalOutput out(!o.quiet, false);
    const std::string payload = TextPayload(text);
    const std::size_t limit = s.secure_mode ? wire::kMaxPayload : static_cast<std::size_t>(kMaxUdpPayloadBytes);
    if (payload.size() > limit)
        return UsageError("Text je příliš dlouhý: " + std::to_string(payload.size()) + " znaků (nejvýše " +
                          std::to_string(limit) + ").");
    const auto start = CliClock::now();
    LinkRun run;
    int status = kExitFailed;
    {
        LinkSession session(s, out);
        const auto answer_by = std::min(DeadlineAfter(o.timeout_s), DeadlineAfter(o.reply_timeout_s));
        if (const auto bad = OpenSession(session, out, run)) {
            status = *bad;
        } else if (s.secure_mode && !session.Connect(answer_by)) {
            run.reason = "no-connection";
            out.Error("the board did not answer the connect request");
        } else {
            run.ok = session.SendText(payload, answer_by, run.reason);
            if (!run.ok) out.Error("the text was not delivered (" + run.reason + ")");
            status = run.ok ? kExitOk : kExitFailed;
        }
    }
    if (status == kExitUsage) return status;  // a bad value, told on standard error
    auto f = BaseFields("text", run.ok, run.reason, s);
    f.Number("bytes", static_cast<std::int64_t>(payload.size())).Number("elapsed_ms", MsSince(start));
    PrintSummary(o, f);
    return status;
}

int RunReceive(const CommonOptions& o, const ReceiveOptions& r, Settings& s) {
    TerminalOutput out(!o.quiet, !o.no_progress && ::isatty(STDERR_FILENO));
    ReceiveGoal goal;
    if (r.count_opt->count() > 0) goal.datagrams = r.count;
    if (r.bytes_opt->count() > 0) goal.bytes = r.bytes;
    if (!goal.datagrams && !goal.bytes && o.timeout_s <= 0)
        return UsageError("receive needs --count, --bytes or --timeout, or it would never end");
    // The queue must be able to hold what was asked for.
    if (goal.datagrams && static_cast<std::uint64_t>(std::max(0, s.queue_size.load())) < *goal.datagrams)
        s.queue_size = static_cast<std::int32_t>(std::min<std::uint64_t>(*goal.datagrams, INT32_MAX));
    const bool as_text = r.format_opt->count() > 0 ? r.format == "text" : s.save_as_text.load();
    const auto start = CliClock::now();
    const auto deadline = DeadlineAfter(o.timeout_s);
    LinkRun run;
    int status = kExitFailed;
    ReceiveResult got;
    std::uint64_t saved_datagrams = 0;
    {
        LinkSession session(s, out);
        if (const auto bad = OpenSession(session, out, run)) {
            status = *bad;
        } else if (s.secure_mode && r.connect &&
                   !session.Connect(std::min(deadline, DeadlineAfter(o.reply_timeout_s)))) {
            run.reason = "no-connection";
            out.Error("the board did not answer the connect request");
        } else {
            got = session.Receive(goal, deadline);
            const bool wanted = goal.datagrams || goal.bytes;
            run.ok = !wanted || got.goal_reached;
            if (!run.ok) {
                run.reason = got.board_disconnected ? "board-disconnected" : "timeout";
                out.Error("received " + std::to_string(got.datagrams) + " datagrams, " + std::to_string(got.bytes) +
                          " bytes: less than asked for (" + run.reason + ")");
            }
            // What arrived is saved even when it is less than asked for.
            std::string save_reason;
            if (!session.SaveQueue(goal, r.output, as_text, saved_datagrams, save_reason)) {
                out.Error("the received data could not be saved to '" + r.output + "'");
                if (run.ok) run.reason = "save-failed";
                run.ok = false;
            }
            status = run.ok ? kExitOk : kExitFailed;
        }
    }
    std::error_code ec;
    const auto saved = std::filesystem::file_size(r.output, ec);
    if (status == kExitUsage) return status;  // a bad value, told on standard error
    auto f = BaseFields("receive", run.ok, run.reason, s);
    f.Text("file", r.output)
        .Text("format", as_text ? "text" : "raw")
        .Number("datagrams", static_cast<std::int64_t>(saved_datagrams))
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

int RunPing(const CommonOptions& o, Settings& s, const std::string& address, int count) {
    TerminalOutput out(!o.quiet, false);
    s.target_ip = address;
    const auto start = CliClock::now();
    GuiCaller gui;  // no GUI thread: the view runs on the test's thread, one call at a time
    LoggingPingView view(out);
    PingTest test(gui, view, s, static_cast<std::uint8_t>(count));
    test.Start();
    test.Join();
    const PingCounters& c = test.counters();
    const bool socket_ok = test.socket_kind() != EchoSocketKind::None;
    const std::int64_t sent = static_cast<std::int64_t>(c.echo_seq);
    const std::int64_t received = socket_ok ? sent - c.lost_count : 0;
    // As ping(8): success when any request was answered.
    const bool ok = received > 0;
    SummaryFields f;
    f.Text("command", "ping").Text("result", ok ? "ok" : "failed");
    if (!ok) f.Text("reason", socket_ok ? "no-reply" : "socket");
    f.Text("target", address).Number("sent", sent).Number("received", received).Number("lost", sent - received);
    if (received > 0) f.Number("min_ms", c.min_ms).Number("avg_ms", c.average_ms).Number("max_ms", c.max_ms);
    f.Number("elapsed_ms", MsSince(start));
    PrintSummary(o, f);
    return ok ? kExitOk : kExitFailed;
}

// --- check-board -----------------------------------------------------------------------

struct CheckOptions {
    bool long_run = false;
    int answer_ms = 1000;
    int board_timer_ms = 3000;
    int long_run_s = 120;
};

int RunCheckBoard(const CommonOptions& o, const CheckOptions& c, const Settings& s) {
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
        std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
        return unresolved ? kExitUsage : kExitFailed;
    }
    // Rounded up: these are promises.
    const auto seconds = [](boardcheck::Millis m) {
        const long long tenths = (m.count() + 99) / 100;
        return static_cast<double>(tenths) / 10.0;
    };
    if (!o.quiet)
        std::fprintf(stderr,
                     "Checking the board at %s, UDP port %d, against the reliable protocol%s.\n"
                     "This takes at most %.1f s (%.1f s when nothing answers at all).\n",
                     target.c_str(), port, c.long_run ? " (long run past number 65,535 included)" : "",
                     seconds(boardcheck::CheckBound(timing, c.long_run)), seconds(boardcheck::NoAnswerBound(timing)));
    const auto start = CliClock::now();
    const auto result = boardcheck::RunCheck(link, timing, c.long_run);
    const auto elapsed = boardcheck::Millis(MsSince(start));
    const std::string report = o.json ? boardcheck::JsonReport(result, target, port, elapsed) + "\n"
                                      : boardcheck::TextReport(result, target, port, elapsed);
    std::fputs(report.c_str(), stdout);
    std::fflush(stdout);
    return boardcheck::Passed(result) ? kExitOk : kExitFailed;
}

void AddCommonOptions(CLI::App& app, CommonOptions& o) {
    // A script may add an option to a command line that has it already: the last one counts.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    o.config_opt = app.add_option("-c,--config", o.config,
                                  "config.cfg to read (default: ./config.cfg, else the built-in settings)")
                       ->check(CLI::ExistingFile)
                       ->group("Settings");
    o.target_opt = app.add_option("-t,--target", o.target, "the board's address")->group("Settings");
    o.mode_opt = app.add_option("-m,--mode", o.mode, "transfer mode: plain or reliable")
                     ->check(CLI::IsMember({"plain", "reliable"}))
                     ->group("Settings");
    o.port_opt =
        app.add_option("-p,--port", o.port, "UDP port on both sides")->check(CLI::Range(1, 65535))->group("Settings");
    o.packet_length_opt =
        app.add_option("--packet-length", o.packet_length, "bytes per datagram, header included in reliable mode")
            ->check(CLI::Range(1, kMaxUdpPayloadBytes))
            ->group("Settings");
    o.buffer_size_opt = app.add_option("--buffer-size", o.buffer_size, "reliable window, in packets")
                            ->check(CLI::Range(1, 1 << 20))
                            ->group("Settings");
    o.block_size_opt = app.add_option("--block-size", o.block_size, "packets per acknowledged block (0: only the last)")
                           ->check(CLI::Range(0, 1 << 20))
                           ->group("Settings");
    o.queue_size_opt = app.add_option("--queue-size", o.queue_size, "receive queue capacity, in datagrams")
                           ->check(CLI::Range(0, INT32_MAX))
                           ->group("Settings");
    o.delay_opt = app.add_option("--delay", o.delay_ms, "pause after each plain datagram, in ms")
                      ->check(CLI::Range(0, 600000))
                      ->group("Settings");
    app.add_option("--timeout", o.timeout_s,
                   "limit of the whole transfer in seconds (default: none); receive stops collecting then")
        ->check(CLI::PositiveNumber)
        ->group("Run");
    app.add_option("--reply-timeout", o.reply_timeout_s,
                   "seconds to wait for the board's answer to a connect or to a text (default 5)")
        ->check(CLI::PositiveNumber)
        ->group("Run");
    app.add_flag("--json", o.json, "print the summary as one JSON object")->group("Output");
    app.add_flag("-q,--quiet", o.quiet, "no history log on standard error")->group("Output");
    app.add_flag("--no-progress", o.no_progress, "no progress bar, even on a terminal")->group("Output");
}

}  // namespace

static int Run(int argc, char** argv) {
    CLI::App app{
        "Sends files and texts to an FPGA board over UDP, receives from it and pings it.\n"
        "Settings come from config.cfg (the window's file), each overridable by an option.\n"
        "Exit status: 0 success, 1 the transfer failed, 2 a usage error.",
        kProgram};
    app.set_version_flag("--version", FK_VERSION);
    app.require_subcommand(1);
    app.fallthrough();  // the shared options may follow the command
    CommonOptions o;
    AddCommonOptions(app, o);

    std::string file;
    auto* send = app.add_subcommand("send", "send FILE to the board (reliable: connect, send, disconnect)");
    send->add_option("FILE", file, "the file to send")->required()->check(CLI::ExistingFile);

    ReceiveOptions r;
    auto* receive =
        app.add_subcommand("receive", "collect the board's datagrams into a file until --count, --bytes or --timeout");
    r.count_opt = receive->add_option("-n,--count", r.count, "stop after N datagrams")
                      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{UINT64_MAX}));
    r.bytes_opt = receive->add_option("-b,--bytes", r.bytes, "stop after N payload bytes")
                      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{UINT64_MAX}));
    receive->add_option("-o,--output", r.output, "the file to write")->required();
    r.format_opt =
        receive->add_option("--format", r.format, "raw, or text (LF written as CR LF); default from config.cfg")
            ->check(CLI::IsMember({"raw", "text"}));
    receive->add_flag("--connect", r.connect, "reliable mode: open the connection (default: wait for the board's)");

    std::string address;
    int echo_count = 4;
    auto* ping = app.add_subcommand("ping", "send ICMP echo requests to ADDRESS as the connection test does");
    ping->add_option("ADDRESS", address, "the host to test")->required();
    ping->add_option("-n,--count", echo_count, "requests to send (1 to 255, default 4)")->check(CLI::Range(1, 255));

    std::string text;
    auto* text_cmd = app.add_subcommand("text", "send TEXT as one datagram (a line break goes out as CR LF)");
    text_cmd->add_option("TEXT", text, "the text, UTF-8; sent in Windows-1250")->required();

    CheckOptions check;
    auto* check_cmd = app.add_subcommand(
        "check-board",
        "put the board at the target through short scripted exchanges of the reliable protocol and report, "
        "rule by rule, what it does wrong (exit status 0 when no rule fails; 1 also when the board does not "
        "answer in the reliable mode)");
    check_cmd->add_flag("--long", check.long_run,
                        "also let the board send more than 65,536 packets to check that its numbers wrap");
    check_cmd
        ->add_option("--answer-ms", check.answer_ms,
                     "how long to wait for an answer the board owes at once (default 1000)")
        ->check(CLI::Range(10, 60000));
    check_cmd
        ->add_option("--board-timer-ms", check.board_timer_ms,
                     "how long the board may take to go back or probe by itself (default 3000)")
        ->check(CLI::Range(10, 600000));
    check_cmd->add_option("--long-run-s", check.long_run_s, "limit of the long run, in seconds (default 120)")
        ->check(CLI::Range(1, 86400));

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return UsageError(e.what());
    }

    Settings settings;
    SetDefaultSettings(settings);
    if (!ping->parsed()) {
        if (const auto error = LoadRunSettings(o, settings)) return UsageError(*error);
    }
    if (send->parsed()) return RunSend(o, settings, file);
    if (receive->parsed()) return RunReceive(o, r, settings);
    if (text_cmd->parsed()) return RunText(o, settings, text);
    if (check_cmd->parsed()) return RunCheckBoard(o, check, settings);
    return RunPing(o, settings, address, echo_count);
}

int main(int argc, char** argv) {
    // Whatever escapes (memory, a library's surprise) is a failed run with its reason, not an abort.
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
    } catch (...) {
        std::fprintf(stderr, "%s: unexpected error\n", kProgram);
    }
    return 1;
}
