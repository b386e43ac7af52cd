#include "board_check.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <functional>
#include <set>

#include "reliable/wire.h"

namespace boardcheck {
namespace {

// A received or sent datagram with its header read; nullopt below 4 bytes.
struct Seen {
    std::uint8_t type = 0;
    std::uint8_t flag = 0;
    std::uint16_t seq = 0;
    std::size_t payload = 0;
    bool from_board = false;
};

std::optional<Seen> Read(const Event& e) {
    const auto h = wire::DecodeHeader(e.bytes);
    if (!h) return std::nullopt;
    return Seen{h->type, h->flag, h->seq, e.bytes.size() - wire::kHeaderSize, e.from_board};
}

// Serial-number distance: positive when `a` is ahead of `b`.
std::int16_t SeqDiff(std::uint16_t a, std::uint16_t b) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(a - b));
}

std::string Num(long long n) { return std::to_string(n); }

std::string TypeName(std::uint8_t type) {
    if (const char* name = wire::TypeName(type)) return name;
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", type);
    return text;
}

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Index of the first datagram at or after `from` (and before `to`) that matches.
std::size_t Find(const Record& r, bool from_board, std::uint8_t type, std::optional<std::uint16_t> seq,
                 std::size_t from = 0, std::size_t to = kNone) {
    for (std::size_t i = from; i < r.size() && i < to; ++i) {
        const auto s = Read(r[i]);
        if (s && s->from_board == from_board && s->type == type && (!seq || s->seq == *seq)) return i;
    }
    return kNone;
}

std::size_t FindPc(const Record& r, std::uint8_t type, std::optional<std::uint16_t> seq, std::size_t from = 0) {
    return Find(r, false, type, seq, from);
}

std::size_t FindBoard(const Record& r, std::uint8_t type, std::optional<std::uint16_t> seq, std::size_t from,
                      std::size_t to = kNone) {
    if (from == kNone) return kNone;
    return Find(r, true, type, seq, from, to);
}

// Where the exchange's own conversation starts: after the board's answer to the
// first CONNECT (or after that CONNECT when none came). What the board sent
// before it belongs to the previous connection.
std::size_t AfterAnswer(const Record& r) {
    const std::size_t c = FindPc(r, wire::CONNECT, std::nullopt);
    if (c == kNone) return 0;
    const std::size_t a = FindBoard(r, wire::CONNECT, std::nullopt, c);
    return (a == kNone ? c : a) + 1;
}

Verdict Pass() { return {}; }

Verdict Fail(std::string detail, std::string expected, std::optional<std::size_t> at) {
    Verdict v;
    v.outcome = Outcome::kFail;
    v.detail = std::move(detail);
    v.expected = std::move(expected);
    if (at && *at != kNone) v.at = at;
    return v;
}

Verdict NotApplicable(std::string detail) {
    Verdict v;
    v.outcome = Outcome::kNotApplicable;
    v.detail = std::move(detail);
    return v;
}

std::string WhatCame(const Record& r, std::size_t from) {
    for (std::size_t i = from; i < r.size(); ++i)
        if (r[i].from_board) return "; the board sent " + DescribeDatagram(r[i].bytes) + " instead";
    return "; the board sent nothing";
}

// Waits of the scripted exchanges, in `Timing::answer` units where they wait for an answer.
Millis Fraction(Millis m, int divisor) { return Millis(std::max<long long>(1, m.count() / divisor)); }

Millis ConnectBound(const Timing& t) { return t.answer; }
Millis AckBound(const Timing& t) { return 3 * t.answer + Fraction(t.answer, 5); }
Millis GapBound(const Timing& t) { return 3 * t.answer; }
Millis DuplicateBound(const Timing& t) { return 4 * t.answer + Fraction(t.answer, 2); }
Millis DisconnectBound(const Timing& t) { return 2 * t.answer; }
Millis ReconnectBound(const Timing& t) { return 5 * t.answer; }
Millis BoardDataBound(const Timing& t) { return 4 * t.answer + Fraction(t.answer, 2) + t.board_timer; }
Millis WrapBound(const Timing& t) { return t.long_run + 2 * t.answer; }
Millis GoodbyeBound(const Timing& t) { return Fraction(t.answer, 5); }

