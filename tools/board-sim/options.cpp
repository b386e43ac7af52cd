/*
 * Turns the command line into an Options value that is ready to run, a request for help or an
 * error message, and produces the help text from the same option table. Describe registers the
 * options on a CLI11 app and ties them to an Options and a Words object, which therefore have to
 * outlive the parse. ParseOptions then completes shortened long names, lets CLI11 check and store
 * each value, maps the words in Words to enum values and finally applies the rules that involve
 * several options at once. HelpText runs Describe on throwaway objects and only formats the
 * result. The validators judge one value at a time, so a limit that depends on the mode has to
 * wait until the parse is over.
 */
#include "options.h"

#include <arpa/inet.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>

#include "board_engine.h"
#include "plain_engine.h"

namespace boardsim {
namespace {

// Whole-string unsigned number within [min, max]: no sign, no spaces, no
// suffix. CLI11 2.1 alone would wrap "-3" into a huge unsigned value.
std::optional<std::uint64_t> ParseUnsigned(const std::string& text, std::uint64_t min, std::uint64_t max) {
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // from_chars stops at the first character it cannot use, so ptr != end is what refuses "12x":
    // it reads 12 and stops at the x. A number too big for 64 bits comes back as an error in ec
    // and leaves value at 0, which is why ec has to be tested as well as the range.
    if (text.empty() || ec != std::errc() || ptr != end || value < min || value > max) return std::nullopt;
    return value;
}

// Whole-string counterpart of ParseUnsigned for decimal fractions, with both bounds included.
// Returns nullopt for empty text, trailing characters, a value too large for a double and anything
// outside the bounds.
std::optional<double> ParseReal(const std::string& text, double min, double max) {
    double value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // from_chars also reads "inf" and "nan". NaN compares false with both bounds and would slip
    // through the range test, so isfinite has to refuse it.
    if (text.empty() || ec != std::errc() || ptr != end || !std::isfinite(value) || value < min || value > max) {
        return std::nullopt;
    }
    return value;
}

// Validators carry no description: the option's own text in --help names its unit.
CLI::Validator WholeNumber(std::uint64_t min, std::uint64_t max) {
    // CLI11 takes an empty string from a validator as acceptance and any other string as the error
    // message. The number parsed here is dropped: CLI11 converts the text again when it stores the
    // value.
    return CLI::Validator(
        [min, max](std::string& text) -> std::string {
            if (ParseUnsigned(text, min, max)) return {};
            return "invalid value '" + text + "': expected a whole number from " + std::to_string(min) + " to " +
                   std::to_string(max);
        },
        "");
}

// The message shows the text in expected, not min and max, so a caller that changes the bounds has
// to keep the wording in step. The string is captured by value because the validator is called
// long after this function has returned.
CLI::Validator Real(double min, double max, const std::string& expected) {
    return CLI::Validator(
        [min, max, expected](std::string& text) -> std::string {
            if (ParseReal(text, min, max)) return {};
            return "invalid value '" + text + "': expected " + expected;
        },
        "");
}

CLI::Validator Percentage() { return Real(0.0, 100.0, "a percentage from 0 to 100"); }

CLI::Validator Ipv4(const std::string& example) {
    return CLI::Validator(
        [example](std::string& text) -> std::string {
            in_addr addr{};
            // inet_pton returns 1 just for a full dotted address with four parts. Host names and
            // short forms such as "127.1" give 0 and are refused; nothing is looked up.
            if (inet_pton(AF_INET, text.c_str(), &addr) == 1) return {};
            return "invalid address '" + text + "': expected an IPv4 address" + example;
        },
        "");
}

// Checks for an empty name and nothing more, as in --save "". Whether the file exists or can be
// opened is not tested during the parse.
CLI::Validator FileName() {
    return CLI::Validator([](std::string& text) -> std::string { return text.empty() ? "needs a file name" : ""; }, "");
}

// Names and values of a word option, checked by CLI11 and mapped after the parse.
template <typename T>
CLI::Validator OneOf(const std::vector<std::pair<std::string, T>>& names) {
    // Builds the list for the error message, such as "plain, reliable", with a separator before
    // each name but the first.
    std::string list;
    for (const auto& [name, value] : names) list += (list.empty() ? "" : ", ") + name;
    std::vector<std::string> words;
    words.reserve(names.size());
    for (const auto& [name, value] : names) words.push_back(name);
    // The lambda owns copies of the words and the list, so the validator does not depend on the
    // table passed in. The comparison is exact: upper case or a shortened word is refused, unlike
    // shortened option names.
    return CLI::Validator(
        [words, list](std::string& text) -> std::string {
            if (std::find(words.begin(), words.end(), text) != words.end()) return {};
            return "invalid value '" + text + "': expected one of " + list;
        },
        "");
}

// One table serves both the validator and the later mapping, so a word that passes the check
// always has a value. The --mode type name and help text repeat these words by hand and have to
// change with them.
const std::vector<std::pair<std::string, Mode>> kModeNames = {{"plain", Mode::kPlain}, {"reliable", Mode::kReliable}};

// Words accepted by --break. The help text of that option explains each of them separately, so a
// rule added here needs its lines there too.
const std::vector<std::pair<std::string, BrokenRule>> kBrokenRuleNames = {
    {"ack-every-packet", BrokenRule::kAckEveryPacket},
    {"never-resend", BrokenRule::kNeverResend},
    {"resend-wrong-number", BrokenRule::kResendWrongNumber},
    {"ack-duplicate", BrokenRule::kAckDuplicate},
    {"no-disconnect-answer", BrokenRule::kNoDisconnectAnswer},
    {"data-from-one", BrokenRule::kDataFromOne},
    {"silent", BrokenRule::kSilent},
    {"resend-only-on-timer", BrokenRule::kResendOnlyOnTimer},
    {"no-receive-timer", BrokenRule::kNoReceiveTimer},
    {"no-last-flag", BrokenRule::kNoLastFlag},
};

// Maps a word that OneOf has already accepted, or a default that is in the table. The fallback to
// the first entry keeps the function total; with checked words it is not reached. The table must
// not be empty, since front() would then be undefined.
template <typename T>
T ValueOf(const std::vector<std::pair<std::string, T>>& names, const std::string& word) {
    for (const auto& [name, value] : names) {
        if (name == word) return value;
    }
    return names.front().second;
}

// Options refused outside plain mode. ParseOptions passes each name to app.count, which throws for
// a name that was never registered, so a renamed option has to be renamed here as well.
const char* const kPlainOnly[] = {"--echo", "--expect-datagrams"};
// Options refused in plain mode, looked up in the same way as kPlainOnly. The first match in this
// order is the one reported, whatever the order on the command line.
const char* const kReliableOnly[] = {"--connect",
                                     "--disconnect-after-bytes",
                                     "--keep-connection",
                                     "--window",
                                     "--block",
                                     "--linger-ms",
                                     "--disconnect-tries",
                                     "--fault-data-only",
                                     "--break",
                                     "--in-drop-first-control",
                                     "--no-extensions",
                                     "--jumbo-length"};

// --help as board-sim always showed it: usage first, each value named by its
// type name alone (ADDRESS, MS, without CLI11's REQUIRED or Excludes: notes,
// which the texts say in words), the long explanations after the options.
class HelpFormatter : public CLI::Formatter {
public:
    // CLI11 prints the description ahead of the usage line. Returning nothing here lets make_usage
    // place it after that line without it appearing twice.
    std::string make_description(const CLI::App*) const override { return {}; }
    std::string make_usage(const CLI::App* app, std::string) const override {
        return "Usage: board-sim --pc ADDRESS [OPTION]...\n" + app->get_description() + "\n\n";
    }
    // One blank line between groups, not CLI11's two.
    std::string make_group(std::string group, bool is_positional, std::vector<const CLI::Option*> opts) const override {
        // CLI11 begins each group with a newline of its own; substr(1) cuts exactly that character
        // and relies on it being there.
        return CLI::Formatter::make_group(std::move(group), is_positional, std::move(opts)).substr(1);
    }
    std::string make_option_opts(const CLI::Option* opt) const override {
        // An option that can take no items is a flag and shows no value name. CompleteLongNames
        // uses the same test to tell flags from options with a value.
        return opt->get_items_expected_max() == 0 ? "" : " " + opt->get_type_name();
    }
};

// What the parse fills besides Options: words mapped after the parse, and
// flags that set more than one field.
struct Words {
    // Must be a word from kModeNames: CLI11 does not run the validator on a default, and ValueOf
    // would quietly turn an unknown word into the first entry.
    std::string mode = "reliable";
    // Stays empty when --break is not given, and ParseOptions then leaves the broken rule in
    // Options untouched.
    std::string broken;
    bool faults_both = false;
    bool fault_data_only = false;
};

// Registers every option on app, with callbacks and targets that refer to o and w directly. Both
// must stay in place until the parse has finished. The order of the calls is the order in the help
// text, and the group variable names the heading for the options that follow it.
void Describe(CLI::App& app, Options& o, Words& w) {
    app.description(
        "Stands in for the FPGA board on UDP: answers the PC's datagrams the way the\n"
        "board does, sends data of its own and can damage traffic on purpose.\n"
        "It sends only to the address given with --pc.");
    app.formatter(std::make_shared<HelpFormatter>());
    app.get_formatter()->column_width(25);
    // A script may add an option to a command line that has it already: the last one counts.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.set_help_flag();  // added again last, so that it is listed under Output

    // For fields of type Millis, which are filled through a callback that wraps the plain number.
    // Capturing field by reference binds to the Options member itself and not to this lambda's
    // parameter, so the callback stays valid after millis has returned. The option is handed back
    // so that the caller can add the type name and group.
    const auto millis = [&app](const char* name, Millis& field, std::uint64_t min, std::uint64_t max,
                               const char* what) {
        return app
            .add_option_function<std::uint64_t>(
                name, [&field](std::uint64_t v) { field = Millis(v); }, what)
            ->check(WholeNumber(min, max));
    };
    // For optional fields, where "not given" has to differ from 0: --send-random 0 sets the field
    // to 0, and without the option it stays empty. Later checks rely on that difference.
    const auto count = [&app](const char* name, std::optional<std::uint64_t>& field, std::uint64_t min,
                              std::uint64_t max, const char* what) {
        return app
            .add_option_function<std::uint64_t>(
                name, [&field](std::uint64_t v) { field = v; }, what)
            ->check(WholeNumber(min, max));
    };
    const auto flag = [&app](const char* name, bool& field, const char* what) {
        return app.add_flag(name, field, what);
    };

    std::string group = "Network";
    app.add_option("--pc", o.pc_address,
                   "the PC's IPv4 address; all datagrams go to ADDRESS:PORT\n"
                   "and only datagrams from ADDRESS are taken (required)")
        ->check(Ipv4(" such as 127.0.0.1"))
        ->required()
        ->type_name("ADDRESS")
        ->group(group);
    app.add_option("--port", o.port, "UDP port on both sides (default 32222)")
        ->check(WholeNumber(1, 65535))
        ->type_name("N")
        ->group(group);
    app.add_option("--bind", o.bind_address, "local IPv4 address to bind (default 0.0.0.0)")
        ->check(Ipv4(""))
        ->type_name("ADDRESS")
        ->group(group);
    app.add_option("--mode", w.mode,
                   "plain: raw datagrams; reliable: 4-byte header with\n"
                   "CONNECT/ACK/DATA/DISCONNECT/RESEND (default reliable)")
        ->check(OneOf(kModeNames))
        ->type_name("plain|reliable")
        ->group(group);

    group = "What to send and receive (both modes)";
    CLI::Option* send = app.add_option("--send", o.send_path, "send the contents of FILE")
                            ->check(FileName())
                            ->type_name("FILE")
                            ->group(group);
    // The upper limit is 2 to the power of 40, or 1099511627776 bytes. The constant is written as
    // a 64-bit value because shifting a plain int that far would be undefined.
    CLI::Option* send_random = count("--send-random", o.send_random_bytes, 0, std::uint64_t{1} << 40,
                                     "send N pseudo-random bytes: the little-endian 64-bit\n"
                                     "outputs of std::mt19937_64 seeded with --seed")
                                   ->type_name("N")
                                   ->group(group);
    // CLI11 records an exclusion on both options, so giving --send and --send-random together
    // fails in either order and one call is enough.
    send_random->excludes(send);
    count("--seed", o.seed, 0, UINT64_MAX,
          "seed for --send-random and for the fault injection\n"
          "(default: random, printed in the summary)")
        ->type_name("S")
        ->group(group);
    // The upper bound depends on the mode, checked once all options are in.
    app.add_option("--length", o.length_bytes,
                   "payload bytes per datagram (default 850; at most\n" +
                       std::to_string(PlainEngine::kMaxDatagramBytes) + " in plain mode, " +
                       std::to_string(BoardEngine::kMaxPayloadBytes) + " in reliable mode)")
        ->check(WholeNumber(1, PlainEngine::kMaxDatagramBytes))
        ->type_name("L")
        ->group(group);
    millis("--pause", o.pause_ms, 0, 600000,
           "milliseconds to wait after each new datagram sent\n"
           "(default 0)")
        ->type_name("MS")
        ->group(group);
    app.add_option("--save", o.save_path,
                   "write the received payload to FILE (plain: every\n"
                   "datagram; reliable: DATA accepted in order)")
        ->check(FileName())
        ->type_name("FILE")
        ->group(group);
    count("--expect-bytes", o.expect_bytes, 1, UINT64_MAX, "the job includes receiving N payload bytes")
        ->type_name("N")
        ->group(group);

    group = "Plain mode only";
    flag("--echo", o.echo, "send every received datagram back")->group(group);
    count("--expect-datagrams", o.expect_datagrams, 1, UINT64_MAX, "the job includes receiving N datagrams")
        ->type_name("N")
        ->group(group);

    group = "Reliable mode only";
    flag("--connect", o.connect,
         "open the connection from the board: send CONNECT\n"
         "every --probe-ms, but at most once a second, until the\n"
         "PC answers (a repeat that overtook the answer would\n"
         "restart the PC's numbering after data flowed); from the second\n"
         "try on each CONNECT is followed by an empty DATA\n"
         "numbered 16384, which a PC that is already connected\n"
         "answers with RESEND (it ignores a repeated CONNECT);\n"
         "a RESEND or DATA numbered 0 from the PC after the\n"
         "first CONNECT counts as its answer too")
        ->group(group);
    count("--disconnect-after-bytes", o.disconnect_after_bytes, 1, UINT64_MAX,
          "send DISCONNECT once N payload bytes arrived in order\n"
          "(before any DISCONNECT of its own, the board sends\n"
          "RESEND of its next expected number if the PC sent it\n"
          "DATA: that tells the PC everything up to there arrived)")
        ->type_name("N")
        ->group(group);
    flag("--keep-connection", o.keep_connection,
         "do not send DISCONNECT after the send is acknowledged\n"
         "(by default the board disconnects when its send is done)")
        ->group(group);
    // Far below half the number space, so "ahead" and "behind" stay unambiguous.
    app.add_option("--window", o.window_packets,
                   "DATA packets the board may have unacknowledged\n"
                   "(default 64, at most 16384)")
        ->check(WholeNumber(1, 16384))
        ->type_name("W")
        ->group(group);
    // Uses a callback because the flag clears a field, while the flag helper can only set one to
    // true.
    app.add_flag_callback(
           "--no-extensions", [&o] { o.extensions = false; },
           "announce nothing: the board behaves toward every PC as\n"
           "one written from the protocol alone (by default it\n"
           "announces the extensions, keeps 256 DATA past a hole\n"
           "and takes datagrams of up to 9000 bytes)")
        ->group(group);
    // The range starts one above BK_MAX_PAYLOAD, so a valid value is never 0. ParseOptions counts
    // on this when it reads a value above 0 as "the option was given".
    app.add_option("--jumbo-length", o.jumbo_length_bytes,
                   "payload bytes per DATA toward a PC that announced\n"
                   "datagrams longer than 1499 bytes, within what it\n"
                   "announced (at most 8996; toward any other PC --length)")
        ->check(WholeNumber(BK_MAX_PAYLOAD + 1, BK_EXT_MAX_PAYLOAD))
        ->type_name("L")
        ->group(group);
    app.add_option("--block", o.block_packets,
                   "flag every B-th DATA packet for acknowledgement\n"
                   "(default 8); the last packet and the one that fills\n"
                   "the window are always flagged")
        ->check(WholeNumber(1, 65535))
        ->type_name("B")
        ->group(group);
    millis("--probe-ms", o.probe_ms, 1, 600000,
           "recovery interval in milliseconds (default 200):\n"
           "a hole in the PC's data still open, or an expected\n"
           "transfer quiet for this long, makes the board repeat\n"
           "RESEND of its next expected number (without an\n"
           "expected byte count: at most 3 times after the last\n"
           "DATA); a flagged DATA not acknowledged for this long\n"
           "makes it resend from its oldest unacknowledged packet\n"
           "plus one packet the PC is bound to answer;\n"
           "DISCONNECT is repeated at this interval, CONNECT at\n"
           "this interval or once a second, whichever is longer")
        ->type_name("MS")
        ->group(group);
    millis("--linger-ms", o.linger_ms, 0, 600000,
           "after a job that does not end with the board's own\n"
           "DISCONNECT, keep serving this long before exiting, so\n"
           "a lost last ACK can still be made up (default 500)")
        ->type_name("MS")
        ->group(group);
    app.add_option("--disconnect-tries", o.disconnect_tries,
                   "DISCONNECTs sent before giving up waiting for the\n"
                   "PC's answer (default 5); a PC that already answered\n"
                   "stays silent, so giving up still counts as done and\n"
                   "the summary says disconnect=unconfirmed")
        ->check(WholeNumber(1, 1000))
        ->type_name("N")
        ->group(group);

    group = "Breaking the protocol on purpose (reliable mode only)";
    app.add_option("--break", w.broken,
                   "break one rule, to show that a conformance check\n"
                   "catches a faulty board:\n"
                   "ack-every-packet: ACK every in-order DATA, flagged or not\n"
                   "never-resend: never send RESEND\n"
                   "resend-wrong-number: answer a hole with RESEND of the\n"
                   "  packet that arrived instead of the missing one\n"
                   "ack-duplicate: answer a duplicate DATA with an ACK of\n"
                   "  its old number\n"
                   "no-disconnect-answer: leave the PC's DISCONNECT\n"
                   "  unanswered (the board still disconnects)\n"
                   "data-from-one: number its own DATA from 1\n"
                   "silent: never send anything at all\n"
                   "resend-only-on-timer: take the PC's RESEND n only\n"
                   "  as \"all before n arrived\" and go back to n when\n"
                   "  its own timer fires, not at once\n"
                   "no-receive-timer: never repeat a RESEND by itself\n"
                   "  while a hole in the PC's data stays open (as\n"
                   "  firmware that never calls bk_tick)\n"
                   "no-last-flag: no ACK request (flag 1) on the last\n"
                   "  DATA before it waits (the one that fills the\n"
                   "  window or ends the send), also when sent again")
        ->check(OneOf(kBrokenRuleNames))
        ->type_name("RULE")
        ->group(group);

    // Group names are one line; what they would say more is in the footer.
    group = "Fault injection";
    // Captures group by reference and so puts an option under whatever heading is current when
    // percent is called. That is fine because it is used only while Describe is running.
    const auto percent = [&](const char* name, double& field, const char* what) {
        return app.add_option(name, field, what)->check(Percentage())->type_name("P")->group(group);
    };
    percent("--drop", o.out_faults.drop_percent, "drop P% of outgoing datagrams (default 0)");
    percent("--dup", o.out_faults.dup_percent, "send P% of outgoing datagrams twice (default 0)");
    percent("--reorder", o.out_faults.reorder_percent,
            "hold P% of outgoing datagrams back until the next one\n"
            "has passed, or at most 20 ms (default 0)");
    millis("--delay-ms", o.out_faults.delay_ms, 0, 60000, "delay outgoing datagrams by D milliseconds (default 0)")
        ->type_name("D")
        ->group(group);
    percent("--delay", o.out_faults.delay_percent,
            "share of outgoing datagrams that get --delay-ms\n"
            "(default 100)");
    CLI::Option* faults_both =
        flag("--faults-both", w.faults_both, "apply the outgoing settings to incoming datagrams too")->group(group);
    // With --faults-both the whole set of incoming settings is replaced by the outgoing one after
    // the parse. A value from one of these options would then vanish without a word, so the
    // combination is refused: "--faults-both --in-drop 1" is an error. An incoming setting added
    // later needs the same exclusion.
    for (CLI::Option* in :
         {percent("--in-drop", o.in_faults.drop_percent,
                  "drop P% of incoming datagrams before the board sees\n"
                  "them: loss on the PC-to-board path (default 0)"),
          percent("--in-dup", o.in_faults.dup_percent, "pass P% of incoming datagrams twice (default 0)"),
          percent("--in-reorder", o.in_faults.reorder_percent, "hold P% of incoming datagrams back, as --reorder"),
          millis("--in-delay-ms", o.in_faults.delay_ms, 0, 60000,
                 "delay incoming datagrams by D milliseconds (default 0)")
              ->type_name("D")
              ->group(group),
          percent("--in-delay", o.in_faults.delay_percent,
                  "share of incoming datagrams that get --in-delay-ms\n"
                  "(default 100)")}) {
        in->excludes(faults_both);
    }
    // Has no outgoing twin among the options, but it lives in in_faults too and would be
    // overwritten by the copy for --faults-both, hence the exclusion here as well.
    app.add_option("--in-drop-first-control", o.in_faults.drop_first_control,
                   "reliable mode: drop the first N incoming CONNECT and\n"
                   "the first N incoming DISCONNECT datagrams, whatever\n"
                   "the other settings say (default 0)")
        ->check(WholeNumber(0, 1000))
        ->type_name("N")
        ->excludes(faults_both)
        ->group(group);
    flag("--fault-data-only", w.fault_data_only,
         "reliable mode: damage only DATA datagrams and leave\n"
         "CONNECT, ACK, RESEND and DISCONNECT alone")
        ->group(group);

    group = "Ending";
    // Fractions such as 2.5 are accepted. The upper bound of 1e7 seconds is a little under 116
    // days.
    app.add_option("--timeout", o.timeout_seconds, "give up after S seconds (float; default 0 = never)")
        ->check(Real(0.0, 1e7, "seconds, 0 or more"))
        ->type_name("S")
        ->group(group);

    group = "Output";
    flag("--verbose", o.verbose, "log every event to stderr")->group(group);
    flag("--json", o.json,
         "after the summary line, print the summary once more\n"
         "as one JSON object on a line of its own (the same\n"
         "fields, and acks_sent, acks_received,\n"
         "duplicates_dropped, pc, bind, port, send, save;\n"
         "tx_sha256, send and save are null when not given)")
        ->group(group);
    app.set_help_flag("-h,--help", "show this help and exit")->group(group);

    app.footer(
        "The fault injection's percentages are floats from 0 to 100; its decisions\n"
        "come from --seed, so a run with the same seed and traffic repeats them.\n"
        "\n"
        "The run ends by itself when its job is complete: the send is out (plain) or\n"
        "acknowledged and, unless --keep-connection, disconnected (reliable); the\n"
        "expected bytes/datagrams arrived; the disconnect after N bytes is done.\n"
        "Without --send, --send-random, --expect-* or --disconnect-after-bytes the\n"
        "board just serves until the timeout or a signal, then exits with status 0\n"
        "unless something went wrong (--connect never answered).\n"
        "SIGINT and SIGTERM end the run with the summary.\n"
        "\n"
        "At the end one summary line goes to stdout:\n"
        "  board-sim: result=ok|timeout|interrupted|failed|error mode=... rx_datagrams=N\n"
        "  rx_bytes=N tx_datagrams=N tx_bytes=N retransmitted=N resend_asked=N\n"
        "  resend_served=N gobacks=N dropped=N duplicated=N reordered=N delayed=N\n"
        "  disconnect=none|confirmed|unconfirmed seed=S sha256=HEX tx_sha256=HEX|-\n"
        "  repeat_serves=N\n"
        "rx_* count what reached the board after the incoming faults, tx_* what the\n"
        "board sent before the outgoing faults; rx_bytes are payload bytes accepted in\n"
        "order, tx_bytes payload bytes sent for the first time (plain: all datagram\n"
        "bytes, echoes included). sha256 is over the payload received in order,\n"
        "tx_sha256 over the data of the send job. The fault counters add up both\n"
        "directions.\n"
        "\n"
        "Exit status: 0 job complete (or serving ended without trouble), 1 job not\n"
        "complete (timeout, signal, socket error), 2 bad command line or unreadable file.");
}

// GNU tools take a unique beginning of a long name for the option ("--verb"),
// and board-sim always did; CLI11 2.1 does not, so such words are completed
// before it reads them. The word after an option that takes a value is that
// value and stays as it is, and so does everything after "--". A value given
// to a flag ("--echo=yes") is cut off here, so that CLI11 reads on and a
// --help further on still wins. Returns the message for the first beginning
// that fits more than one name or the first flag given a value.
std::string CompleteLongNames(const CLI::App& app, std::vector<std::string>& words) {
    // The list comes from the app itself, help flag included, so Describe has to run first and a
    // new option can be shortened without any change here.
    const std::vector<const CLI::Option*> options = app.get_options();
    // Keeps the first message only. The loop goes on after an error so that later words are still
    // completed, which lets a shortened --help further on be recognized.
    std::string error;
    // Starts at 1 because word 0 is the program's name.
    for (std::size_t i = 1; i < words.size(); ++i) {
        std::string& word = words[i];
        if (word == "--") break;
        // Leaves short options such as -h and plain words alone; rfind with position 0 tests for
        // the prefix and does not search the rest of the word.
        if (word.size() < 3 || word.rfind("--", 0) != 0) continue;
        const std::size_t equals = word.find('=');
        const bool has_value = equals != std::string::npos;
        // For "--dr=5" the equals sign is at index 4, so the name is the 2 characters "dr".
        // Without an equals sign the name runs to the end of the word.
        const std::string name = word.substr(2, has_value ? equals - 2 : std::string::npos);
        const CLI::Option* found = nullptr;
        std::vector<std::pair<const CLI::Option*, std::string>> begun;
        for (const CLI::Option* option : options) {
            for (const std::string& long_name : option->get_lnames()) {
                // An exact name beats longer names that begin with it: "--delay" is itself an
                // option although "--delay-ms" begins the same way. That is why begun is consulted
                // only while found is null.
                if (long_name == name) found = option;
                if (long_name.size() > name.size() && long_name.rfind(name, 0) == 0)
                    begun.emplace_back(option, "--" + long_name);
            }
        }
        // "--de" fits --delay-ms and --delay, so it is reported with both names. Which option was
        // meant is unknown, and so is whether a value follows; the next word is therefore not
        // skipped but examined like any other.
        if (found == nullptr && begun.size() > 1) {
            if (error.empty()) {
                error = word.substr(0, equals) + ": ambiguous, it begins";
                for (const auto& [option, long_name] : begun) error += " " + long_name;
            }
            continue;
        }
        if (found == nullptr && begun.size() == 1) {
            found = begun.front().first;
            // Only the name is replaced and an attached value is kept: "--dr=5" becomes
            // "--drop=5".
            word = begun.front().second + (has_value ? word.substr(equals) : "");
        }
        // A name that fits nothing is left as it is for CLI11 to report.
        if (found == nullptr) continue;
        const bool flag = found->get_items_expected_max() == 0;
        if (flag && has_value) {
            if (error.empty()) error = word.substr(0, word.find('=')) + ": takes no value";
            // The equals sign is searched for again because completion may have moved it: in
            // "--ec=yes" it was at index 4, in "--echo=yes" it is at 6, and the old index would
            // cut the name short.
            word = word.substr(0, word.find('='));
        }
        // Steps over the separate value, so in "--save --verb" the second word stays a file name
        // and is not completed to --verbose.
        if (!flag && !has_value) ++i;
    }
    return error;
}

}  // namespace

// Returns kHelp, kRun or a result whose error is set; on an error the action keeps its initial
// value. CLI11's parse errors are caught here and turned into messages. The checks after the parse
// need values from several options, and the first one that fails decides the message.
ParseResult ParseOptions(const std::vector<std::string>& args) {
    ParseResult result;
    Options& o = result.options;
    Words w;
    CLI::App app;
    Describe(app, o, w);
    std::vector<std::string> words = args;
    // The message is held back and not returned at once, because a --help anywhere in the words
    // that CLI11 reads should still win over it.
    const std::string word_error = CompleteLongNames(app, words);
    // CLI11 takes the words last first and without the program's name.
    std::vector<std::string> reversed(words.rbegin(), words.rend() - (words.empty() ? 0 : 1));
    // CallForHelp is itself a kind of ParseError, so its handler has to stand first or a request
    // for help would be reported as an error.
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        result.action = ParseResult::Action::kHelp;
        return result;
    } catch (const CLI::ParseError& e) {
        // --help wins over any error in the words read before the error.
        if (app.get_help_ptr()->count() > 0) {
            result.action = ParseResult::Action::kHelp;
            return result;
        }
        // The message from CompleteLongNames comes first because it names the candidates, while
        // CLI11 sees nothing but a word it does not know.
        result.error = word_error.empty() ? e.what() : word_error;
        return result;
    }
    // Returns a copy of result, so that each check below can leave with a single return statement.
    const auto fail = [&result](std::string message) {
        result.error = std::move(message);
        return result;
    };
    // Reached when CLI11 found nothing wrong: "--echo=yes" was cut to "--echo" and parses well, so
    // this is where its message gets out.
    if (!word_error.empty()) return fail(word_error);

