/*
 * Builds a CLI11 parser on each call, lets it fill the caller's CommandLine and turns the way
 * parsing ended into a ParseResult. Options are bound by reference, so values land in `line`
 * during the parse; validators see an argument's text first and can refuse it. The shared options
 * are registered on the tool and again on the commands, both writing to one CommonOptions. After a
 * usage error `line` may be partly filled, so act on it after kRun alone.
 */
#include "command_line.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "common/settings.h"
#include "reliable/wire.h"
#include "setting_options.h"
#include "socket/udp_endpoint.h"

namespace cli {

namespace {

static_assert(kIpv4UdpPayloadLimit == kMaxUdpPayloadBytes, "--packet-length accepts what one datagram can carry");

// Seconds: any positive finite number; a huge one means no limit in practice.
CLI::Validator PositiveSeconds() {
    // CLI11 takes a non-empty string from a validator as the error message and an empty one as
    // acceptance.
    return CLI::Validator(
        [](std::string& text) -> std::string {
            char* end = nullptr;
            errno = 0;
            const double v = std::strtod(text.c_str(), &end);
            // "5s" stops at the s and is refused, as is text with no number at all. The finite
            // test catches "inf" and an overflow such as 1e999, and also "nan", for which v <= 0
            // is false.
            if (end == text.c_str() || *end != '\0' || !std::isfinite(v) || v <= 0)
                return "must be a positive number of seconds";
            return {};
        },
        "SECONDS");
}

// A count of at least 1 that fits 64 bits, written in plain digits (no sign,
// no wrap-around for -1 or past 2^64).
CLI::Validator PositiveCount() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            // 2^64 - 1 has 20 digits, so longer text is refused unread, leading zeros included.
            // The digit test must come before strtoull, which would accept "-1" and wrap it to
            // 18446744073709551615.
            const bool digits = !text.empty() && text.size() <= 20 &&
                                std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
            // strtoull sets errno on overflow but does not clear it on success; a stale ERANGE
            // would refuse a good count.
            errno = 0;
            const unsigned long long v = digits ? std::strtoull(text.c_str(), nullptr, 10) : 0;
            // Twenty digits can still be too many: 18446744073709551616 passes the digit test and
            // is caught by ERANGE.
            if (!digits || errno == ERANGE || v == 0)
                return "must be a whole number from 1 to " + std::to_string(UINT64_MAX);
            return {};
        },
        "N");
}

// The shared options, on the tool and on each command (so each command's --help shows them).
void AddCommonOptions(CLI::App& app, CommonOptions& o) {
    // A script may add an option to a command line that has it already: the last one counts.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // The callback leaves the optional empty unless the option was given, so a default can be told
    // from a choice. It holds a reference to `o`, which must outlive the parse.
    app.add_option_function<std::string>(
           "-c,--config", [&o](const std::string& v) { o.config = v; },
           "config.cfg to read (default: ./config.cfg, else the built-in settings)")
        ->check(CLI::ExistingFile)
        ->group("Settings");
    AddSettingOptions(app, o.settings, "Settings", /*show_defaults=*/false);
    app.add_option_function<double>(
           "--timeout", [&o](double v) { o.timeout_s = v; },
           "limit of the whole run in seconds (default: none); receive stops collecting then")
        ->check(PositiveSeconds())
        ->group("Run");
    // Without the option the initial value from CommonOptions stays. The help text repeats that
    // default by hand, so change both together.
    app.add_option("--reply-timeout", o.reply_timeout_s,
                   "seconds to wait for the board's answer to a connect, a disconnect or a text (default 5)")
        ->check(PositiveSeconds())
        ->group("Run");
    app.add_option("--inactivity-limit", o.inactivity_s,
                   "reliable mode: seconds without a datagram from the board, while a send or a receive waits "
                   "for it, before the run ends with reason board-silent (default 30)")
        ->check(PositiveSeconds())
        ->group("Run");
    app.add_flag("--json", o.json, "print the summary as one JSON object")->group("Output");
    app.add_flag("-q,--quiet", o.quiet, "no history log on standard error")->group("Output");
    app.add_flag("--no-progress", o.no_progress, "no progress bar, even on a terminal")->group("Output");
}

}  // namespace

