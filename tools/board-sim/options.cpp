#include "options.h"

#include <arpa/inet.h>
#include <getopt.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include "board_engine.h"
#include "plain_engine.h"

namespace boardsim {
namespace {

enum OptionCode : int {
    kPort = 256,
    kPc,
    kBind,
    kMode,
    kSave,
    kEcho,
    kSend,
    kSendRandom,
    kSeed,
    kLength,
    kPause,
    kExpectBytes,
    kExpectDatagrams,
    kConnect,
    kDisconnectAfterBytes,
    kKeepConnection,
    kWindow,
    kBlock,
    kProbeMs,
    kLingerMs,
    kDisconnectTries,
    kTimeout,
    kDrop,
    kDup,
    kReorder,
    kDelay,
    kDelayMs,
    kInDrop,
    kInDup,
    kInReorder,
    kInDelay,
    kInDelayMs,
    kFaultsBoth,
    kFaultDataOnly,
    kVerbose,
    kJson,
    kBreak,
    kHelp,
};

struct OptionName {
    const char* name;
    bool takes_value;
    int code;
};

const OptionName kLongOptions[] = {
    {"port", true, kPort},
    {"pc", true, kPc},
    {"bind", true, kBind},
    {"mode", true, kMode},
    {"save", true, kSave},
    {"echo", false, kEcho},
    {"send", true, kSend},
    {"send-random", true, kSendRandom},
    {"seed", true, kSeed},
    {"length", true, kLength},
    {"pause", true, kPause},
    {"expect-bytes", true, kExpectBytes},
    {"expect-datagrams", true, kExpectDatagrams},
    {"connect", false, kConnect},
    {"disconnect-after-bytes", true, kDisconnectAfterBytes},
    {"keep-connection", false, kKeepConnection},
    {"window", true, kWindow},
    {"block", true, kBlock},
    {"probe-ms", true, kProbeMs},
    {"linger-ms", true, kLingerMs},
    {"disconnect-tries", true, kDisconnectTries},
    {"timeout", true, kTimeout},
    {"drop", true, kDrop},
    {"dup", true, kDup},
    {"reorder", true, kReorder},
    {"delay", true, kDelay},
    {"delay-ms", true, kDelayMs},
    {"in-drop", true, kInDrop},
    {"in-dup", true, kInDup},
    {"in-reorder", true, kInReorder},
    {"in-delay", true, kInDelay},
    {"in-delay-ms", true, kInDelayMs},
    {"faults-both", false, kFaultsBoth},
    {"fault-data-only", false, kFaultDataOnly},
    {"verbose", false, kVerbose},
    {"json", false, kJson},
    {"break", true, kBreak},
    {"help", false, kHelp},
};

const std::set<int> kPlainOnly = {kEcho, kExpectDatagrams};
const std::set<int> kReliableOnly = {kConnect,  kDisconnectAfterBytes, kKeepConnection, kWindow, kBlock,
                                     kLingerMs, kDisconnectTries,      kFaultDataOnly,  kBreak};
const std::set<int> kIncomingFaults = {kInDrop, kInDup, kInReorder, kInDelay, kInDelayMs};

std::string NameOf(int code) {
    for (const OptionName& o : kLongOptions) {
        if (o.code == code) return std::string("--") + o.name;
    }
    return "?";
}

// Whole-string unsigned number within [min, max]; no sign, no spaces, no suffix.
std::optional<std::uint64_t> ParseUnsigned(const std::string& text, std::uint64_t min, std::uint64_t max) {
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end || value < min || value > max) return std::nullopt;
    return value;
}

std::optional<double> ParseReal(const std::string& text, double min, double max) {
    double value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end || !std::isfinite(value) || value < min || value > max) {
        return std::nullopt;
    }
    return value;
}

struct BrokenRuleName {
    const char* name;
    BrokenRule rule;
};