    // The mode has to be mapped before the checks that follow, since nearly all of the early ones
    // depend on plain.
    o.mode = ValueOf(kModeNames, w.mode);
    if (!w.broken.empty()) o.broken = ValueOf(kBrokenRuleNames, w.broken);
    const bool plain = o.mode == Mode::kPlain;
    for (const char* name : kReliableOnly) {
        // count tells whether the option appeared, not whether it changed anything: --window 64 is
        // refused in plain mode although 64 is the default.
        if (plain && app.count(name) > 0) return fail(std::string(name) + " works only with --mode reliable");
    }
    for (const char* name : kPlainOnly) {
        if (!plain && app.count(name) > 0) return fail(std::string(name) + " works only with --mode plain");
    }
    // The validator on --length allowed the plain limit, since the mode may come later on the
    // command line. Here both are known.
    if (!plain && o.length_bytes > BoardEngine::kMaxPayloadBytes) {
        return fail("--length: invalid value '" + std::to_string(o.length_bytes) + "': reliable mode carries at most " +
                    std::to_string(BoardEngine::kMaxPayloadBytes) + " payload bytes per datagram");
    }
    if (!o.extensions && o.jumbo_length_bytes > 0) return fail("--jumbo-length needs the extensions");
    // The option speaks about what happens after a send, so there has to be one. Testing the
    // optional itself lets --send-random 0 count as a send.
    if (o.keep_connection && o.send_path.empty() && !o.send_random_bytes) {
        return fail("--keep-connection needs --send or --send-random");
    }
    // Copies the whole outgoing set: --drop 5 --faults-both gives 5 percent loss in each
    // direction. The exclusions in Describe ensure that no incoming setting from the command line
    // is lost.
    if (w.faults_both) o.in_faults = o.out_faults;
    // Both directions get this flag, with or without --faults-both. In plain mode it is false
    // here, because --fault-data-only has already been refused above.
    o.out_faults.data_only = w.fault_data_only;
    o.in_faults.data_only = w.fault_data_only;
    // Set only after the last check, so kRun means that the options passed all of them.
    result.action = ParseResult::Action::kRun;
    return result;
}

// Formats the help without parsing anything. The Options and Words objects are there only because
// Describe needs something to bind to.
std::string HelpText(std::string_view program) {
    Options o;
    Words w;
    CLI::App app;
    Describe(app, o, w);
    std::string text = app.help();
    // lwip-board takes the same options: its help, usage line and summary carry its own name.
    constexpr std::string_view kName = "board-sim";
    // The search goes on behind the text just inserted. A program name that itself contains
    // "board-sim" would otherwise be found again and again, and the loop would not end.
    for (std::size_t at = text.find(kName); at != std::string::npos; at = text.find(kName, at + program.size()))
        text.replace(at, kName.size(), program);
    return text;
}

}  // namespace boardsim