ParseResult ParseCommandLine(int argc, const char* const* argv, CommandLine& line, std::ostream& out,
                             std::ostream& err) {
    CLI::App app{
        "Sends files and texts to an FPGA board over UDP, receives from it and pings it.\n"
        "Settings come from config.cfg (the window's file), each overridable by an option.\n"
        "Exit status: 0 success, 1 the transfer failed, 2 a usage error, 130 stopped by Ctrl+C.",
        kProgram};
    app.set_version_flag("--version", FK_VERSION);
    app.require_subcommand(1);
    // Set before the commands are created, as they inherit it: an option a command lacks, such as
    // --version after send, is then tried on the tool.
    app.fallthrough();  // the shared options may come before the command too
    CommonOptions& o = line.common;
    // Must precede the commands, which copy their parent's option defaults when created. That way
    // the last one counts for their own options too: receive -n 5 -n 7 stops after 7.
    AddCommonOptions(app, o);

    auto* send = app.add_subcommand("send", "send FILE to the board (reliable: connect, send, disconnect)");
    send->add_option("FILE", line.file, "the file to send")->required();

    ReceiveOptions& r = line.receive;
    auto* receive =
        app.add_subcommand("receive", "collect the board's datagrams into a file until --count, --bytes or --timeout");
    // Parsing does not demand a limit: --count, --bytes and --timeout may all be absent, or be
    // given together.
    receive
        ->add_option_function<std::uint64_t>(
            "-n,--count", [&r](std::uint64_t v) { r.count = v; }, "stop after N datagrams")
        ->check(PositiveCount());
    receive
        ->add_option_function<std::uint64_t>(
            "-b,--bytes", [&r](std::uint64_t v) { r.bytes = v; }, "stop after N payload bytes")
        ->check(PositiveCount());
    receive->add_option("-o,--output", r.output, "the file to write (created before anything is received)")->required();
    receive
        ->add_option_function<std::string>(
            "--format", [&r](const std::string& v) { r.format = v; },
            "raw, or text (LF written as CR LF); default from config.cfg")
        ->check(CLI::IsMember({"raw", "text"}));
    receive->add_flag("--connect", r.connect, "reliable mode: open the connection (default: wait for the board's)");

    auto* ping = app.add_subcommand("ping", "send ICMP echo requests to ADDRESS as the connection test does");
    ping->add_option("ADDRESS", line.address, "the host to test")->required();
    ping->add_option("-n,--count", line.echo_count, "requests to send (1 to 255, default 4)")
        ->check(CLI::Range(1, 255));

    auto* text_cmd = app.add_subcommand("text", "send TEXT as one datagram (a line break goes out as CR LF)");
    text_cmd->add_option("TEXT", line.text, "the text, UTF-8; sent in Windows-1250 (what it lacks goes out as '?')")
        ->required();

    CheckOptions& check = line.check;
    auto* check_cmd = app.add_subcommand(
        "check-board",
        "put the board at the target through short scripted exchanges of the reliable protocol and report, "
        "rule by rule, what it does wrong (exit status 0 when no rule fails; 1 also when the board does not "
        "answer in the reliable mode)");
    check_cmd->add_flag("--long", check.long_run,
                        "also let the board send more than 65,536 packets to check that its numbers wrap");
    // The ranges include both ends: 10 and 60000 pass, 9 is a usage error.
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
    // A new command must join this list. Its own options must not reuse a shared name, or CLI11
    // throws during setup, outside the try below.
    for (CLI::App* command : {send, receive, ping, text_cmd, check_cmd}) AddCommonOptions(*command, o);

    try {
        // Help and version requests arrive as exceptions derived from ParseError, so their
        // handlers must stand before the general one.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return {ParseOutcome::kShown, app.exit(e, out, err), {}};
    } catch (const CLI::CallForAllHelp& e) {
        return {ParseOutcome::kShown, app.exit(e, out, err), {}};
    } catch (const CLI::CallForVersion& e) {
        return {ParseOutcome::kShown, app.exit(e, out, err), {}};
    } catch (const CLI::ParseError& e) {
        // CLI11's own exit codes differ from the documented 2, so it is set here. Nothing is
        // printed; the caller gets the message.
        return {ParseOutcome::kUsageError, 2, e.what()};
    }
    // Exactly one command was parsed by now, so ping needs no test. A new command without a branch
    // here would run as ping.
    line.command = send->parsed()        ? Command::kSend
                   : receive->parsed()   ? Command::kReceive
                   : text_cmd->parsed()  ? Command::kText
                   : check_cmd->parsed() ? Command::kCheckBoard
                                         : Command::kPing;
    return {};
}

}  // namespace cli
