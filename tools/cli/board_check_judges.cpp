#include "board_check_judges.h"

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <utility>

#include "board_check_record.h"
#include "board_check_verdicts.h"
#include "reliable/wire.h"

namespace boardcheck {
namespace {

// A missing answer that the record shows a lost DATA for is the network's doing as likely as the board's.
Doubt MissingAnswer(bool loss_seen) { return loss_seen ? Doubt::kLossSeen : Doubt::kAnswerMissing; }

// A rule whose precondition the board did not meet: it is another rule's failure,
// or a loss. `at`: the PC's datagram whose answer did not come.
Verdict Needs(const std::string& what, std::size_t at) {
    return NotApplicable("needs " + what, Doubt::kAnswerMissing, at);
}

Verdict NeedsConnect(const Record& r) {
    return Needs("an answer to the PC's CONNECT (rule connect-answer)", ExchangeStart(r));
}

std::string NeedsAck(std::uint16_t seq) { return "an ACK of DATA " + Num(seq) + " with flag 1 (rule ack-flagged)"; }

// The PC's DATA `seq` after `from` and the board's ACK of it; kNone where missing.
struct Acked {
    std::size_t data = kNone;
    std::size_t ack = kNone;
};

Acked FindAcked(const Record& r, std::uint16_t seq, std::size_t from) {
    Acked a;
    a.data = FindPc(r, wire::DATA, seq, from);
    a.ack = FindBoard(r, wire::ACK, seq, a.data);
    return a;
}

}  // namespace

bool AcknowledgedFirstData(const Record& r) {
    if (ConnectAnswer(r) == kNone) return false;
    return FindAcked(r, 0, AfterAnswer(r)).ack != kNone;
}

Verdict JudgeConnectAnswered(const Record& r) {
    const std::size_t c = ExchangeStart(r);
    if (c == kNone) return Fail("the check could not send its CONNECT", "", std::nullopt);
    if (ConnectAnswer(r) != kNone) return Pass();
    return Fail("no CONNECT came back" + WhatCame(r, c), "CONNECT (any flag, any number)", c, Doubt::kAnswerMissing);
}

Verdict JudgeAcksFlaggedOnly(const Record& r) {
    if (ConnectAnswer(r) == kNone) return NeedsConnect(r);
    const std::size_t start = AfterAnswer(r);
    std::set<std::uint16_t> flagged_sent;
    for (std::size_t i = start; i < r.size(); ++i) {
        const auto s = Read(r[i]);
        if (!s) continue;
        if (!s->from_board && s->type == wire::DATA && s->flag == wire::FLAG_ACK_REQUEST) flagged_sent.insert(s->seq);
        if (s->from_board && s->type == wire::ACK && !flagged_sent.count(s->seq)) {
            return Fail("ACK " + Num(s->seq) + " names no DATA that asked for an ACK" +
                            (s->seq == 1 ? " (DATA 1 was sent with flag 0)" : ""),
                        "ACK only for DATA with flag 1 (here 0 and 2), nothing for DATA 1", i);
        }
    }
    for (std::uint16_t n : {0, 2}) {
        const Acked a = FindAcked(r, n, start);
        if (a.data == kNone) return Fail("the check could not send DATA " + Num(n), "", std::nullopt);
        if (a.ack == kNone)
            return Fail("DATA " + Num(n) + " had flag 1 and was not acknowledged" + WhatCame(r, a.data + 1),
                        "ACK seq=" + Num(n), a.data, MissingAnswer(BoardMissedData(r, start) || AckLost(r, a.data)));
    }
    return Pass();
}

namespace {
// The gap exchange's landmarks: DATA 0 and its ACK, the DATA past the gap, the go-back.
struct GapMarks {
    Acked first;
    std::size_t past_gap = kNone;
    std::size_t go_back = kNone;
    std::size_t resent_last = kNone;
};

GapMarks Marks(const Record& r) {
    GapMarks m;
    m.first = FindAcked(r, 0, AfterAnswer(r));
    m.past_gap = FindPc(r, wire::DATA, 2, m.first.ack);
    m.go_back = FindPc(r, wire::DATA, 1, m.past_gap);
    m.resent_last = FindPc(r, wire::DATA, 2, m.go_back);
    return m;
}

// The gap needs a connection and DATA 0 acknowledged before it, else it shows nothing.
std::optional<Verdict> GapPrecondition(const Record& r, const GapMarks& m) {
    if (ConnectAnswer(r) == kNone) return NeedsConnect(r);
    if (m.first.ack == kNone) return Needs(NeedsAck(0), m.first.data);
    if (m.past_gap == kNone) return Fail("the check could not send its gap", "", std::nullopt);
    return std::nullopt;
}
}  // namespace

Verdict JudgeNoAckPastGap(const Record& r) {
    const GapMarks m = Marks(r);
    if (auto v = GapPrecondition(r, m)) return *v;
    for (std::size_t i = m.past_gap; i < r.size() && i < m.go_back; ++i) {
        const auto s = Read(r[i]);
        if (s && s->from_board && s->type == wire::ACK && s->seq != 0)
            return Fail("ACK " + Num(s->seq) + " while DATA 1 was still missing",
                        "no ACK past 0 until DATA 1 arrives; RESEND seq=1", i);
    }
    return Pass();
}

Verdict JudgeResendOnGap(const Record& r) {
    const GapMarks m = Marks(r);
    if (auto v = GapPrecondition(r, m)) return *v;
    const std::size_t resend = FindBoard(r, wire::RESEND, std::nullopt, m.past_gap, m.go_back);
    if (resend == kNone)
        return Fail("DATA 2 came with DATA 1 missing, and no RESEND followed" + WhatCame(r, m.past_gap + 1),
                    "RESEND seq=1", m.past_gap, Doubt::kAnswerMissing);
    const std::uint16_t named = Read(r[resend])->seq;
    if (named != 1)
        return Fail("RESEND named " + Num(named) + ", but the first number missing was 1",
                    "RESEND seq=1 (the first number missing)", resend);
    return Pass();
}

Verdict JudgeRecoversAfterGoBack(const Record& r) {
    const GapMarks m = Marks(r);
    if (auto v = GapPrecondition(r, m)) return *v;
    if (m.resent_last == kNone) return Fail("the check could not go back", "", std::nullopt);
    if (FindBoard(r, wire::ACK, 2, m.resent_last) != kNone) return Pass();
    return Fail("the PC went back and sent DATA 1 and 2 again; DATA 2 (flag 1) was not acknowledged" +
                    WhatCame(r, m.resent_last + 1),
                "ACK seq=2", m.resent_last, MissingAnswer(BoardMissedData(r, m.go_back) || AckLost(r, m.resent_last)));
}

Verdict JudgeIgnoresDuplicate(const Record& r) {
    if (ConnectAnswer(r) == kNone) return NeedsConnect(r);
    const Acked zero = FindAcked(r, 0, AfterAnswer(r));
    if (zero.ack == kNone) return Needs(NeedsAck(0), zero.data);
    const Acked one = FindAcked(r, 1, zero.ack);
    if (one.ack == kNone) return Needs(NeedsAck(1), one.data);
    const std::size_t dup = FindPc(r, wire::DATA, 0, one.ack);
    const std::size_t next = FindPc(r, wire::DATA, 2, dup);
    if (next == kNone) return Fail("the check could not send its sequence", "", std::nullopt);
    for (std::size_t i = dup; i < next; ++i) {
        const auto s = Read(r[i]);
        if (!s || !s->from_board) continue;
        // RESEND of the next number is a probe the PC ignores; anything else answers the copy.
        if (s->type == wire::ACK || (s->type == wire::RESEND && s->seq != 2))
            return Fail("the board answered a second copy of DATA 0 (after DATA 0 and 1 were acknowledged) with " +
                            DescribeDatagram(r[i].bytes),
                        "nothing: a duplicate is dropped silently", i);
    }
    if (FindBoard(r, wire::ACK, 2, next) == kNone)
        return Fail("after the duplicate, DATA 2 (flag 1) was not acknowledged" + WhatCame(r, next + 1), "ACK seq=2",
                    next, MissingAnswer(BoardMissedData(r, next) || AckLost(r, next)));
    return Pass();
}

namespace {
// The PC's list of unacknowledged numbers as the PC keeps it, to judge what the board names.
struct HeldNumbers {
    std::deque<std::uint16_t> held;
    std::uint16_t send_seq = 0;