// One scripted exchange: sends what the script says, records everything, and
// never waits past its own bound.
class Exchange {
public:
    Exchange(BoardLink& link, Millis bound) : link_(link), deadline_(link.Now() + bound) {}

    void Send(std::uint8_t type, std::uint8_t flag, std::uint16_t seq, std::size_t payload_bytes = 0) {
        Bytes payload(payload_bytes);
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>('a' + (seq + i) % 26);
        Bytes d = wire::BuildDatagram(wire::Header{type, flag, seq}, payload);
        record_.push_back(Event{link_.Now(), false, d});
        link_.Send(d);
    }

    // Records the board's datagrams until `until` (clipped to the bound), or
    // until `stop` holds for one; returns whether `stop` ended it.
    bool ListenUntil(Millis until, const std::function<bool(const Seen&)>& stop = {}) {
        until = std::min(until, deadline_);
        while (true) {
            auto d = link_.Receive(until);
            if (!d) return false;
            record_.push_back(Event{link_.Now(), true, std::move(*d)});
            const auto s = Read(record_.back());
            if (stop && s && stop(*s)) return true;
        }
    }

    bool Listen(Millis wait, const std::function<bool(const Seen&)>& stop = {}) {
        return ListenUntil(link_.Now() + wait, stop);
    }

    // Waits up to `wait` for the board's datagram of `type` (and `seq`, if given).
    bool Await(Millis wait, std::uint8_t type, std::optional<std::uint16_t> seq = std::nullopt) {
        return Listen(wait, [&](const Seen& s) { return s.type == type && (!seq || s.seq == *seq); });
    }

    Millis Now() { return link_.Now(); }
    const Record& record() const { return record_; }
    Record Take() { return std::move(record_); }

private:
    BoardLink& link_;
    Millis deadline_;
    Record record_;
};

constexpr std::size_t kPayload = 4;

void Connect(Exchange& x, const Timing& t) {
    x.Send(wire::CONNECT, wire::FLAG_NONE, 0);
    x.Await(t.answer, wire::CONNECT);
}

// Sends DATA `seq` with flag 1 and waits for its ACK.
void FlaggedData(Exchange& x, const Timing& t, std::uint16_t seq) {
    x.Send(wire::DATA, wire::FLAG_ACK_REQUEST, seq, kPayload);
    x.Await(t.answer, wire::ACK, seq);
}

Record ScriptConnect(BoardLink& link, const Timing& t) {
    Exchange x(link, ConnectBound(t));
    Connect(x, t);
    return x.Take();
}

Record ScriptAck(BoardLink& link, const Timing& t) {
    Exchange x(link, AckBound(t));
    Connect(x, t);
    FlaggedData(x, t, 0);
    x.Send(wire::DATA, wire::FLAG_NONE, 1, kPayload);
    FlaggedData(x, t, 2);
    // Room for an ACK of the unflagged packet that comes late.
    x.Listen(Fraction(t.answer, 5));
    return x.Take();
}

Record ScriptGap(BoardLink& link, const Timing& t) {
    Exchange x(link, GapBound(t));
    Connect(x, t);
    x.Send(wire::DATA, wire::FLAG_NONE, 0, kPayload);
    // DATA 1 "lost" on the way.
    x.Send(wire::DATA, wire::FLAG_ACK_REQUEST, 2, kPayload);
    x.Await(t.answer, wire::RESEND);
    // Going back as the PC does on RESEND 1.
    x.Send(wire::DATA, wire::FLAG_NONE, 1, kPayload);
    FlaggedData(x, t, 2);
    return x.Take();
}

Record ScriptDuplicate(BoardLink& link, const Timing& t) {
    Exchange x(link, DuplicateBound(t));
    Connect(x, t);
    FlaggedData(x, t, 0);
    FlaggedData(x, t, 1);
    // A late copy of DATA 0, flagged so that a board that takes it for new asks for trouble.
    x.Send(wire::DATA, wire::FLAG_ACK_REQUEST, 0, kPayload);
    x.Listen(Fraction(t.answer, 2));
    FlaggedData(x, t, 2);
    return x.Take();
}

Record ScriptDisconnect(BoardLink& link, const Timing& t) {
    Exchange x(link, DisconnectBound(t));
    Connect(x, t);
    x.Send(wire::DISCONNECT, wire::FLAG_PC_CONTROL, 0);
    x.Await(t.answer, wire::DISCONNECT);
    return x.Take();
}

