// check-board's report: the text for a person and the JSON object for CI, both
// made from the outcomes of the check, here and nowhere else.
#include "board_check.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <vector>

#include "board_check_record.h"

namespace boardcheck {
namespace {

using Json = nlohmann::ordered_json;

std::string Num(long long n) { return std::to_string(n); }

// The word for the JSON "result" of a rule. There is no default case, so a compiler that warns
// about switches can point out an Outcome added without a word; the "?" is left for values outside
// the enumerators.
const char* OutcomeWord(Outcome o) {
    switch (o) {
        case Outcome::kPass:
            return "pass";
        case Outcome::kFail:
            return "fail";
        case Outcome::kNotApplicable:
            return "n/a";
        case Outcome::kInconclusive:
            return "inconclusive";
    }
    return "?";
}

// The same outcomes for the text report's column, which is padded to four characters; INCONCLUSIVE
// is longer and pushes its sentence to the right.
const char* OutcomeColumn(Outcome o) {
    switch (o) {
        case Outcome::kPass:
            return "PASS";
        case Outcome::kFail:
            return "FAIL";
        case Outcome::kNotApplicable:
            return "N/A";
        case Outcome::kInconclusive:
            return "INCONCLUSIVE";
    }
    return "?";
}

// The JSON "reason" of a stop. kNone gives an empty string, but JsonReport asks only when there is
// a stop.
const char* StopWord(Stop s) {
    switch (s) {
        case Stop::kNothingListens:
            return "nothing-listens";
        case Stop::kNoHost:
            return "no-host";
        case Stop::kNoRoute:
            return "no-route";
        case Stop::kBlocked:
            return "blocked";
        case Stop::kHostSilent:
            return "host-silent";
        case Stop::kOwnAddress:
            return "own-address";
        case Stop::kEchoes:
            return "echoes";
        case Stop::kNotReliable:
            return "not-reliable";
        case Stop::kNone:
            break;
    }
    return "";
}

// What the check found when it stopped, in a sentence.
std::string StopDetail(const StopFinding& s, const std::string& target, int port) {
    // The sentence comes without a final period and in lower case, since the JSON takes it as it
    // is; TextReport adds the capital and the period.
    const std::string where = target + ":" + Num(port);
    // Used by the kinds where answers are missing. The two wrong-mode kinds below leave it out,
    // because there the board did send something.
    const std::string head = s.during_check ? "the board at " + where + " stopped answering during the check: "
                                            : "no answer from " + where + ": ";
    switch (s.kind) {
        case Stop::kNothingListens:
            return head + "nothing listens on UDP port " + Num(port) +
                   " there (its host answered with ICMP port unreachable)";
        case Stop::kNoHost:
            return head + "no host answers at " + target +
                   " (the network reported it unreachable: no ARP answer on the local network, or a router said so)";
        case Stop::kNoRoute:
            return head + "this PC has no route to " + target;
        case Stop::kBlocked:
            return head +
                   "a firewall refused the datagrams (on this PC, or a router answered \"administratively "
                   "prohibited\")";
        case Stop::kHostSilent:
            return head + "nothing came back in " + Num(s.tries) + " tries within " + Num(s.waited.count()) +
                   " ms, not even an answer to the CONNECT, and nothing reported the port closed: the host is silent";
        case Stop::kOwnAddress:
            return head + target +
                   " is this PC's own address: every datagram sent there comes back to the check's own socket, "
                   "so nothing was sent";
        case Stop::kEchoes:
            return "the board echoes: is it in plain mode? It sent back " + s.example +
                   " unchanged, as a board in plain mode with echo does";
        case Stop::kNotReliable:
            return "the board's datagrams are not the reliable mode's: is it in plain mode? " + Num(s.foreign) +
                   " of its " + Num(s.datagrams) +
                   " datagrams have no header of the reliable mode (the first: " + s.example + ")";
        case Stop::kNone:
            break;
    }
    return "";
}

// What the user should look at, one item each.
std::vector<std::string> StopChecks(Stop kind, const std::string& target, int port) {
    // The items that several kinds share are built first, so that their wording is the same in
    // each list; the switch then picks the ones that fit the finding and sets their order.
    const std::string p = Num(port);
    const std::string address = "the address: is " + target + " the board? (--target, or the target in config.cfg)";
    const std::string port_item = "the port: the board must listen on UDP port " + p + " and send to this PC's port " +
                                  p + " (--port, or the port in config.cfg)";
    const std::string mode =
        "the mode: check-board speaks the reliable mode; a board in plain mode stays silent or echoes";
    const std::string firewall =
        "a firewall: on this PC, on the board and on the way, UDP port " + p + " must pass both ways";
    switch (kind) {
        case Stop::kNothingListens:
            // A firewall is listed here too, because one that rejects can produce the same ICMP
            // answer as a port nobody has bound.
            return {port_item, "the board's program: is it running, and has it bound UDP port " + p + "?", address,
                    firewall + " (one that rejects looks the same as a closed port)"};
        case Stop::kNoHost:
            return {address, "the board's power and cable, and that this PC is on the board's network"};
        case Stop::kNoRoute:
            return {address, "this PC's network settings: it needs a route to " + target};
        case Stop::kBlocked:
            return {firewall};
        // Silence rules out the least, so this list is the longest: address, port, mode, firewall
        // and a board that never answers CONNECT all look alike from here.
        case Stop::kHostSilent:
            return {address, port_item, mode, firewall,
                    std::string("the CONNECT: the board must answer the PC's CONNECT with a CONNECT before anything "
                                "else (rule connect-answer); a board that takes datagrams but never answers it "
                                "looks silent")};
        case Stop::kOwnAddress:
            return {std::string("the address: give the board's address, not one of this PC's (--target, or the target "
                                "in config.cfg)"),
                    "a board emulator on this machine: run it in a network namespace of its own or on another "
                    "host (the check binds UDP port " +
                        p + " on every local address)"};
        case Stop::kEchoes:
        case Stop::kNotReliable:
            return {
                "the board's mode: switch it to the reliable mode (4-byte header; CONNECT, ACK, DATA, DISCONNECT, "
                "RESEND); check-board checks that mode only"};
        case Stop::kNone:
            break;
    }
    return {};
}

// The datagrams around the verdict's datagram, one line each, times relative to the exchange's start.
std::vector<std::string> Around(const RuleResult& result) {
    const Record& r = result.record;
    std::vector<std::string> lines;
    // Needed before the lines below: on an empty record r.size() - 1 would wrap around and
    // r.front() would be undefined.
    if (r.empty()) return lines;
    constexpr std::size_t kBefore = 4;
    constexpr std::size_t kAfter = 3;
    // A verdict that names no datagram gets the end of the record, where a wait that ran out would
    // show.
    const std::size_t focus = result.verdict.at.value_or(r.size() - 1);
    // The test keeps the unsigned subtraction from wrapping. In a long record, focus 10 shows 6 to
    // 13, eight lines; focus 2 starts at 0 and shows 0 to 5.
    const std::size_t from = focus > kBefore ? focus - kBefore : 0;
    const std::size_t to = std::min(r.size(), focus + kAfter + 1);
    for (std::size_t i = from; i < to; ++i) {
        char head[64];
        // Both directions are 11 characters long and the time is padded to six digits, so the
        // descriptions line up; ">" marks the focus.
        std::snprintf(head, sizeof head, "%s %6lld ms  %-11s", i == focus ? ">" : " ",
                      static_cast<long long>((r[i].at - r.front().at).count()),
                      r[i].from_board ? "board -> PC" : "PC -> board");
        lines.push_back(std::string(head) + "  " + DescribeDatagram(r[i].bytes));
    }
    return lines;
}

// Shared by the two reports, so that both show datagrams for the same outcomes. A pass or an N/A
// has no datagram to look at.
bool ShowsDatagrams(Outcome o) { return o == Outcome::kFail || o == Outcome::kInconclusive; }

struct Counts {
    int passed = 0, failed = 0, not_applicable = 0, inconclusive = 0;
};

// Puts each rule into the counter of its outcome, for the closing line of the text and the totals
// of the JSON.
Counts Count(const CheckResult& result) {
    Counts c;
    for (const auto& r : result.rules) {
        switch (r.verdict.outcome) {
            case Outcome::kPass:
                ++c.passed;
                break;
            case Outcome::kFail:
                ++c.failed;
                break;
            case Outcome::kNotApplicable:
                ++c.not_applicable;
                break;
            case Outcome::kInconclusive:
                ++c.inconclusive;
                break;
        }
    }
    return c;
}

}  // namespace

// Builds the text from top to bottom: heading, the stop with what to check, the rows, and one
// closing line. A stop replaces the tally with its own FAILED line.
std::string TextReport(const CheckResult& result, const std::string& target, int port, Millis elapsed) {
    std::string out = "Board check of " + target + ", UDP port " + Num(port) + " (reliable mode), " +
                      Num(elapsed.count()) + " ms\n\n";
    const StopFinding& stop = result.stop;
    if (stop.kind != Stop::kNone) {
        std::string detail = StopDetail(stop, target, port);
        // The detail cannot be empty here, since each kind but kNone yields a sentence. The cast
        // to unsigned char is required: toupper is undefined for a negative char other than EOF.
        detail[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(detail[0])));
        out += detail + ".\nCheck:\n";
        for (const std::string& item : StopChecks(stop.kind, target, port)) out += "  - " + item + "\n";
        out += "\n";
    }
    // Rows only where a rule was judged: a board that never answered has none to show.
    const bool rows = stop.kind == Stop::kNone || (IsNoAnswer(stop.kind) && stop.during_check);
    if (!rows) {
        out += std::string("No rule was checked: each needs ") +
               (IsNoAnswer(stop.kind) ? "an answer from the board" : "a board in the reliable mode") + ".\n\n";
    }
    int n = 0;
    for (const RuleResult& r : result.rules) {
        ++n;
        if (!rows) continue;
        char head[32];
        // The number is the rule's place in result.rules, counted from 1. The longest word,
        // INCONCLUSIVE, makes 18 characters with a two-digit number, well within the buffer.
        std::snprintf(head, sizeof head, "%2d  %-4s  ", n, OutcomeColumn(r.verdict.outcome));
        out += head + r.sentence + "\n";
        // A pass ends with its row; the lines below explain the other outcomes.
        if (r.verdict.outcome == Outcome::kPass) continue;
        out += "            " + r.verdict.detail + "\n";
        // Only a failure says what was expected: an N/A or inconclusive rule did not show the
        // board doing wrong.
        if (r.verdict.outcome == Outcome::kFail && !r.verdict.expected.empty())
            out += "            Expected: " + r.verdict.expected + "\n";
        if (ShowsDatagrams(r.verdict.outcome))
            for (const std::string& line : Around(r)) out += "          " + line + "\n";
    }
    if (stop.kind != Stop::kNone) {
        if (rows) out += "\n";
        out += IsNoAnswer(stop.kind) ? "FAILED: no answer from " + target + ":" + Num(port) + ".\n"
                                     : std::string("FAILED: the board is not in the reliable mode.\n");
        return out;
    }
    const Counts c = Count(result);
    // Only failed rules turn this into FAILED. With 9 passed, none failed and 2 inconclusive it
    // says PASSED, and the inconclusive count follows with the advice to run again.
    out += "\n" + std::string(c.failed == 0 ? "PASSED" : "FAILED") + ": " + Num(c.passed) + " passed, " +
           Num(c.failed) + " failed, " + Num(c.not_applicable) + " not applicable";
    if (c.inconclusive > 0)
        out += ", " + Num(c.inconclusive) + " inconclusive (datagrams lost: run the check again, or on a better link)";
    return out + ".\n";
}