    bool Holds(std::uint16_t n) const { return std::find(held.begin(), held.end(), n) != held.end(); }
    bool Nameable(std::uint16_t n) const { return Holds(n) || n == send_seq; }
    void Sent(std::uint16_t n) {
        // Numbers skipped on the way count as sent and lost.
        const std::int16_t ahead = SeqDiff(n, send_seq);
        if (ahead < 0) return;
        for (int i = 0; i <= ahead; ++i) held.push_back(static_cast<std::uint16_t>(send_seq + i));
        send_seq = static_cast<std::uint16_t>(n + 1);
    }
    // ACK n drops n and older; RESEND n drops what is older than n.
    void Trim(std::uint16_t n, bool inclusive) {
        if (n == send_seq && !Holds(n)) {
            held.clear();
            return;
        }
        while (!held.empty() && held.front() != n) held.pop_front();
        if (inclusive && !held.empty()) held.pop_front();
    }
};

std::string HeldText(const HeldNumbers& h) {
    if (h.held.empty()) return "nothing unacknowledged; next number " + Num(h.send_seq);
    std::string text = "unacknowledged ";
    if (h.held.size() == 1)
        text += Num(h.held.front());
    else
        text += Num(h.held.front()) + " to " + Num(h.held.back());
    return text + ", next number " + Num(h.send_seq);
}
}  // namespace

Verdict JudgeNamesOnlyHeldNumbers(const Record& r) {
    if (ConnectAnswer(r) == kNone) return NeedsConnect(r);
    HeldNumbers now;
    // Until the board answers a new CONNECT, a late ACK may still be about the old numbers.
    std::optional<HeldNumbers> before_connect;
    // What the board sends before it answers the exchange's first CONNECT belongs to the
    // previous exchange, whose numbers this record does not hold.
    bool previous_exchange = true;
    // Only the first CONNECT after the PC's answers it; a later one is a copy
    // the network made (the board starting a connection of its own would get no answer here).
    bool awaiting_answer = false;
    // The board may repeat an ACK or RESEND freely (and the network may duplicate
    // one): only the first time it names a number counts.
    std::set<std::pair<std::uint8_t, std::uint16_t>> named;
    // When the DISCONNECT that starts the exchange went unanswered, the previous
    // exchange's connection was still open, and a datagram of it sent just before
    // the CONNECT arrived can be overtaken by the answer on a path that reorders.
    const std::size_t start = ExchangeStart(r);
    const std::size_t reset = FindPc(r, wire::DISCONNECT, std::nullopt);
    const bool still_open =
        reset != kNone && reset < start && FindBoard(r, wire::DISCONNECT, std::nullopt, reset, start) == kNone;
    std::optional<Millis> answered_at;
    constexpr Millis kOvertaken{20};  // as long as a path holds a reordered datagram back
    // What the PC held before the board's latest probe (RESEND of the PC's next
    // number), and when: a board whose timer probes within a few milliseconds of
    // its last ACK can overtake that ACK on a path that reorders.
    std::optional<HeldNumbers> before_trim;
    Millis trimmed_at{0};
    for (std::size_t i = 0; i < r.size(); ++i) {
        const auto s = Read(r[i]);
        if (!s) continue;
        if (s->type == wire::CONNECT) {
            if (!s->from_board) {
                before_connect = now;
                awaiting_answer = true;
            } else {
                if (!awaiting_answer) continue;
                awaiting_answer = false;
                before_connect.reset();
                if (previous_exchange) answered_at = r[i].at;
                previous_exchange = false;
            }
            now = HeldNumbers{};
            continue;
        }
        if (!s->from_board) {
            if (s->type == wire::DATA) {
                before_connect.reset();
                previous_exchange = false;
                now.Sent(s->seq);
            }
            continue;
        }
        if (s->type != wire::ACK && s->type != wire::RESEND) continue;
        if (previous_exchange) continue;
        const bool repeated = !named.emplace(s->type, s->seq).second;
        HeldNumbers* state = &now;
        if (!now.Nameable(s->seq) && before_connect && before_connect->Nameable(s->seq)) state = &*before_connect;
        if (!state->Nameable(s->seq)) {
            if (repeated) continue;
            const bool overtaken = (still_open && answered_at && r[i].at - *answered_at <= kOvertaken) ||
                                   (before_trim && before_trim->Nameable(s->seq) && r[i].at - trimmed_at <= kOvertaken);
            return Fail(
                DescribeDatagram(r[i].bytes) + " names a number the PC does not hold (" + HeldText(now) + ")",
                "ACK or RESEND of an unacknowledged number, or of the PC's next number (" + Num(now.send_seq) + ")", i,
                overtaken ? Doubt::kLossSeen : Doubt::kNone);
        }
        if (state == &now && s->type == wire::RESEND && s->seq == now.send_seq) {
            before_trim = now;
            trimmed_at = r[i].at;
        }
        state->Trim(s->seq, s->type == wire::ACK);
    }
    return Pass();
}

Verdict JudgeDisconnectAnswered(const Record& r) {
    if (ConnectAnswer(r) == kNone) return NeedsConnect(r);
    const std::size_t d = FindPc(r, wire::DISCONNECT, std::nullopt, AfterAnswer(r));
    if (d == kNone) return Fail("the check could not send its DISCONNECT", "", std::nullopt);
    if (FindBoard(r, wire::DISCONNECT, std::nullopt, d) != kNone) return Pass();
    return Fail("no DISCONNECT came back" + WhatCame(r, d + 1), "DISCONNECT (any flag, any number)", d,
                Doubt::kAnswerMissing);
}

Verdict JudgeReconnect(const Record& r, bool acked_after_earlier_connect) {
    if (ConnectAnswer(r) == kNone) return NeedsConnect(r);
    const Acked zero = FindAcked(r, 0, AfterAnswer(r));
    if (zero.ack == kNone) {
        if (!acked_after_earlier_connect) return Needs(NeedsAck(0), zero.data);
        return Fail(
            "after a DISCONNECT and a new CONNECT, DATA 0 (flag 1) was not acknowledged, although the board "
            "acknowledged DATA 0 after an earlier CONNECT of this check: it goes on counting from the previous "
            "connection" +
                WhatCame(r, zero.data + 1),
            "ACK seq=0 (numbers start over at 0 after every CONNECT)", zero.data,
            MissingAnswer(BoardMissedData(r, zero.data) || AckLost(r, zero.data)));
    }
    const Acked one = FindAcked(r, 1, zero.ack);
    if (one.ack == kNone) return Needs(NeedsAck(1), one.data);
    const std::size_t again = FindPc(r, wire::CONNECT, std::nullopt, one.ack);
    if (again == kNone) return Fail("the check could not connect again", "", std::nullopt);
    if (FindBoard(r, wire::CONNECT, std::nullopt, again) == kNone)
        return Fail("a second CONNECT while connected got no CONNECT back" + WhatCame(r, again + 1),
                    "CONNECT, and numbering from 0 again", again, Doubt::kAnswerMissing);
    const std::size_t data = FindPc(r, wire::DATA, 0, again);
    if (data == kNone) return Fail("the check could not send DATA 0", "", std::nullopt);
    if (FindBoard(r, wire::ACK, 0, data) == kNone)
        return Fail(
            "after the new CONNECT, DATA 0 (flag 1) was not acknowledged: the board still counts from "
            "the old connection" +
                WhatCame(r, data + 1),
            "ACK seq=0", data, MissingAnswer(BoardMissedData(r, data) || AckLost(r, data)));
    return Pass();
}

namespace {
// The board's own DATA in the board-data exchange.
struct Burst {
    std::size_t first = kNone;     // the board's first DATA after the CONNECT answer
    std::size_t lowest = kNone;    // the first copy of its lowest-numbered DATA
    std::size_t last_new = kNone;  // its last new DATA before it went back or probed
    std::size_t again = kNone;     // the first datagram after that: repeat or probe
    std::size_t top = kNone;       // the first copy of the highest-numbered DATA before the PC's RESEND
    bool top_flagged = false;      // some copy of that DATA asked for an ACK
    std::size_t resend = kNone;    // the PC's RESEND
    std::size_t skipped = kNone;   // a DATA past a number that never came
    std::uint16_t missing = 0;     // that number
    // A number arrived after a higher one: it was lost (or overtaken) and came again.
    bool loss_seen = false;
};

Burst ReadBurst(const Record& r) {
    Burst b;
    const std::size_t start = AfterAnswer(r);
    b.resend = FindPc(r, wire::RESEND, std::nullopt, start);
    for (std::size_t i = start; i < r.size() && i < b.resend && b.first == kNone; ++i) {
        const auto s = Read(r[i]);
        if (s && s->from_board && s->type == wire::DATA && !IsProbe(*s, std::nullopt)) b.first = i;
    }
    if (b.first == kNone) return b;
    const std::uint16_t base = Read(r[b.first])->seq;
    // Each number as its distance from the first one, and where it came first.
    std::map<int, std::size_t> first_copy;
    std::set<int> flagged;
    int highest = 0;
    for (std::size_t i = b.first; i < r.size() && i < b.resend; ++i) {
        const auto s = Read(r[i]);
        if (!s || !s->from_board || s->type == wire::CONNECT) continue;
        // A probe far ahead is a recovery of the board's, no number of its data.
        if (s->type == wire::DATA && !IsProbe(*s, static_cast<std::uint16_t>(base + highest))) {
            const int d = SeqDiff(s->seq, base);
            if (s->flag == wire::FLAG_ACK_REQUEST) flagged.insert(d);
            if (first_copy.emplace(d, i).second) {
                if (d < highest) b.loss_seen = true;
                highest = std::max(highest, d);
                if (b.again == kNone) b.last_new = i;
                continue;
            }
        }
        // A copy the network made is no retransmission of the board's.
        if (b.again == kNone && !NetworkCopy(r, i)) b.again = i;
    }
    b.lowest = first_copy.begin()->second;
    b.top = first_copy.rbegin()->second;
    b.top_flagged = flagged.count(first_copy.rbegin()->first) > 0;
    // A number between the lowest and the highest that never came.
    for (int d = first_copy.begin()->first + 1; d < first_copy.rbegin()->first; ++d) {
        if (first_copy.count(d)) continue;
        b.skipped = first_copy.upper_bound(d)->second;
        b.missing = static_cast<std::uint16_t>(base + d);
        break;
    }
    return b;
}

Verdict NoBoardData() {
    Verdict v;
    v.outcome = Outcome::kNotApplicable;
    v.detail =
        "the board sent no DATA of its own after a connection (a board that sends only when asked cannot be checked "
        "here)";
    return v;
}

// Verdict of a board-data rule before its own reading: N/A when the board sent no data.
std::optional<Verdict> BurstPrecondition(const Record& r, const Burst& b) {
    if (ConnectAnswer(r) == kNone) return NeedsConnect(r);
    if (b.first == kNone) return NoBoardData();
    return std::nullopt;
}

Doubt LossDoubt(const Burst& b) { return b.loss_seen ? Doubt::kLossSeen : Doubt::kNone; }
}  // namespace

Verdict JudgeNumbersFromZero(const Record& r) {
    const Burst b = ReadBurst(r);
    if (auto v = BurstPrecondition(r, b)) return *v;
    const std::uint16_t lowest = Read(r[b.lowest])->seq;
    // DATA 0 lost in the first pass and in the go-back looks the same once: the
    // exchange runs again to see it happen every time.
    if (lowest != 0)
        return Fail("the first DATA after the connection was numbered " + Num(lowest), "DATA seq=0", b.lowest,
                    b.loss_seen ? Doubt::kLossSeen : Doubt::kAnswerMissing);
    if (b.skipped != kNone)
        return Fail("DATA numbers did not go up by one: DATA " + Num(b.missing) + " never came",
                    "each new DATA one number past the previous one", b.skipped, LossDoubt(b));
    return Pass();
}

Verdict JudgeFlagsLastOfBurst(const Record& r) {
    const Burst b = ReadBurst(r);
    if (auto v = BurstPrecondition(r, b)) return *v;
    if (b.top_flagged) return Pass();
    const auto last = Read(r[b.top]);
    return Fail("DATA " + Num(last->seq) +
                    " was the last before the board stopped sending new data, and it did not ask for an ACK: "
                    "the PC acknowledges only flag 1, so it would never answer",
                DescribeDatagram(r[b.top].bytes) + " with flag=ACK? (1)", b.top, LossDoubt(b));
}

Verdict JudgeProbesWhenUnanswered(const Record& r, Millis board_timer) {
    const Burst b = ReadBurst(r);
    if (auto v = BurstPrecondition(r, b)) return *v;
    if (b.again != kNone && r[b.again].at - r[b.last_new].at <= board_timer) return Pass();
    return Fail(
        "after DATA " + Num(Read(r[b.last_new])->seq) +
            " the PC acknowledged nothing, and the board sent "
            "nothing more for " +
            Num(board_timer.count()) + " ms: it waits for ever for an ACK that was lost",
        "within " + Num(board_timer.count()) + " ms: its unacknowledged DATA again (go back), a probe, or a DISCONNECT",
        b.last_new);
}

namespace {
// When an answer to the PC's RESEND must have come to tell it from the board's
// own go-back. The board's timer shows in the record as its longest silence
// between two DATA before the RESEND; it could fire next that long after its
// last burst began. An answer in the first half of the time from the RESEND to
// then is the RESEND's; later, it may be the timer's.
struct AnswerLimit {
    Millis timer{0};  // the board's silence before it went back by itself
    Millis limit{0};  // the answer's latest arrival, from the start of the record
    bool tellable = true;
};

std::optional<AnswerLimit> LimitForAnswer(const Record& r, const Burst& b) {
    // A board that never went back by itself before the RESEND has no timer to tell the answer from.
    if (b.again == kNone) return std::nullopt;
    std::vector<std::size_t> data;
    for (std::size_t i = b.first; i < r.size() && i < b.resend; ++i) {
        const auto s = Read(r[i]);
        if (s && s->from_board && s->type == wire::DATA) data.push_back(i);
    }
    Millis longest{0};
    for (std::size_t k = 1; k < data.size(); ++k) longest = std::max(longest, r[data[k]].at - r[data[k - 1]].at);
    if (longest <= Millis(0)) return std::nullopt;
    std::size_t burst = data.front();
    for (std::size_t k = 1; k < data.size(); ++k)
        if (2 * (r[data[k]].at - r[data[k - 1]].at) >= longest) burst = data[k];
    AnswerLimit a;
    a.timer = longest;
    const Millis sent = r[b.resend].at;
    const Millis room = r[burst].at + longest - sent;
    a.limit = sent + std::max(Millis(0), room / 2);
    // Below the clock's step nothing can be told apart.
    a.tellable = room >= Millis(2);
    return a;
}

// The board's first DATA from `from` on that is not a copy the network made,
// a probe, or one older lone straggler of an earlier burst; kNone when none came.
std::size_t FirstAnswer(const Record& r, std::size_t from, std::uint16_t asked) {
    for (std::size_t i = from; i < r.size(); ++i) {
        const auto s = Read(r[i]);
        if (!s || !s->from_board || s->type != wire::DATA || NetworkCopy(r, i) || IsProbe(*s, asked)) continue;
        if (SeqDiff(s->seq, asked) < 0) {
            const std::size_t next = FindBoard(r, wire::DATA, std::nullopt, i + 1);
            if (next == kNone || Read(r[next])->seq != static_cast<std::uint16_t>(s->seq + 1)) continue;
        }
        return i;
    }
    return kNone;
}
}  // namespace

Verdict JudgeGoesBackOnResend(const Record& r) {
    const Burst b = ReadBurst(r);
    if (auto v = BurstPrecondition(r, b)) return *v;
    if (b.resend == kNone) return Fail("the check could not send its RESEND", "", std::nullopt);
    const std::uint16_t asked = Read(r[b.resend])->seq;
    const Millis sent = r[b.resend].at;
    const std::size_t back = FindBoard(r, wire::DATA, asked, b.resend + 1);
    if (back == kNone)
        return Fail("RESEND " + Num(asked) + " was not answered with DATA " + Num(asked) + WhatCame(r, b.resend + 1),
                    "DATA seq=" + Num(asked) + " and every later one again, in order", b.resend, Doubt::kAnswerMissing);
    const auto limit = LimitForAnswer(r, b);
    const auto in_time = [&](std::size_t i) { return !limit || r[i].at <= limit->limit; };
    const std::string expected_at_once =
        "DATA seq=" + Num(asked) + " and every later one again, in order, at once" +
        (limit ? " (within " + Num((limit->limit - sent).count()) + " ms, well before the board's own timer)" : "");
    // What the board sent right after the RESEND, and from which number.
    const std::size_t first = FirstAnswer(r, b.resend + 1, asked);
    if (first != kNone && SeqDiff(Read(r[first])->seq, asked) < 0) {
        const bool timer = !in_time(first);
        return Fail("after RESEND " + Num(asked) + " the board sent DATA " + Num(Read(r[first])->seq) + " first, " +
                        Num((r[first].at - sent).count()) + " ms later: it went back to its own oldest packet" +
                        (timer ? " when its own timer fired" : "") + ", not to the number asked for",
                    expected_at_once, first, timer ? Doubt::kAnswerMissing : Doubt::kNone);
    }
    if (limit && !in_time(back)) {
        // A RESEND lost on its way looks the same once: the exchange runs again.
        if (!limit->tellable)
            return Fail("the board's own go-backs came too close to the RESEND to tell its answer from them",
                        expected_at_once, back, Doubt::kLossSeen);
        return Fail("RESEND " + Num(asked) + " was answered with DATA " + Num(asked) + " only " +
                        Num((r[back].at - sent).count()) + " ms later, when the board's own timer (it went back by " +
                        "itself after " + Num(limit->timer.count()) +
                        " ms) was due anyway: it does not go back when the PC asks, only when its timer fires",
                    expected_at_once, back, Doubt::kAnswerMissing);
    }
    for (std::size_t i = back + 1; i < r.size(); ++i) {
        const auto s = Read(r[i]);
        if (!s || !s->from_board || s->type != wire::DATA || SeqDiff(s->seq, asked) >= 0) continue;
        // A go-back goes on with the next number; a lone older DATA was overtaken on the way.
        const std::size_t next = FindBoard(r, wire::DATA, std::nullopt, i + 1);
        const bool lone = next == kNone || Read(r[next])->seq != static_cast<std::uint16_t>(s->seq + 1);
        return Fail("after RESEND " + Num(asked) + " the board still sent DATA " + Num(s->seq) +
                        ": it went back to its own oldest packet, not to the number asked for",
                    "DATA from " + Num(asked) + " on; RESEND n says the PC holds everything before n", i,
                    lone ? Doubt::kLossSeen : Doubt::kNone);
    }
    return Pass();
}

Verdict JudgeRepeatsResend(const Record& r, Millis board_timer) {
    if (ConnectAnswer(r) == kNone) return NeedsConnect(r);
    const Acked zero = FindAcked(r, 0, AfterAnswer(r));
    if (zero.ack == kNone) return Needs(NeedsAck(0), zero.data);
    const std::size_t past = FindPc(r, wire::DATA, 2, zero.ack);
    if (past == kNone) return Fail("the check could not send its gap", "", std::nullopt);
    const std::size_t asked = FindBoard(r, wire::RESEND, std::nullopt, past);
    if (asked == kNone) return Needs("a RESEND when DATA 2 came with DATA 1 missing (rule resend-on-gap)", past);
    const std::string expected =
        "RESEND seq=1 again within " + Num(board_timer.count()) + " ms, by its own timer, while DATA 1 is missing";
    // A board whose timer probes within a few milliseconds may ask before DATA 2
    // reaches it and answer the gap after: which RESEND answered and which
    // repeated depends on the path's timing, so a RESEND of another number does
    // not end the search; asking for 1 again does.
    std::size_t wrong = kNone;
    for (std::size_t i = asked + 1; i < r.size(); ++i) {
        const auto s = Read(r[i]);
        if (!s || !s->from_board || s->type != wire::RESEND || NetworkCopy(r, i)) continue;
        if (r[i].at - r[asked].at > board_timer) break;
        if (s->seq == 1) return Pass();
        if (wrong == kNone) wrong = i;
    }
    if (wrong != kNone)
        return Fail("the board asked again with " + DescribeDatagram(r[wrong].bytes) +
                        ", but the first number missing was still 1",
                    expected, wrong);
    // Its first RESEND may have been lost and this one the repeat: the exchange runs again.
    return Fail("DATA 1 stayed missing after the board's " + DescribeDatagram(r[asked].bytes) +
                    ", and the board did not ask again for " + Num(board_timer.count()) +
                    " ms: a lost go-back stalls a transfer for ever (its receive side needs a timer; on the board "
                    "kit: is bk_tick called, with the time in milliseconds?)",
                expected, asked, Doubt::kAnswerMissing);
}

Verdict JudgeWrap(const Record& r) {
    if (ConnectAnswer(r) == kNone) return NeedsConnect(r);
    std::optional<std::uint16_t> expected;
    std::uint64_t accepted = 0;
    std::size_t last_at = kNone;
    bool reached_top = false;
    for (std::size_t i = AfterAnswer(r); i < r.size(); ++i) {
        const auto s = Read(r[i]);
        if (!s || !s->from_board || s->type != wire::DATA) continue;
        if (!expected) expected = s->seq;
        if (s->seq != *expected) continue;
        ++*expected;
        ++accepted;
        last_at = i;
        if (reached_top && s->seq == 0) return Pass();
        reached_top = s->seq == 0xFFFF;
    }
    if (accepted == 0) return NoBoardData();
    if (reached_top)
        return Fail("the board reached DATA 65535 and then did not go on with DATA 0",
                    "DATA seq=0 after DATA seq=65535 (numbers wrap)", last_at);
    Verdict v;
    v.outcome = Outcome::kNotApplicable;
    v.detail = "the board sent " + Num(static_cast<long long>(accepted)) +
               " DATA in order in one connection and stopped before 65,535: give it a job of more than 65,536 "
               "packets";
    return v;
}

}  // namespace boardcheck