const BrokenRuleName kBrokenRuleNames[] = {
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

bool IsIpv4(const std::string& text) {
    in_addr addr{};
    return inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

// True when `prefix` begins more than one long name and is none of them.
bool Ambiguous(const std::string& prefix) {
    int begun = 0;
    for (const OptionName& o : kLongOptions) {
        const std::string name = o.name;
        if (name == prefix) return false;
        if (name.rfind(prefix, 0) == 0) ++begun;
    }
    return begun > 1;
}

class Parser {
public:
    ParseResult Run(const std::vector<std::string>& args);

private:
    bool Handle(int code, const std::string& value);
    bool Fail(std::string message) {
        result_.error = std::move(message);
        return false;
    }
    bool Unsigned(int code, const std::string& value, std::uint64_t min, std::uint64_t max, std::uint64_t& out);
    bool Percent(int code, const std::string& value, double& out);
    bool Validate();

    ParseResult result_;
    std::set<int> seen_;
    bool faults_both_ = false;
};

bool Parser::Unsigned(int code, const std::string& value, std::uint64_t min, std::uint64_t max, std::uint64_t& out) {
    const auto parsed = ParseUnsigned(value, min, max);
    if (!parsed) {
        return Fail("invalid value '" + value + "' for " + NameOf(code) + ": expected a whole number from " +
                    std::to_string(min) + " to " + std::to_string(max));
    }
    out = *parsed;
    return true;
}

bool Parser::Percent(int code, const std::string& value, double& out) {
    const auto parsed = ParseReal(value, 0.0, 100.0);
    if (!parsed)
        return Fail("invalid value '" + value + "' for " + NameOf(code) + ": expected a percentage from 0 to 100");
    out = *parsed;
    return true;
}

bool Parser::Handle(int code, const std::string& value) {
    Options& o = result_.options;
    std::uint64_t n = 0;
    auto millis = [&](std::uint64_t max, Millis& out) {
        if (!Unsigned(code, value, 0, max, n)) return false;
        out = Millis(n);
        return true;
    };
    switch (code) {
        case kPort:
            if (!Unsigned(code, value, 1, 65535, n)) return false;
            o.port = static_cast<std::uint16_t>(n);
            return true;
        case kPc:
            if (!IsIpv4(value))
                return Fail("invalid address '" + value + "' for --pc: expected an IPv4 address such as 127.0.0.1");
            o.pc_address = value;
            return true;
        case kBind:
            if (!IsIpv4(value)) return Fail("invalid address '" + value + "' for --bind: expected an IPv4 address");
            o.bind_address = value;
            return true;
        case kMode:
            if (value == "plain")
                o.mode = Mode::kPlain;
            else if (value == "reliable")
                o.mode = Mode::kReliable;
            else
                return Fail("invalid value '" + value + "' for --mode: expected plain or reliable");
            return true;
        case kSave:
            if (value.empty()) return Fail("--save needs a file name");
            o.save_path = value;
            return true;
        case kEcho:
            o.echo = true;
            return true;
        case kSend:
            if (value.empty()) return Fail("--send needs a file name");
            o.send_path = value;
            return true;
        case kSendRandom:
            if (!Unsigned(code, value, 0, std::uint64_t{1} << 40, n)) return false;
            o.send_random_bytes = n;
            return true;
        case kSeed:
            if (!Unsigned(code, value, 0, UINT64_MAX, n)) return false;
            o.seed = n;
            return true;
        case kLength:
            // The upper bound depends on the mode, checked once all options are in.
            if (!Unsigned(code, value, 1, PlainEngine::kMaxDatagramBytes, n)) return false;
            o.length_bytes = n;
            return true;
        case kPause:
            return millis(600000, o.pause_ms);
        case kExpectBytes:
            if (!Unsigned(code, value, 1, UINT64_MAX, n)) return false;
            o.expect_bytes = n;
            return true;
        case kExpectDatagrams:
            if (!Unsigned(code, value, 1, UINT64_MAX, n)) return false;
            o.expect_datagrams = n;
            return true;
        case kConnect:
            o.connect = true;
            return true;
        case kDisconnectAfterBytes:
            if (!Unsigned(code, value, 1, UINT64_MAX, n)) return false;
            o.disconnect_after_bytes = n;
            return true;
        case kKeepConnection:
            o.keep_connection = true;
            return true;
        case kWindow:
            // Far below half the number space, so "ahead" and "behind" stay unambiguous.
            if (!Unsigned(code, value, 1, 16384, n)) return false;
            o.window_packets = n;
            return true;
        case kBlock:
            if (!Unsigned(code, value, 1, 65535, n)) return false;
            o.block_packets = n;
            return true;
        case kProbeMs:
            if (!Unsigned(code, value, 1, 600000, n)) return false;
            o.probe_ms = Millis(n);
            return true;
        case kLingerMs:
            return millis(600000, o.linger_ms);
        case kDisconnectTries:
            if (!Unsigned(code, value, 1, 1000, n)) return false;
            o.disconnect_tries = static_cast<int>(n);
            return true;
        case kTimeout: {
            const auto seconds = ParseReal(value, 0.0, 1e7);
            if (!seconds) return Fail("invalid value '" + value + "' for --timeout: expected seconds, 0 or more");
            o.timeout_seconds = *seconds;
            return true;
        }
        case kDrop:
            return Percent(code, value, o.out_faults.drop_percent);
        case kDup:
            return Percent(code, value, o.out_faults.dup_percent);
        case kReorder:
            return Percent(code, value, o.out_faults.reorder_percent);
        case kDelay:
            return Percent(code, value, o.out_faults.delay_percent);
        case kDelayMs:
            return millis(60000, o.out_faults.delay_ms);
        case kInDrop:
            return Percent(code, value, o.in_faults.drop_percent);
        case kInDup:
            return Percent(code, value, o.in_faults.dup_percent);
        case kInReorder:
            return Percent(code, value, o.in_faults.reorder_percent);
        case kInDelay:
            return Percent(code, value, o.in_faults.delay_percent);
        case kInDelayMs:
            return millis(60000, o.in_faults.delay_ms);
        case kFaultsBoth:
            faults_both_ = true;
            return true;
        case kFaultDataOnly:
            o.out_faults.data_only = true;
            o.in_faults.data_only = true;
            return true;
        case kVerbose:
            o.verbose = true;
            return true;
        case kJson:
            o.json = true;
            return true;
        case kBreak: {
            for (const BrokenRuleName& b : kBrokenRuleNames) {
                if (value == b.name) {
                    o.broken = b.rule;
                    return true;
                }
            }
            std::string names;
            for (const BrokenRuleName& b : kBrokenRuleNames) names += std::string(names.empty() ? "" : ", ") + b.name;
            return Fail("invalid value '" + value + "' for --break: expected one of " + names);
        }
        default:
            return Fail("internal error: unhandled option");
    }
}

bool Parser::Validate() {
    Options& o = result_.options;
    if (o.pc_address.empty()) return Fail("missing required option --pc ADDRESS (the PC's IPv4 address)");
    const bool plain = o.mode == Mode::kPlain;
    for (int code : seen_) {
        if (plain && kReliableOnly.count(code)) return Fail(NameOf(code) + " works only with --mode reliable");
        if (!plain && kPlainOnly.count(code)) return Fail(NameOf(code) + " works only with --mode plain");
        if (faults_both_ && kIncomingFaults.count(code)) {
            return Fail(NameOf(code) + " cannot be combined with --faults-both");
        }
    }
    if (!plain && o.length_bytes > BoardEngine::kMaxPayloadBytes) {
        return Fail("invalid value '" + std::to_string(o.length_bytes) +
                    "' for --length: reliable mode carries at most " + std::to_string(BoardEngine::kMaxPayloadBytes) +
                    " payload bytes per datagram");
    }
    if (!o.send_path.empty() && o.send_random_bytes) return Fail("--send and --send-random cannot be combined");
    if (o.keep_connection && o.send_path.empty() && !o.send_random_bytes) {
        return Fail("--keep-connection needs --send or --send-random");
    }
    if (faults_both_) {
        const bool data_only = o.in_faults.data_only;
        o.in_faults = o.out_faults;
        o.in_faults.data_only = data_only;
    }
    return true;
}

ParseResult Parser::Run(const std::vector<std::string>& args) {
    // getopt_long finds the options and their values, as GNU tools read them:
    // the word after an option that takes a value is its value whatever it
    // looks like ("--port -5" is a bad port), a unique beginning of a long name
    // stands for the option ("--verb"), an exact name wins over a longer one it
    // begins ("--delay"), "--" ends the options. The checks and the error texts
    // stay here, in command-line order, the first error winning; --help wins
    // over any error.
    std::vector<option> table;
    table.reserve(std::size(kLongOptions) + 1);
    for (const OptionName& o : kLongOptions)
        table.push_back(option{o.name, o.takes_value ? required_argument : no_argument, nullptr, o.code});
    table.push_back(option{nullptr, 0, nullptr, 0});
    std::vector<std::string> words(args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());

    bool help = false;
    opterr = 0;  // the messages are ours
    optind = 0;  // a fresh scan, also after an earlier parse in this process
    for (;;) {
        const int code = getopt_long(argc, argv.data(), ":h", table.data(), nullptr);
        if (code == -1) break;
        const std::string word = optind > 0 && optind <= argc ? argv[optind - 1] : "";
        if (code == 'h' || code == kHelp) {
            help = true;
        } else if (code == ':') {
            if (result_.error.empty()) Fail("option '" + NameOf(optopt) + "' needs a value");
        } else if (code == '?') {
            if (!result_.error.empty()) continue;
            if (optopt != 0 && optopt != '?')
                Fail(optopt < 256 ? "unrecognized option '" + word + "'"
                                  : "option '" + NameOf(optopt) + "' takes no value");
            else if (word.rfind("--", 0) == 0 && Ambiguous(word.substr(2, word.find('=') - 2)))
                Fail("option '" + word + "' is ambiguous");
            else
                Fail("unrecognized option '" + word + "'");
        } else if (result_.error.empty()) {
            seen_.insert(code);
            Handle(code, optarg != nullptr ? optarg : "");
        }
    }
    if (help) {
        result_.action = ParseResult::Action::kHelp;
        result_.error.clear();
        return result_;
    }
    if (!result_.error.empty()) return result_;
    // What getopt_long left over (moved to the end, in order) are arguments, which board-sim takes none of.
    if (optind < argc) {
        Fail("unexpected argument '" + std::string(argv[optind]) + "'");
        return result_;
    }
    if (Validate()) result_.action = ParseResult::Action::kRun;
    return result_;
}

}  // namespace

ParseResult ParseOptions(const std::vector<std::string>& args) {
    Parser parser;
    return parser.Run(args);
}

std::string HelpText(std::string_view program) {
    std::string text = R"(Usage: board-sim --pc ADDRESS [OPTION]...
Stands in for the FPGA board on UDP: answers the PC's datagrams the way the
board does, sends data of its own and can damage traffic on purpose.
It sends only to the address given with --pc.

Network:
  --pc ADDRESS           the PC's IPv4 address; all datagrams go to ADDRESS:PORT
                         and only datagrams from ADDRESS are taken (required)
  --port N               UDP port on both sides (default 32222)
  --bind ADDRESS         local IPv4 address to bind (default 0.0.0.0)
  --mode plain|reliable  plain: raw datagrams; reliable: 4-byte header with
                         CONNECT/ACK/DATA/DISCONNECT/RESEND (default reliable)

What to send and receive (both modes):
  --send FILE            send the contents of FILE
  --send-random N        send N pseudo-random bytes: the little-endian 64-bit
                         outputs of std::mt19937_64 seeded with --seed
  --seed S               seed for --send-random and for the fault injection
                         (default: random, printed in the summary)
  --length L             payload bytes per datagram (default 850; at most
                         1499 in plain mode, 1495 in reliable mode)
  --pause MS             milliseconds to wait after each new datagram sent
                         (default 0)
  --save FILE            write the received payload to FILE (plain: every
                         datagram; reliable: DATA accepted in order)
  --expect-bytes N       the job includes receiving N payload bytes

Plain mode only:
  --echo                 send every received datagram back
  --expect-datagrams N   the job includes receiving N datagrams

Reliable mode only:
  --connect              open the connection from the board: send CONNECT
                         every --probe-ms, but at most once a second, until the
                         PC answers (a repeat that overtook the answer would
                         restart the PC's numbering after data flowed); from the second
                         try on each CONNECT is followed by an empty DATA
                         numbered 16384, which a PC that is already connected
                         answers with RESEND (it ignores a repeated CONNECT);
                         a RESEND or DATA numbered 0 from the PC after the
                         first CONNECT counts as its answer too
  --disconnect-after-bytes N
                         send DISCONNECT once N payload bytes arrived in order
                         (before any DISCONNECT of its own, the board sends
                         RESEND of its next expected number if the PC sent it
                         DATA: that tells the PC everything up to there arrived)
  --keep-connection      do not send DISCONNECT after the send is acknowledged
                         (by default the board disconnects when its send is done)
  --window W             DATA packets the board may have unacknowledged
                         (default 64, at most 16384)
  --block B              flag every B-th DATA packet for acknowledgement
                         (default 8); the last packet and the one that fills
                         the window are always flagged
  --probe-ms MS          recovery interval in milliseconds (default 200):
                         a hole in the PC's data still open, or an expected
                         transfer quiet for this long, makes the board repeat
                         RESEND of its next expected number (without an
                         expected byte count: at most 3 times after the last
                         DATA); a flagged DATA not acknowledged for this long
                         makes it resend from its oldest unacknowledged packet
                         plus one packet the PC is bound to answer;
                         DISCONNECT is repeated at this interval, CONNECT at
                         this interval or once a second, whichever is longer
  --linger-ms MS         after a job that does not end with the board's own
                         DISCONNECT, keep serving this long before exiting, so
                         a lost last ACK can still be made up (default 500)
  --disconnect-tries N   DISCONNECTs sent before giving up waiting for the
                         PC's answer (default 5); a PC that already answered
                         stays silent, so giving up still counts as done and
                         the summary says disconnect=unconfirmed

Breaking the protocol on purpose (reliable mode only), to show that a
conformance check catches a faulty board; each breaks one rule:
  --break RULE           ack-every-packet: ACK every in-order DATA, flagged or not
                         never-resend: never send RESEND
                         resend-wrong-number: answer a hole with RESEND of the
                           packet that arrived instead of the missing one
                         ack-duplicate: answer a duplicate DATA with an ACK of
                           its old number
                         no-disconnect-answer: leave the PC's DISCONNECT
                           unanswered (the board still disconnects)
                         data-from-one: number its own DATA from 1
                         silent: never send anything at all
                         resend-only-on-timer: take the PC's RESEND n only
                           as "all before n arrived" and go back to n when
                           its own timer fires, not at once
                         no-receive-timer: never repeat a RESEND by itself
                           while a hole in the PC's data stays open (as
                           firmware that never calls bk_tick)
                         no-last-flag: no ACK request (flag 1) on the last
                           DATA before it waits (the one that fills the
                           window or ends the send), also when sent again

Fault injection (percentages are floats from 0 to 100; decisions come from
--seed, so a run with the same seed and traffic repeats them):
  --drop P               drop P% of outgoing datagrams (default 0)
  --dup P                send P% of outgoing datagrams twice (default 0)
  --reorder P            hold P% of outgoing datagrams back until the next one
                         has passed, or at most 20 ms (default 0)
  --delay-ms D           delay outgoing datagrams by D milliseconds (default 0)
  --delay P              share of outgoing datagrams that get --delay-ms
                         (default 100)
  --in-drop P, --in-dup P, --in-reorder P, --in-delay-ms D, --in-delay P
                         the same for incoming datagrams, applied before the
                         board sees them (loss on the PC-to-board path)
  --faults-both          apply the outgoing settings to incoming datagrams too
  --fault-data-only      reliable mode: damage only DATA datagrams and leave
                         CONNECT, ACK, RESEND and DISCONNECT alone

Ending:
  --timeout S            give up after S seconds (float; default 0 = never)
  The run ends by itself when its job is complete: the send is out (plain) or
  acknowledged and, unless --keep-connection, disconnected (reliable); the
  expected bytes/datagrams arrived; the disconnect after N bytes is done.
  Without --send, --send-random, --expect-* or --disconnect-after-bytes the
  board just serves until the timeout or a signal, then exits with status 0
  unless something went wrong (--connect never answered).
  SIGINT and SIGTERM end the run with the summary.

Output:
  --verbose              log every event to stderr
  --json                 after the summary line, print the summary once more
                         as one JSON object on a line of its own (the same
                         fields, and acks_sent, acks_received,
                         duplicates_dropped, pc, bind, port, send, save;
                         tx_sha256, send and save are null when not given)
  -h, --help             show this help and exit

At the end one summary line goes to stdout:
  board-sim: result=ok|timeout|interrupted|failed|error mode=... rx_datagrams=N
  rx_bytes=N tx_datagrams=N tx_bytes=N retransmitted=N resend_asked=N
  resend_served=N gobacks=N dropped=N duplicated=N reordered=N delayed=N
  disconnect=none|confirmed|unconfirmed seed=S sha256=HEX tx_sha256=HEX|-
  repeat_serves=N
rx_* count what reached the board after the incoming faults, tx_* what the
board sent before the outgoing faults; rx_bytes are payload bytes accepted in
order, tx_bytes payload bytes sent for the first time (plain: all datagram
bytes, echoes included). sha256 is over the payload received in order,
tx_sha256 over the data of the send job. The fault counters add up both
directions.

Exit status: 0 job complete (or serving ended without trouble), 1 job not
complete (timeout, signal, socket error), 2 bad command line or unreadable file.
)";
    // lwip-board takes the same options: its help, usage line and summary carry its own name.
    constexpr std::string_view kName = "board-sim";
    for (std::size_t at = text.find(kName); at != std::string::npos; at = text.find(kName, at + program.size()))
        text.replace(at, kName.size(), program);
    return text;
}

}  // namespace boardsim
