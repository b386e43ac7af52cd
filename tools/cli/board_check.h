// check-board: puts a board through short scripted exchanges of the reliable
// protocol and judges, rule by rule, what it sent back.
//
// The exchanges talk through BoardLink, so they run against a real socket or
// against an engine in virtual time. The judges only read the record of an
// exchange (every datagram either way, with its time), so they can be tested
// with recorded sequences.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace boardcheck {

using Millis = std::chrono::milliseconds;
using Bytes = std::vector<std::uint8_t>;

// The PC's end of the conversation with the board.
class BoardLink {
public:
    virtual ~BoardLink() = default;
    // Time since the check started.
    virtual Millis Now() = 0;
    // Sends one datagram to the board.
    virtual void Send(const Bytes& datagram) = 0;
    // Returns the board's next datagram, or nullopt once Now() reaches `until`.
    virtual std::optional<Bytes> Receive(Millis until) = 0;
};

struct Event {
    Millis at{0};
    bool from_board = false;
    Bytes bytes;
};

// Everything one exchange sent and received, in order.
using Record = std::vector<Event>;

// One line for a datagram, as the Wireshark dissector writes its Info column:
// "DATA seq=2 flag=ACK? len=4".
std::string DescribeDatagram(std::span<const std::uint8_t> datagram);

enum class Outcome { kPass, kFail, kNotApplicable };

struct Verdict {
    Outcome outcome = Outcome::kPass;
    std::string detail;             // what happened (failures and "not applicable")
    std::string expected;           // what the board should have sent (failures)
    std::optional<std::size_t> at;  // the record index the failure is about
};

struct RuleResult {
    std::string id;
    std::string sentence;
    Verdict verdict;
    Record record;  // of the exchange the rule was judged on
};

struct Timing {
    Millis answer{1000};       // for an answer the board owes at once
    Millis board_timer{3000};  // for a board's own retransmission or probe
    Millis long_run{120000};   // for the run past sequence number 65,535
};

// The judges, one per rule; each reads the record of its exchange.
Verdict JudgeConnectAnswered(const Record& r);
Verdict JudgeAcksFlaggedOnly(const Record& r);
Verdict JudgeResendOnGap(const Record& r);
Verdict JudgeNoAckPastGap(const Record& r);
Verdict JudgeRecoversAfterGoBack(const Record& r);
Verdict JudgeIgnoresDuplicate(const Record& r);
// Over the exchanges that give the board no duplicate to react to.
Verdict JudgeNamesOnlyHeldNumbers(const std::vector<const Record*>& records);
Verdict JudgeDisconnectAnswered(const Record& r);
Verdict JudgeReconnect(const Record& r);
Verdict JudgeNumbersFromZero(const Record& r);
Verdict JudgeFlagsLastOfBurst(const Record& r);
Verdict JudgeGoesBackOnResend(const Record& r);
Verdict JudgeProbesWhenUnanswered(const Record& r, Millis board_timer);
Verdict JudgeWrap(const Record& r);

// How long the whole check may take at most.
Millis CheckBound(const Timing& timing, bool long_run);

// Runs every exchange against `link` and judges every rule, in report order.
std::vector<RuleResult> RunCheck(BoardLink& link, const Timing& timing, bool long_run);

// True when no applicable rule failed.
bool AllPassed(const std::vector<RuleResult>& results);

// The report for a person, and the same as one JSON object for CI.
std::string TextReport(const std::vector<RuleResult>& results, const std::string& target, int port, Millis elapsed);
std::string JsonReport(const std::vector<RuleResult>& results, const std::string& target, int port, Millis elapsed);

}  // namespace boardcheck