// Builds the object in the order its keys are to appear, which ordered_json keeps. The totals and
// the "rules" array are written after a stop too, where the text may leave them out.
std::string JsonReport(const CheckResult& result, const std::string& target, int port, Millis elapsed) {
    const Counts c = Count(result);
    Json j;
    j["command"] = "check-board";
    j["result"] = Passed(result) ? "ok" : "failed";
    j["target"] = target;
    j["port"] = port;
    j["passed"] = c.passed;
    j["failed"] = c.failed;
    j["not_applicable"] = c.not_applicable;
    j["inconclusive"] = c.inconclusive;
    j["elapsed_ms"] = elapsed.count();
    const StopFinding& stop = result.stop;
    if (stop.kind != Stop::kNone) {
        Json finding;
        finding["reason"] = StopWord(stop.kind);
        finding["detail"] = StopDetail(stop, target, port);
        finding["check"] = StopChecks(stop.kind, target, port);
        // The key itself tells CI which kind of stop it was, so a script can test for its presence
        // without knowing the reasons; with no stop neither key exists.
        j[IsNoAnswer(stop.kind) ? "no_answer" : "wrong_mode"] = std::move(finding);
    }
    Json rules = Json::array();
    for (const RuleResult& r : result.rules) {
        Json row;
        row["id"] = r.id;
        row["rule"] = r.sentence;
        row["result"] = OutcomeWord(r.verdict.outcome);
        // Keys that would say nothing are left out, so a reader must not count on them: a pass has
        // no "detail", only a failure has "expected", and "tries" appears from the second try on.
        if (r.verdict.outcome != Outcome::kPass) row["detail"] = r.verdict.detail;
        if (r.verdict.outcome == Outcome::kFail) row["expected"] = r.verdict.expected;
        if (ShowsDatagrams(r.verdict.outcome)) row["datagrams"] = Around(r);
        if (r.tries > 1) row["tries"] = r.tries;
        rules.push_back(std::move(row));
    }
    j["rules"] = std::move(rules);
    // An indent of -1 keeps everything on one line, and false leaves non-ASCII text unescaped. The
    // replace handler matters because the default one throws on bytes that are not UTF-8, and the
    // target may hold some.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace boardcheck
