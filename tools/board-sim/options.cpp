#include "options.h"

#include <arpa/inet.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <set>

#include "board_engine.h"
#include "plain_engine.h"

namespace boardsim {
namespace {

// "--name=value", built in place (no temporaries per part).
std::string WithValue(const std::string& option, const std::string& value) {
    std::string word;
    word.reserve(option.size() + 1 + value.size());
    word.append(option).append(1, '=').append(value);
    return word;
}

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
};

bool IsIpv4(const std::string& text) {
    in_addr addr{};
    return inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

// The option a long name stands for: an exact name, else the only one it begins.
const OptionName* FindLong(const std::string& name) {
    if (name.empty()) return nullptr;
    const OptionName* prefix_of = nullptr;
    int prefixes = 0;
    for (const OptionName& o : kLongOptions) {
        const std::string full = o.name;
        if (full == name) return &o;
        if (full.rfind(name, 0) == 0) {
            prefix_of = &o;
            ++prefixes;
        }
    }
    return prefixes == 1 ? prefix_of : nullptr;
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
    // CLI11 finds the options and their values; the checks and the error texts
    // stay here, in command-line order, the first error winning.
    CLI::App app{"board-sim"};
    app.set_help_flag();
    app.allow_extras();
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_flag("-h,--help");
    std::map<const CLI::Option*, const OptionName*> by_option;
    for (const OptionName& o : kLongOptions) {
        if (o.code == kHelp) continue;
        const std::string name = std::string("--") + o.name;
        // Values always arrive as "--name=value" (see below); an empty one is a value too.
        CLI::Option* option = o.takes_value ? app.add_option(name)->expected(0, 1)->allow_extra_args(false)
                                            : app.add_flag(name)->disable_flag_override();
        by_option[option] = &o;
    }

    // The word after an option that takes a value is its value, whatever it looks
    // like ("--port -5" is a bad port, not an unknown option): joined here as
    // "--port=-5" before CLI11 sees it. A flag given "=value" is refused, since
    // CLI11 would read the value as true or false. A unique beginning of a long
    // name stands for the option, as it always has ("--verb" is --verbose).
    std::vector<std::string> rest;
    bool help = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& word = args[i];
        if (word == "--") {
            rest.insert(rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
            break;
        }
        if (word == "-h" || word == "--help") help = true;
        const std::size_t equals = word.find('=');
        const OptionName* named = word.rfind("--", 0) == 0 ? FindLong(word.substr(2, equals - 2)) : nullptr;
        if (!named || named->code == kHelp) {
            rest.push_back(word);
            continue;
        }
        const std::string full = std::string("--") + named->name;
        const std::string value = equals == std::string::npos ? "" : word.substr(equals + 1);
        if (!named->takes_value) {
            if (equals != std::string::npos && result_.error.empty()) Fail("option '" + full + "' takes no value");
            rest.push_back(full);
        } else if (equals != std::string::npos) {
            rest.push_back(WithValue(full, value));
        } else if (i + 1 < args.size()) {
            rest.push_back(WithValue(full, args[++i]));
        } else if (result_.error.empty()) {
            Fail("option '" + full + "' needs a value");
        }
    }
    if (result_.error.empty()) {
        try {
            std::vector<std::string> reversed(rest.rbegin(), rest.rend());
            app.parse(reversed);
        } catch (const CLI::ParseError& e) {
            Fail(std::string("cannot read the command line: ") + e.what());
        }
    }
    if (help) {
        result_.action = ParseResult::Action::kHelp;
        result_.error.clear();
        return result_;
    }
    if (!result_.error.empty()) return result_;

    // The options in the order they were given, each occurrence with its own value.
    std::map<const CLI::Option*, std::size_t> used;
    for (const CLI::Option* option : app.parse_order()) {
        const auto found = by_option.find(option);
        if (found == by_option.end() || !result_.error.empty()) continue;
        const OptionName& o = *found->second;
        const std::size_t occurrence = used[option]++;
        std::string value;
        if (o.takes_value) {
            const auto& values = option->results();
            if (occurrence < values.size()) value = values[occurrence];
        }
        seen_.insert(o.code);
        Handle(o.code, value);
    }
    if (!result_.error.empty()) return result_;
    // After "--" every word is an argument, none an option.
    bool arguments_only = false;
    for (const std::string& word : app.remaining()) {
        if (word == "--" && !arguments_only) {
            arguments_only = true;
            continue;
        }
        if (!arguments_only && word.size() > 1 && word[0] == '-')
            Fail("unrecognized option '" + word + "'");
        else
            Fail("unexpected argument '" + word + "'");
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

std::string HelpText() {
    return R"(Usage: board-sim --pc ADDRESS [OPTION]...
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
                         every --probe-ms until the PC answers; from the second
                         try on each CONNECT is followed by an empty DATA
                         numbered 16384, which a PC that is already connected
                         answers with RESEND (it ignores a repeated CONNECT);
                         any ACK, RESEND or DATA from the PC counts as its answer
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
                         CONNECT and DISCONNECT are repeated at this interval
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
}

}  // namespace boardsim