Record ScriptReconnect(BoardLink& link, const Timing& t) {
    Exchange x(link, ReconnectBound(t));
    Connect(x, t);
    FlaggedData(x, t, 0);
    FlaggedData(x, t, 1);
    // Connecting again without a disconnect: both sides number from 0 again.
    Connect(x, t);
    FlaggedData(x, t, 0);
    return x.Take();
}

// The board's own data after a connection: the PC stays silent first (no ACK),
// so the board must go back or probe by itself; then it asks for a RESEND of a
// number past the oldest one.
Record ScriptBoardData(BoardLink& link, const Timing& t) {
    Exchange x(link, BoardDataBound(t));
    // DATA before the answer is left over from the previous connection.
    Connect(x, t);
    if (!x.Await(t.answer, wire::DATA)) return x.Take();
    std::vector<std::uint16_t> fresh{Read(x.record().back())->seq};
    std::set<std::uint16_t> seen{fresh.front()};
    // A board whose burst never ends is cut off here.
    const Millis burst_end = x.Now() + t.board_timer + t.answer;
    while (true) {
        bool again = false;
        const bool stopped = x.ListenUntil(std::min(x.Now() + t.board_timer, burst_end), [&](const Seen& s) {
            if (s.type == wire::DATA && seen.insert(s.seq).second) {
                fresh.push_back(s.seq);
                return true;  // new data: the silence starts over
            }
            if (s.type == wire::CONNECT) return false;
            again = true;
            return true;
        });
        if (!stopped || again) break;
    }
    // The rest of a go-back shows the packets of the burst that were lost on the way.
    x.Listen(Fraction(t.answer, 2));
    x.Send(wire::RESEND, wire::FLAG_NONE, fresh.size() >= 2 ? fresh[1] : fresh[0]);
    x.Listen(t.answer);
    return x.Take();
}

// The PC's receiver for a long run: ACK flagged in-order DATA, RESEND on a
// gap, until the numbers have gone past 65,535 or the board stops.
Record ScriptWrap(BoardLink& link, const Timing& t) {
    Exchange x(link, WrapBound(t));
    Connect(x, t);
    std::optional<std::uint16_t> expected;
    bool reached_top = false;
    while (x.Listen(t.board_timer, [](const Seen&) { return true; })) {
        const auto s = Read(x.record().back());
        if (!s) continue;
        if (s->type == wire::DISCONNECT) {
            x.Send(wire::DISCONNECT, wire::FLAG_PC_CONTROL, 0);
            break;
        }
        if (s->type != wire::DATA) continue;
        // Where the numbering starts is another rule's business.
        if (!expected) expected = s->seq;
        const std::int16_t diff = SeqDiff(s->seq, *expected);
        if (diff > 0) {
            x.Send(wire::RESEND, wire::FLAG_NONE, *expected);
            continue;
        }
        if (diff < 0) continue;
        ++*expected;
        if (s->flag == wire::FLAG_ACK_REQUEST) x.Send(wire::ACK, wire::FLAG_NONE, s->seq);
        if (reached_top && s->seq == 0) break;
        reached_top = s->seq == 0xFFFF;
    }
    return x.Take();
}

// The PC's simulated list of unacknowledged numbers, to judge what the board names.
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

// --- judges ------------------------------------------------------------------------------

Verdict JudgeConnectAnswered(const Record& r) {
    const std::size_t c = FindPc(r, wire::CONNECT, std::nullopt);
    if (FindBoard(r, wire::CONNECT, std::nullopt, c) != kNone) return Pass();
    return Fail("no CONNECT came back" + WhatCame(r, c), "CONNECT (any flag, any number)", c);
}

Verdict JudgeAcksFlaggedOnly(const Record& r) {
    std::set<std::uint16_t> flagged_sent;
    for (std::size_t i = AfterAnswer(r); i < r.size(); ++i) {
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
        const std::size_t d = FindPc(r, wire::DATA, n);
        if (d == kNone) return Fail("the check could not send DATA " + Num(n), "", std::nullopt);
        if (FindBoard(r, wire::ACK, n, d) == kNone)
            return Fail("DATA " + Num(n) + " had flag 1 and was not acknowledged" + WhatCame(r, d + 1),
                        "ACK seq=" + Num(n), d);
    }
    return Pass();
}

