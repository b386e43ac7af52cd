// check-board: puts a board through short scripted exchanges of the reliable
// protocol and judges, rule by rule, what it sent back.
//
// The parts:
//   board_check_scripts  the exchanges; each talks through a BoardLink, so it runs
//                        against a real socket or against an engine in virtual time
//   board_check_judges   one judge per rule; it reads only the record of an
//                        exchange (every datagram either way, with its time)
//   board_check.cpp      RunCheck: runs the exchanges, repeats one whose record
//                        shows lost datagrams, and stops early when the board does
//                        not answer at all or is not in the reliable mode
//   board_check_report   the report for a person and the JSON object for CI
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/steady_time.h"

namespace boardcheck {

using ::Millis;
using Bytes = std::vector<std::uint8_t>;

// What the path to the board reported instead of an answer: an ICMP error the
// kernel passed on, or a send this PC's kernel refused.
enum class PathError {
    kNone,
    kPortUnreachable,  // the board's host is there, and nothing listens on the port
    kHostUnreachable,  // no host answers at the address (no ARP answer, or a router said so)
    kNoRoute,          // this PC has no route to the address
    kBlocked,          // a firewall refused the datagram, on this PC or on the way
};

// The PC's end of the conversation with the board.
class BoardLink {
public:
    virtual ~BoardLink() = default;
    // Time since the check started.
    virtual Millis Now() = 0;
    // Sends one datagram to the board.
    virtual void Send(const Bytes& datagram) = 0;
    // Returns the board's next datagram; nullopt once Now() reaches `until`, or
    // at once when the path reported an error (TakePathError says which).
    virtual std::optional<Bytes> Receive(Millis until) = 0;
    // Returns the error the path reported since the last call, and forgets it.
    virtual PathError TakePathError() { return PathError::kNone; }
    // True when the board's address is one of this PC's own: every datagram
    // sent to it would come back to the check's own socket.
    virtual bool TargetIsThisMachine() { return false; }
};

struct Event {
    Millis at{0};
    bool from_board = false;
    Bytes bytes;
};

// Everything one exchange sent and received, in order.
using Record = std::vector<Event>;

// kInconclusive: the exchange was tried again and again, and lost datagrams
// left the rule undecided each time. It does not fail the check.
enum class Outcome { kPass, kFail, kNotApplicable, kInconclusive };

// Whether a verdict other than a pass may be the network's doing rather than the board's.
enum class Doubt {
    kNone,           // the record shows what the board did
    kAnswerMissing,  // it rests on an answer that did not come: lost, or never sent
    kLossSeen,       // the record shows lost, duplicated or reordered datagrams where it matters
};

struct Verdict {
    Outcome outcome = Outcome::kPass;
    Doubt doubt = Doubt::kNone;
    std::string detail;             // what happened (all but a pass)
    std::string expected;           // what the board should have sent (failures)
    std::optional<std::size_t> at;  // the record index the verdict is about
};

struct RuleResult {
    std::string id;
    std::string sentence;
    Verdict verdict;
    Record record;  // of the exchange the rule was judged on
    int tries = 1;  // how many times that exchange ran
};

struct Timing {
    Millis answer{1000};       // for an answer the board owes at once
    Millis board_timer{3000};  // for a board's own retransmission or probe
    Millis long_run{120000};   // for the run past sequence number 65,535
};

// Why the check stopped before it judged the rules.
enum class Stop {
    kNone,
    // No answer from the board: what the path said, or that it said nothing.
    kNothingListens,
    kNoHost,
    kNoRoute,
    kBlocked,
    kHostSilent,
    kOwnAddress,  // the target is this PC: nothing was sent, the check would talk to itself
    // The board answers, but not in the reliable mode.
    kEchoes,       // it sends back what it got, as a board in plain mode with echo does
    kNotReliable,  // its datagrams carry no header of the reliable mode
};

// True for the kinds of Stop that mean "no answer from the board".
bool IsNoAnswer(Stop stop);

struct StopFinding {
    Stop kind = Stop::kNone;
    Millis waited{0};           // how long the check waited for the board before it stopped
    int tries = 0;              // how often it tried
    std::string example;        // kEchoes, kNotReliable: the datagram that shows it
    int datagrams = 0;          // kNotReliable: how many the board sent
    int foreign = 0;            // kNotReliable: how many of them had no header of the reliable mode
    bool during_check = false;  // the board had answered before the path reported the error
};

struct CheckResult {
    StopFinding stop;
    std::vector<RuleResult> rules;  // in report order; every rule, also after a stop
};

// How long the whole check may take at most.
Millis CheckBound(const Timing& timing, bool long_run);
// How long it takes at most to give the "no answer" verdict for a board that never answers.
Millis NoAnswerBound(const Timing& timing);

// Runs every exchange against `link` and judges every rule, in report order.
CheckResult RunCheck(BoardLink& link, const Timing& timing, bool long_run);

// True when the board answered in the reliable mode and no rule failed
// (inconclusive and not applicable rows do not fail it).
bool Passed(const CheckResult& result);

// The report for a person, and the same as one line of JSON for CI (board_check_report.cpp).
// Text that is not UTF-8 (a target's bytes) comes out of the JSON with U+FFFD in its place.
std::string TextReport(const CheckResult& result, const std::string& target, int port, Millis elapsed);
std::string JsonReport(const CheckResult& result, const std::string& target, int port, Millis elapsed);

}  // namespace boardcheck
