#include "board_check_scripts.h"

#include <algorithm>
#include <set>

#include "bk_ext.h"
#include "board_check_extensions.h"
#include "board_check_record.h"
#include "reliable/wire.h"

namespace boardcheck {

Exchange::Exchange(BoardLink& link, Millis bound) : link_(link), deadline_(link.Now() + bound) {}

void Exchange::Send(std::uint8_t type, std::uint8_t flag, std::uint16_t seq, std::size_t payload_bytes) {
    if (path_error_ != PathError::kNone) return;
    Bytes payload(payload_bytes);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>('a' + (seq + i) % 26);
    SendBytes(wire::BuildDatagram(wire::Header{type, flag, seq}, payload));
}

void Exchange::SendBytes(const Bytes& datagram) {
    if (path_error_ != PathError::kNone) return;
    record_.push_back(Event{link_.Now(), false, datagram});
    link_.Send(datagram);
    path_error_ = link_.TakePathError();
}

bool Exchange::ListenUntil(Millis until, const StopWhen& stop) {
    until = std::min(until, deadline_);
    while (path_error_ == PathError::kNone) {
        auto d = link_.Receive(until);
        if (!d) {
            path_error_ = link_.TakePathError();
            return false;
        }
        record_.push_back(Event{link_.Now(), true, std::move(*d)});
        if (stop && stop(record_.back())) return true;
    }
    return false;
}

bool Exchange::Listen(Millis wait, const StopWhen& stop) { return ListenUntil(link_.Now() + wait, stop); }

bool Exchange::Await(Millis wait, std::uint8_t type, std::optional<std::uint16_t> seq) {
    return Listen(wait, [&](const Event& e) {
        const auto s = Read(e);
        return s && s->type == type && (!seq || s->seq == *seq);
    });
}

void Exchange::ListenQuiet(Millis quiet, Millis most) {
    const Millis end = std::min(link_.Now() + most, deadline_);
    while (ListenUntil(std::min(link_.Now() + quiet, end), [](const Event&) { return true; })) {}
}

namespace {

constexpr std::size_t kPayload = 4;

// Waits of the scripts, in `Timing::answer` units where they wait for an answer.
Millis Fraction(Millis m, int divisor) { return Millis(std::max<long long>(1, m.count() / divisor)); }
// Time the DISCONNECT that starts an exchange gets, answered or not.
Millis Settle(const Timing& t) { return Fraction(t.answer, 10); }
// A silence that ends a burst of the board's datagrams.
Millis Quiet(const Timing& t) { return Fraction(t.answer, 50); }

// Every exchange starts from the same state: not connected, and whatever the
// board still had in flight from the previous exchange arrived before the CONNECT.
void Reset(Exchange& x, const Timing& t) {
    x.Send(wire::DISCONNECT, wire::FLAG_PC_CONTROL, 0);
    const Millis end = x.Now() + Settle(t);
    if (x.Await(Settle(t), wire::DISCONNECT)) x.ListenQuiet(Quiet(t), end - x.Now());
}

bool Connect(Exchange& x, const Timing& t) {
    x.Send(wire::CONNECT, wire::FLAG_NONE, 0);
    return x.Await(t.answer, wire::CONNECT);
}

// Waits for ACK `seq`; an ACK of a later number ends the wait too (the board
// answered, with the wrong number). True when ACK `seq` came.
bool AwaitAck(Exchange& x, const Timing& t, std::uint16_t seq) {
    x.Listen(t.answer, [seq](const Event& e) {
        const auto s = Read(e);
        return s && s->type == wire::ACK && SeqDiff(s->seq, seq) >= 0;
    });
    const auto last = x.record().empty() ? std::nullopt : Read(x.record().back());
    return last && last->from_board && last->type == wire::ACK && last->seq == seq;
}

// Sends DATA `seq` with flag 1 and waits for its ACK.
bool FlaggedData(Exchange& x, const Timing& t, std::uint16_t seq) {
    x.Send(wire::DATA, wire::FLAG_ACK_REQUEST, seq, kPayload);
    return AwaitAck(x, t, seq);
}

void ScriptContact(Exchange& x, const Timing& t) {
    Reset(x, t);
    if (!Connect(x, t)) return;
    // A board in the reliable mode answers this gap with a RESEND and keeps
    // nothing of it; a board in plain mode with echo sends the same bytes back.
    x.Send(wire::DATA, wire::FLAG_NONE, kContactProbeSeq, kPayload);
    const Bytes probe = x.record().back().bytes;
    x.Listen(t.answer, [&probe](const Event& e) {
        const auto s = Read(e);
        return e.bytes == probe || (s && (s->type == wire::RESEND || s->type == wire::ACK));
    });
}

void ScriptAck(Exchange& x, const Timing& t) {
    Reset(x, t);
    if (!Connect(x, t)) return;
    FlaggedData(x, t, 0);
    x.Send(wire::DATA, wire::FLAG_NONE, 1, kPayload);
    FlaggedData(x, t, 2);
    // Room for an ACK of the unflagged packet that comes late.
    x.Listen(Fraction(t.answer, 10));
}

void ScriptGap(Exchange& x, const Timing& t) {
    Reset(x, t);
    if (!Connect(x, t)) return;
    if (!FlaggedData(x, t, 0)) return;
    // DATA 1 "lost" on the way.
    x.Send(wire::DATA, wire::FLAG_ACK_REQUEST, 2, kPayload);
    x.Await(t.answer, wire::RESEND);
    // Going back as the PC does on RESEND 1.
    x.Send(wire::DATA, wire::FLAG_NONE, 1, kPayload);
    FlaggedData(x, t, 2);
}

void ScriptDuplicate(Exchange& x, const Timing& t) {
    Reset(x, t);
    if (!Connect(x, t)) return;
    if (!FlaggedData(x, t, 0) || !FlaggedData(x, t, 1)) return;
    // Lets a late or duplicated ACK 0 of the network arrive before the copy goes out,
    // so that what follows the copy is the board's answer to it.
    x.Listen(Fraction(t.answer, 10));
    // A late copy of DATA 0, flagged so that a board that takes it for new asks for trouble.
    x.Send(wire::DATA, wire::FLAG_ACK_REQUEST, 0, kPayload);
    x.Listen(Fraction(t.answer, 2));
    FlaggedData(x, t, 2);
}

void ScriptDisconnect(Exchange& x, const Timing& t) {
    Reset(x, t);
    if (!Connect(x, t)) return;
    x.Send(wire::DISCONNECT, wire::FLAG_PC_CONTROL, 0);
    x.Await(t.answer, wire::DISCONNECT);
}

void ScriptReconnect(Exchange& x, const Timing& t) {
    Reset(x, t);
    if (!Connect(x, t)) return;
    if (!FlaggedData(x, t, 0) || !FlaggedData(x, t, 1)) return;
    // Connecting again without a disconnect: both sides number from 0 again.
    Connect(x, t);
    FlaggedData(x, t, 0);
}

// A DATA held back, and then the go-back that the board's RESEND asks for:
// the PC has no timer, so only the board's own can ask again.
void ScriptHeldBack(Exchange& x, const Timing& t) {
    Reset(x, t);
    if (!Connect(x, t)) return;
    if (!FlaggedData(x, t, 0)) return;
    x.Send(wire::DATA, wire::FLAG_ACK_REQUEST, 2, kPayload);
    if (!x.Await(t.answer, wire::RESEND)) return;
    // Until the board asks for 1 again: a fast timer's probe may come before
    // DATA 2 reaches it, so the RESEND awaited above may be that probe and the
    // next one the gap's answer (JudgeRepeatsResend reads it the same way).
    x.Listen(t.board_timer + Quiet(t), [&x](const Event& e) {
        const auto s = Read(e);
        return s && s->type == wire::RESEND && s->seq == 1 && !NetworkCopy(x.record(), x.record().size() - 1);
    });
}

// The numbers of the board's DATA in `r` from `from` on, as distances from
// `base`; its probes (empty DATA far ahead) are no numbers of its data.
std::set<int> NumbersSeen(const Record& r, std::size_t from, std::uint16_t base) {
    std::set<int> seen;
    std::optional<std::uint16_t> highest;
    for (std::size_t i = from; i < r.size(); ++i) {
        const auto s = Read(r[i]);
        if (!s || !s->from_board || s->type != wire::DATA || IsProbe(*s, highest)) continue;
        seen.insert(SeqDiff(s->seq, base));
        if (!highest || SeqDiff(s->seq, *highest) > 0) highest = s->seq;
    }
    return seen;
}

// True when a number between the lowest and the highest seen has not come yet.
bool HasHole(const std::set<int>& seen) {
    return !seen.empty() && static_cast<int>(seen.size()) != *seen.rbegin() - *seen.begin() + 1;
}

// The board's own data after a connection: the PC stays silent first (no ACK),
// so the board must go back or probe by itself; then the PC asks for a RESEND
// of the number after the oldest one.
void ScriptBoardData(Exchange& x, const Timing& t) {
    Reset(x, t);
    if (!Connect(x, t)) return;
    if (!x.Await(t.answer, wire::DATA)) return;
    const Millis first_at = x.Now();
    const std::size_t first = x.record().size() - 1;
    const std::uint16_t base = Read(x.record().back())->seq;
    std::set<int> seen{0};
    std::uint16_t highest = base;
    // The first pass, until the board repeats itself or probes or stays
    // silent; a board whose burst never ends is cut off.
    const Millis burst_end = first_at + t.board_timer + t.answer;
    while (true) {
        bool again = false;
        const bool stopped = x.ListenUntil(std::min(x.Now() + t.board_timer, burst_end), [&](const Event& e) {
            const auto s = Read(e);
            if (!s || s->type == wire::CONNECT || NetworkCopy(x.record(), x.record().size() - 1)) return false;
            if (s->type == wire::DATA && !IsProbe(*s, highest) && seen.insert(SeqDiff(s->seq, base)).second) {
                if (SeqDiff(s->seq, highest) > 0) highest = s->seq;
                return true;  // the silence starts over
            }
            again = true;
            return true;
        });
        if (!stopped || again) break;
    }
    // The rest of the burst; numbers lost on the way come with the board's go-backs.
    const Millis fill_end = std::min(x.Now() + t.board_timer, first_at + 2 * t.board_timer + t.answer);
    while (true) {
        // So that the RESEND does not cross a go-back.
        x.ListenQuiet(Quiet(t), Fraction(t.answer, 2));
        if (!HasHole(NumbersSeen(x.record(), first, base)) || x.Now() >= fill_end) break;
        if (!x.ListenUntil(fill_end, [](const Event&) { return true; })) break;
    }
    seen = NumbersSeen(x.record(), first, base);
    const int lowest = *seen.begin();
    const int asked = seen.count(lowest + 1) ? lowest + 1 : lowest;
    const auto asked_seq = static_cast<std::uint16_t>(base + asked);
    x.Send(wire::RESEND, wire::FLAG_NONE, asked_seq);
    if (x.Await(t.answer, wire::DATA, asked_seq)) x.ListenQuiet(Fraction(t.answer, 10), Fraction(t.answer, 2));
}

}  // namespace

void ScriptExtensions(Exchange& x, const Timing& t) {
    Reset(x, t);
    if (!Connect(x, t)) return;
    const auto offer = BlockOf(x.record().back());
    // A board that announces nothing hears nothing more than a bare CONNECT.
    if (!offer || offer->role != BK_EXT_ANSWER) return;
    const std::uint32_t board = offer->tag;
    x.SendBytes(WithBlock(wire::CONNECT, wire::FLAG_PC_CONTROL, 0, BK_EXT_ACCEPT, kCheckTag, board));
    if (!FlaggedData(x, t, 0)) return;
    // A copy of the request, as the command line repeats it: the board keeps its counters.
    Connect(x, t);
    if (!FlaggedData(x, t, 1)) return;
    // DATA 2 "lost" on the way.
    x.Send(wire::DATA, wire::FLAG_NONE, 3, kPayload);
    x.Send(wire::DATA, wire::FLAG_ACK_REQUEST, 4, kPayload);
    x.Listen(t.answer, [](const Event& e) {
        std::uint8_t bits = 0;
        const std::uint8_t* list = nullptr;
        std::size_t list_bytes = 0;
        const auto s = Read(e);
        return s && s->type == wire::RESEND && s->seq == 2 &&
               bk_ext_decode_selective(e.bytes.data(), e.bytes.size(), &bits, &list, &list_bytes) &&
               bk_ext_list_holds(list, list_bytes, 0) && bk_ext_list_holds(list, list_bytes, 1);
    });
    x.Send(wire::DATA, wire::FLAG_NONE, 2, kPayload);
    if (offer->keep == 0) {
        // A board that keeps nothing dropped 3 and 4: the go-back.
        x.Send(wire::DATA, wire::FLAG_NONE, 3, kPayload);
        x.Send(wire::DATA, wire::FLAG_ACK_REQUEST, 4, kPayload);
    }
    if (!AwaitAck(x, t, 4)) return;
    x.Send(wire::DATA, wire::FLAG_NONE, 3, kPayload);
    AwaitAck(x, t, 4);
    x.Send(wire::DATA, BK_FLAG_LAST, 5, kPayload);
    AwaitAck(x, t, 5);
    // The board's report says it uses the extensions: a RESEND of its first
    // DATA here draws its own DATA again, which carry its tag's mark now.
    for (std::size_t i = 0; i < x.record().size(); ++i) {
        const auto s = Read(x.record()[i]);
        if (!s || !s->from_board || s->type != wire::DATA || s->payload == 0) continue;
        x.Send(wire::RESEND, wire::FLAG_NONE, s->seq);
        x.Await(t.answer, wire::DATA, s->seq);
        break;
    }
    x.SendBytes(WithBlock(wire::DISCONNECT, wire::FLAG_PC_CONTROL, 6, BK_EXT_REQUEST, kStaleTag, board));
    x.Listen(Fraction(t.answer, 5), [](const Event& e) {
        const auto s = Read(e);
        return s && s->type == wire::DISCONNECT;
    });
    if (!FlaggedData(x, t, 6)) return;
    x.SendBytes(WithBlock(wire::DISCONNECT, wire::FLAG_PC_CONTROL, 7, BK_EXT_REQUEST, kCheckTag, board));
    x.Await(t.answer, wire::DISCONNECT);
}

// connect, accept and DATA 0, the copy and DATA 1, the list, the hole, the
// duplicate, the end, the board's DATA again, the stale DISCONNECT, DATA 6, the DISCONNECT
Millis ExtensionsBound(const Timing& t) { return Settle(t) + 11 * t.answer + Fraction(t.answer, 5); }

void RunScript(ExchangeKind kind, Exchange& x, const Timing& t) {
    switch (kind) {
        case ExchangeKind::kContact:
            return ScriptContact(x, t);
        case ExchangeKind::kBoardData:
            return ScriptBoardData(x, t);
        case ExchangeKind::kAck:
            return ScriptAck(x, t);
        case ExchangeKind::kGap:
            return ScriptGap(x, t);
        case ExchangeKind::kDuplicate:
            return ScriptDuplicate(x, t);
        case ExchangeKind::kDisconnect:
            return ScriptDisconnect(x, t);
        case ExchangeKind::kReconnect:
            return ScriptReconnect(x, t);
        case ExchangeKind::kHeldBack:
            return ScriptHeldBack(x, t);
        case ExchangeKind::kExtensions:
            return ScriptExtensions(x, t);
    }
}

// The sum of the waits of each script, in the order it waits.
Millis ScriptBound(ExchangeKind kind, const Timing& t) {
    const Millis a = t.answer;
    switch (kind) {
        case ExchangeKind::kContact:
            return Settle(t) + 2 * a;
        case ExchangeKind::kBoardData:
            // connect, first DATA, first pass and go-backs, rest of the go-back, the RESEND's answer
            return Settle(t) + 2 * a + (2 * t.board_timer + a) + Fraction(a, 2) + a + Fraction(a, 2);
        case ExchangeKind::kAck:
            return Settle(t) + 3 * a + Fraction(a, 10);
        case ExchangeKind::kGap:
            return Settle(t) + 4 * a;
        case ExchangeKind::kDuplicate:
            return Settle(t) + 4 * a + Fraction(a, 10) + Fraction(a, 2);
        case ExchangeKind::kDisconnect:
            return Settle(t) + 2 * a;
        case ExchangeKind::kReconnect:
            return Settle(t) + 5 * a;
        case ExchangeKind::kHeldBack:
            // connect, DATA 0, the RESEND, the board's own RESEND
            return Settle(t) + 3 * a + t.board_timer + Quiet(t);
        case ExchangeKind::kExtensions:
            return ExtensionsBound(t);
    }
    return Millis(0);
}

Millis UnansweredContactBound(const Timing& t) { return Settle(t) + t.answer; }

void ScriptWrap(Exchange& x, const Timing& t) {
    Reset(x, t);
    if (!Connect(x, t)) return;
    std::optional<std::uint16_t> expected;
    bool reached_top = false;
    while (x.Listen(t.board_timer, [](const Event&) { return true; })) {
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
}

Millis WrapBound(const Timing& t) { return Settle(t) + t.long_run + 2 * t.answer; }

void ScriptGoodbye(Exchange& x, const Timing& t) {
    x.Send(wire::DISCONNECT, wire::FLAG_PC_CONTROL, 0);
    x.Await(GoodbyeBound(t), wire::DISCONNECT);
}

Millis GoodbyeBound(const Timing& t) { return Fraction(t.answer, 5); }

}  // namespace boardcheck