namespace {
// The gap exchange's landmarks: the DATA past the gap and the go-back.
struct GapMarks {
    std::size_t past_gap = kNone;
    std::size_t go_back = kNone;
    std::size_t resent_last = kNone;
};

GapMarks Marks(const Record& r) {
    GapMarks m;
    m.past_gap = FindPc(r, wire::DATA, 2);
    m.go_back = m.past_gap == kNone ? kNone : FindPc(r, wire::DATA, 1, m.past_gap);
    m.resent_last = m.go_back == kNone ? kNone : FindPc(r, wire::DATA, 2, m.go_back);
    return m;
}
}  // namespace

Verdict JudgeResendOnGap(const Record& r) {
    const GapMarks m = Marks(r);
    const std::size_t resend = FindBoard(r, wire::RESEND, std::nullopt, m.past_gap, m.go_back);
    if (resend == kNone)
        return Fail("DATA 2 came with DATA 1 missing, and no RESEND followed" + WhatCame(r, m.past_gap + 1),
                    "RESEND seq=1", m.past_gap);
    const std::uint16_t named = Read(r[resend])->seq;
    if (named != 1)
        return Fail("RESEND named " + Num(named) + ", but the first number missing was 1",
                    "RESEND seq=1 (the first number missing)", resend);
    return Pass();
}

Verdict JudgeNoAckPastGap(const Record& r) {
    const GapMarks m = Marks(r);
    for (std::size_t i = m.past_gap; m.past_gap != kNone && i < r.size() && i < m.go_back; ++i) {
        const auto s = Read(r[i]);
        if (s && s->from_board && s->type == wire::ACK && s->seq != 0)
            return Fail("ACK " + Num(s->seq) + " while DATA 1 was still missing",
                        "no ACK past 0 until DATA 1 arrives; RESEND seq=1", i);
    }
    return Pass();
}

Verdict JudgeRecoversAfterGoBack(const Record& r) {
    const GapMarks m = Marks(r);
    if (m.resent_last == kNone) return Fail("the check could not go back", "", std::nullopt);
    if (FindBoard(r, wire::ACK, 2, m.resent_last) != kNone) return Pass();
    return Fail("the PC went back and sent DATA 1 and 2 again; DATA 2 (flag 1) was not acknowledged" +
                    WhatCame(r, m.resent_last + 1),
                "ACK seq=2", m.resent_last);
}

Verdict JudgeIgnoresDuplicate(const Record& r) {
    const std::size_t first = FindPc(r, wire::DATA, 0);
    const std::size_t dup = first == kNone ? kNone : FindPc(r, wire::DATA, 0, first + 1);
    const std::size_t next = dup == kNone ? kNone : FindPc(r, wire::DATA, 2, dup);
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
                    next);
    return Pass();
}

Verdict JudgeNamesOnlyHeldNumbers(const std::vector<const Record*>& records) {
    for (const Record* rec : records) {
        const Record& r = *rec;
        HeldNumbers now;
        // Until the board answers a new CONNECT, a late ACK may still be about the old numbers.
        std::optional<HeldNumbers> before_connect;
        // What the board sends before it answers the exchange's first CONNECT belongs to the
        // previous exchange, whose numbers this record does not hold.
        bool previous_exchange = true;
        for (std::size_t i = 0; i < r.size(); ++i) {
            const auto s = Read(r[i]);
            if (!s) continue;
            if (s->type == wire::CONNECT) {
                if (!s->from_board) {
                    before_connect = now;
                } else {
                    before_connect.reset();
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
            HeldNumbers* state = &now;
            if (!now.Nameable(s->seq) && before_connect && before_connect->Nameable(s->seq)) state = &*before_connect;
            if (!state->Nameable(s->seq))
                return Fail(
                    TypeName(s->type) + " " + Num(s->seq) + " names a number the PC does not hold (" + HeldText(now) +
                        ")",
                    "ACK or RESEND of an unacknowledged number, or of the PC's next number (" + Num(now.send_seq) + ")",
                    i);
            state->Trim(s->seq, s->type == wire::ACK);
        }
    }
    return Pass();
}

Verdict JudgeDisconnectAnswered(const Record& r) {
    const std::size_t d = FindPc(r, wire::DISCONNECT, std::nullopt);
    if (FindBoard(r, wire::DISCONNECT, std::nullopt, d) != kNone) return Pass();
    return Fail("no DISCONNECT came back" + WhatCame(r, d + 1), "DISCONNECT (any flag, any number)", d);
}

Verdict JudgeReconnect(const Record& r) {
    const std::size_t first = FindPc(r, wire::CONNECT, std::nullopt);
    const std::size_t again = first == kNone ? kNone : FindPc(r, wire::CONNECT, std::nullopt, first + 1);
    if (again == kNone) return Fail("the check could not connect again", "", std::nullopt);
    if (FindBoard(r, wire::CONNECT, std::nullopt, again) == kNone)
        return Fail("a second CONNECT while connected got no CONNECT back" + WhatCame(r, again + 1),
                    "CONNECT, and numbering from 0 again", again);
    const std::size_t data = FindPc(r, wire::DATA, 0, again);
    if (data == kNone) return Fail("the check could not send DATA 0", "", std::nullopt);
    if (FindBoard(r, wire::ACK, 0, data) == kNone)
        return Fail(
            "after the new CONNECT, DATA 0 (flag 1) was not acknowledged: the board still counts from "
            "the old connection" +
                WhatCame(r, data + 1),
            "ACK seq=0", data);
    return Pass();
}

namespace {
// The board's own burst in the board-data exchange.
struct Burst {
    std::size_t first = kNone;     // the board's first DATA
    std::size_t last_new = kNone;  // its last new DATA before it went back or probed
    std::size_t again = kNone;     // the first datagram after that: repeat or probe
    std::size_t top = kNone;       // the highest-numbered DATA before the PC's RESEND
    std::size_t resend = kNone;    // the PC's RESEND
    std::size_t skipped = kNone;   // a DATA past a number that never came
};

Burst ReadBurst(const Record& r) {
    Burst b;
    b.resend = FindPc(r, wire::RESEND, std::nullopt);
    b.first = FindBoard(r, wire::DATA, std::nullopt, AfterAnswer(r), b.resend);
    if (b.first == kNone) return b;
    const std::uint16_t base = Read(r[b.first])->seq;
    std::set<std::uint16_t> seen;
    int top = -1;
    for (std::size_t i = b.first; i < r.size() && i < b.resend; ++i) {
        const auto s = Read(r[i]);
        if (!s || !s->from_board || s->type == wire::CONNECT) continue;
        if (s->type == wire::DATA) {
            const int offset = static_cast<std::uint16_t>(s->seq - base);
            if (offset > top) {
                top = offset;
                b.top = i;
            }
            if (seen.insert(s->seq).second && b.again == kNone) {
                b.last_new = i;
                continue;
            }
        }
        if (b.again == kNone) b.again = i;
    }
    // A packet lost on the way comes again with the go-back; one that never comes was skipped.
    for (int offset = 0; offset < top && b.skipped == kNone; ++offset) {
        const auto missing = static_cast<std::uint16_t>(base + offset);
        if (seen.count(missing)) continue;
        for (std::size_t i = b.first; i < r.size() && i < b.resend; ++i) {
            const auto s = Read(r[i]);
            if (s && s->from_board && s->type == wire::DATA && static_cast<std::uint16_t>(s->seq - base) > offset) {
                b.skipped = i;
                break;
            }
        }
    }
    return b;
}

Verdict NoBoardData(const Record& r) {
    Millis waited{0};
    if (!r.empty()) waited = r.back().at - r.front().at;
    return NotApplicable("the board sent no DATA within " + Num(waited.count()) +
                         " ms of a connection (a board that sends only when asked cannot be checked here)");
}
}  // namespace

Verdict JudgeNumbersFromZero(const Record& r) {
    const Burst b = ReadBurst(r);
    if (b.first == kNone) return NoBoardData(r);
    const std::uint16_t first = Read(r[b.first])->seq;
    if (first != 0)
        return Fail("the first DATA after the connection was numbered " + Num(first), "DATA seq=0", b.first);
    if (b.skipped != kNone)
        return Fail("DATA numbers did not go up by one", "each new DATA one number past the previous one", b.skipped);
    return Pass();
}

Verdict JudgeFlagsLastOfBurst(const Record& r) {
    const Burst b = ReadBurst(r);
    if (b.first == kNone) return NoBoardData(r);
    const auto last = Read(r[b.top]);
    if (last->flag == wire::FLAG_ACK_REQUEST) return Pass();
    return Fail("DATA " + Num(last->seq) +
                    " was the last before the board stopped sending new data, and it did not ask for an ACK: "
                    "the PC acknowledges only flag 1, so it would never answer",
                DescribeDatagram(r[b.top].bytes) + " with flag=ACK? (1)", b.top);
}

Verdict JudgeProbesWhenUnanswered(const Record& r, Millis board_timer) {
    const Burst b = ReadBurst(r);
    if (b.first == kNone) return NoBoardData(r);
    if (b.again != kNone && r[b.again].at - r[b.last_new].at <= board_timer) return Pass();
    return Fail(
        "after DATA " + Num(Read(r[b.last_new])->seq) +
            " the PC acknowledged nothing, and the board sent "
            "nothing more for " +
            Num(board_timer.count()) + " ms: it waits for ever for an ACK that was lost",
        "within " + Num(board_timer.count()) + " ms: its unacknowledged DATA again (go back), a probe, or a DISCONNECT",
        b.last_new);
}

Verdict JudgeGoesBackOnResend(const Record& r) {
    const Burst b = ReadBurst(r);
    if (b.first == kNone) return NoBoardData(r);
    if (b.resend == kNone) return Fail("the check could not send its RESEND", "", std::nullopt);
    const std::uint16_t asked = Read(r[b.resend])->seq;
    const std::size_t back = FindBoard(r, wire::DATA, asked, b.resend + 1);
    if (back == kNone)
        return Fail("RESEND " + Num(asked) + " was not answered with DATA " + Num(asked) + WhatCame(r, b.resend + 1),
                    "DATA seq=" + Num(asked) + " and every later one again, in order", b.resend);
    for (std::size_t i = back + 1; i < r.size(); ++i) {
        const auto s = Read(r[i]);
        if (s && s->from_board && s->type == wire::DATA && SeqDiff(s->seq, asked) < 0)
            return Fail("after RESEND " + Num(asked) + " the board still sent DATA " + Num(s->seq) +
                            ": it went back to its own oldest packet, not to the number asked for",
                        "DATA from " + Num(asked) + " on; RESEND n says the PC holds everything before n", i);
    }
    return Pass();
}

Verdict JudgeWrap(const Record& r) {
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
    if (accepted == 0) return NoBoardData(r);
    if (reached_top)
        return Fail("the board reached DATA 65535 and then did not go on with DATA 0",
                    "DATA seq=0 after DATA seq=65535 (numbers wrap)", last_at);
    return NotApplicable("the board sent " + Num(static_cast<long long>(accepted)) +
                         " DATA in order in one connection and stopped before 65,535: give it a job of more "
                         "than 65,536 packets");
}

// --- running -----------------------------------------------------------------------------

Millis CheckBound(const Timing& t, bool long_run) {
    Millis total = ConnectBound(t) + BoardDataBound(t) + AckBound(t) + GapBound(t) + DuplicateBound(t) +
                   DisconnectBound(t) + ReconnectBound(t) + GoodbyeBound(t);
    if (long_run) total += WrapBound(t);
    return total;
}

std::vector<RuleResult> RunCheck(BoardLink& link, const Timing& t, bool long_run) {
    const Record connect = ScriptConnect(link, t);
    const Record board_data = ScriptBoardData(link, t);
    const Record ack = ScriptAck(link, t);
    const Record gap = ScriptGap(link, t);
    const Record duplicate = ScriptDuplicate(link, t);
    const Record disconnect = ScriptDisconnect(link, t);
    const Record reconnect = ScriptReconnect(link, t);
    Record wrap;
    if (long_run) wrap = ScriptWrap(link, t);
    {
        // Leaves the board disconnected, as the PC does when it closes.
        Exchange goodbye(link, GoodbyeBound(t));
        goodbye.Send(wire::DISCONNECT, wire::FLAG_PC_CONTROL, 0);
        goodbye.Listen(GoodbyeBound(t));
    }

    std::vector<RuleResult> out;
    auto add = [&out](const char* id, const char* sentence, Verdict v, const Record& r) {
        out.push_back(RuleResult{id, sentence, std::move(v), r});
    };
    add("connect-answer", "Answers the PC's CONNECT with a CONNECT.", JudgeConnectAnswered(connect), connect);
    add("ack-flagged", "Acknowledges a DATA with flag 1 by an ACK of its number, and a DATA without it by nothing.",
        JudgeAcksFlaggedOnly(ack), ack);
    add("ack-no-gap", "Acknowledges only what arrived without a gap.", JudgeNoAckPastGap(gap), gap);
    add("resend-on-gap", "Answers a gap with a RESEND of the first missing number.", JudgeResendOnGap(gap), gap);
    add("recovers-after-go-back", "Recovers when the PC goes back and sends the missing packets again.",
        JudgeRecoversAfterGoBack(gap), gap);
    add("ignores-duplicate", "Ignores a duplicate DATA (no ACK, no RESEND of an old number).",
        JudgeIgnoresDuplicate(duplicate), duplicate);
    {
        // The board's reaction to a duplicate is the duplicate rule's to judge.
        const std::vector<const Record*> judged{&connect, &board_data, &ack, &gap, &disconnect, &reconnect};
        Verdict v = JudgeNamesOnlyHeldNumbers(judged);
        const Record* where = &ack;
        if (v.outcome == Outcome::kFail) {
            // Find which record the failure came from to show its datagrams.
            for (const Record* rec : judged)
                if (JudgeNamesOnlyHeldNumbers({rec}).outcome == Outcome::kFail) {
                    where = rec;
                    v = JudgeNamesOnlyHeldNumbers({rec});
                    break;
                }
        }
        add("names-held-numbers",
            "Names in ACK and RESEND only numbers the PC has not had acknowledged, or the PC's next number.", v,
            *where);
    }
    add("disconnect-answer", "Answers the PC's DISCONNECT with a DISCONNECT.", JudgeDisconnectAnswered(disconnect),
        disconnect);
    add("works-after-reconnect", "Keeps working after the PC connects again (numbers start over at 0).",
        JudgeReconnect(reconnect), reconnect);
    add("board-data-from-zero", "Numbers its own DATA from 0 after a connection, one up each.",
        JudgeNumbersFromZero(board_data), board_data);
    add("board-flags-last", "Asks for an ACK (flag 1) on the last DATA it sends before it waits.",
        JudgeFlagsLastOfBurst(board_data), board_data);
    add("board-goes-back", "Goes back to the number a RESEND names and sends from there on.",
        JudgeGoesBackOnResend(board_data), board_data);
    add("board-probes", "Sends again or probes when its DATA stays unacknowledged, instead of waiting for ever.",
        JudgeProbesWhenUnanswered(board_data, t.board_timer), board_data);
    if (long_run) add("board-wraps", "Numbers its DATA on past 65,535 to 0 in a long run.", JudgeWrap(wrap), wrap);
    return out;
}

bool AllPassed(const std::vector<RuleResult>& results) {
    return std::none_of(results.begin(), results.end(),
                        [](const RuleResult& r) { return r.verdict.outcome == Outcome::kFail; });
}

namespace {

const char* OutcomeWord(Outcome o) {
    switch (o) {
        case Outcome::kPass:
            return "pass";
        case Outcome::kFail:
            return "fail";
        case Outcome::kNotApplicable:
            return "n/a";
    }
    return "?";
}

// The datagrams around a failure, one line each, times relative to the exchange's start.
std::vector<std::string> Around(const RuleResult& result) {
    const Record& r = result.record;
    std::vector<std::string> lines;
    if (r.empty()) return lines;
    constexpr std::size_t kBefore = 4;
    constexpr std::size_t kAfter = 3;
    const std::size_t focus = result.verdict.at.value_or(r.size() - 1);
    const std::size_t from = focus > kBefore ? focus - kBefore : 0;
    const std::size_t to = std::min(r.size(), focus + kAfter + 1);
    for (std::size_t i = from; i < to; ++i) {
        char head[64];
        std::snprintf(head, sizeof head, "%s %6lld ms  %-11s", i == focus ? ">" : " ",
                      static_cast<long long>((r[i].at - r.front().at).count()),
                      r[i].from_board ? "board -> PC" : "PC -> board");
        lines.push_back(std::string(head) + "  " + DescribeDatagram(r[i].bytes));
    }
    return lines;
}

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

struct Counts {
    int passed = 0, failed = 0, not_applicable = 0;
};

Counts Count(const std::vector<RuleResult>& results) {
    Counts c;
    for (const auto& r : results) {
        if (r.verdict.outcome == Outcome::kPass)
            ++c.passed;
        else if (r.verdict.outcome == Outcome::kFail)
            ++c.failed;
        else
            ++c.not_applicable;
    }
    return c;
}

}  // namespace

std::string TextReport(const std::vector<RuleResult>& results, const std::string& target, int port, Millis elapsed) {
    std::string out = "Board check of " + target + ", UDP port " + Num(port) + " (reliable mode), " +
                      Num(elapsed.count()) + " ms\n\n";
    int n = 0;
    for (const RuleResult& r : results) {
        char head[32];
        std::snprintf(head, sizeof head, "%2d  %-4s  ", ++n,
                      r.verdict.outcome == Outcome::kPass   ? "PASS"
                      : r.verdict.outcome == Outcome::kFail ? "FAIL"
                                                            : "N/A");
        out += head + r.sentence + "\n";
        if (r.verdict.outcome == Outcome::kPass) continue;
        out += "            " + r.verdict.detail + "\n";
        if (r.verdict.outcome != Outcome::kFail) continue;
        if (!r.verdict.expected.empty()) out += "            Expected: " + r.verdict.expected + "\n";
        for (const std::string& line : Around(r)) out += "          " + line + "\n";
    }
    const Counts c = Count(results);
    out += "\n" + std::string(c.failed == 0 ? "PASSED" : "FAILED") + ": " + Num(c.passed) + " passed, " +
           Num(c.failed) + " failed, " + Num(c.not_applicable) + " not applicable.\n";
    return out;
}

std::string JsonReport(const std::vector<RuleResult>& results, const std::string& target, int port, Millis elapsed) {
    const Counts c = Count(results);
    std::string out = "{\"command\":\"check-board\",\"result\":" + JsonString(c.failed == 0 ? "ok" : "failed") +
                      ",\"target\":" + JsonString(target) + ",\"port\":" + Num(port) + ",\"passed\":" + Num(c.passed) +
                      ",\"failed\":" + Num(c.failed) + ",\"not_applicable\":" + Num(c.not_applicable) +
                      ",\"elapsed_ms\":" + Num(elapsed.count()) + ",\"rules\":[";
    for (std::size_t i = 0; i < results.size(); ++i) {
        const RuleResult& r = results[i];
        if (i) out += ",";
        out += "{\"id\":" + JsonString(r.id) + ",\"rule\":" + JsonString(r.sentence) +
               ",\"result\":" + JsonString(OutcomeWord(r.verdict.outcome));
        if (r.verdict.outcome != Outcome::kPass) out += ",\"detail\":" + JsonString(r.verdict.detail);
        if (r.verdict.outcome == Outcome::kFail) {
            out += ",\"expected\":" + JsonString(r.verdict.expected) + ",\"datagrams\":[";
            const auto lines = Around(r);
            for (std::size_t j = 0; j < lines.size(); ++j) out += (j ? "," : "") + JsonString(lines[j]);
            out += "]";
        }
        out += "}";
    }
    return out + "]}";
}

std::string DescribeDatagram(std::span<const std::uint8_t> datagram) {
    const auto h = wire::DecodeHeader(datagram);
    if (!h) return "Short datagram, " + Num(static_cast<long long>(datagram.size())) + " bytes";
    std::string info = TypeName(h->type) + " seq=" + Num(h->seq);
    if (h->flag == wire::FLAG_ACK_REQUEST)
        info += " flag=ACK?";
    else if (h->flag == wire::FLAG_PC_CONTROL)
        info += " flag=control";
    else if (h->flag != 0)
        info += " flag=" + Num(h->flag);
    if (h->type == wire::DATA) info += " len=" + Num(static_cast<long long>(datagram.size() - wire::kHeaderSize));
    return info;
}

}  // namespace boardcheck
