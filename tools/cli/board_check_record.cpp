/*
 * Turns raw datagrams into facts the scripts and judges can ask about. Read decodes one header;
 * Find scans a record by sender, type and number, and the other searches build on these two,
 * passing kNone along so that a search after something that never came finds nothing.
 * BoardMissedData, AckLost and NetworkCopy infer from the order and timing of the record what the
 * network lost or copied. Nothing here keeps state: each answer is worked out afresh from the
 * record, which must be in order of time.
 */
#include "board_check_record.h"

#include <algorithm>
#include <cstdio>

#include "reliable/wire.h"

namespace boardcheck {

std::optional<Seen> Read(const Event& e) {
    const auto h = wire::DecodeHeader(e.bytes);
    if (!h) return std::nullopt;
    return Seen{h->type, h->flag, h->seq, e.bytes.size() - wire::kHeaderSize, e.from_board};
}

// With `highest` 5, an empty DATA 6 is simply the next packet (difference 1), while an empty DATA
// 7 is a probe. An older number gives a negative difference and so counts as a repeat of data.
bool IsProbe(const Seen& s, std::optional<std::uint16_t> highest) {
    if (!s.from_board || s.type != wire::DATA || s.payload != 0) return false;
    return highest ? SeqDiff(s.seq, *highest) > 1 : s.seq != 0;
}

std::size_t Find(const Record& r, bool from_board, std::uint8_t type, std::optional<std::uint16_t> seq,
                 std::size_t from, std::size_t to) {
    if (from == kNone) return kNone;
    for (std::size_t i = from; i < r.size() && i < to; ++i) {
        const auto s = Read(r[i]);
        if (s && s->from_board == from_board && s->type == type && (!seq || s->seq == *seq)) return i;
    }
    return kNone;
}

std::size_t FindPc(const Record& r, std::uint8_t type, std::optional<std::uint16_t> seq, std::size_t from) {
    return Find(r, false, type, seq, from);
}

std::size_t FindBoard(const Record& r, std::uint8_t type, std::optional<std::uint16_t> seq, std::size_t from,
                      std::size_t to) {
    return Find(r, true, type, seq, from, to);
}

std::size_t ExchangeStart(const Record& r) { return FindPc(r, wire::CONNECT, std::nullopt); }

std::size_t ConnectAnswer(const Record& r) { return FindBoard(r, wire::CONNECT, std::nullopt, ExchangeStart(r)); }

// The result is an index to start from and may equal r.size(). With the CONNECT at 2 and its
// answer at 4 it is 5; with no answer it is 3.
std::size_t AfterAnswer(const Record& r) {
    const std::size_t c = ExchangeStart(r);
    if (c == kNone) return 0;
    const std::size_t a = FindBoard(r, wire::CONNECT, std::nullopt, c);
    return (a == kNone ? c : a) + 1;
}

bool BoardMissedData(const Record& r, std::size_t from, std::size_t to) {
    if (from == kNone) return false;
    // The numbers the PC sent since its latest CONNECT, and the board's ACKs
    // since then: a RESEND of a number the board acknowledged is no loss.
    std::vector<std::uint16_t> sent;
    bool any_acked = false;
    std::uint16_t acked = 0;
    // Starts at 0 rather than at `from`: what was sent and acknowledged before the window decides
    // whether a RESEND inside it means a loss.
    for (std::size_t i = 0; i < r.size() && i < to; ++i) {
        const auto s = Read(r[i]);
        if (!s) continue;
        if (!s->from_board) {
            if (s->type == wire::CONNECT) {
                sent.clear();
                any_acked = false;
            }
            if (s->type == wire::DATA) sent.push_back(s->seq);
            continue;
        }
        if (s->type == wire::ACK && (!any_acked || SeqDiff(s->seq, acked) > 0)) {
            any_acked = true;
            acked = s->seq;
        }
        if (i < from || s->type != wire::RESEND) continue;
        // After DATA 0, ACK 0 and DATA 2, a RESEND 1 is no loss, since 1 was never sent. Once DATA
        // 1 has gone out, another RESEND 1 is one.
        const bool was_sent = std::find(sent.begin(), sent.end(), s->seq) != sent.end();
        const bool was_acked = any_acked && SeqDiff(acked, s->seq) >= 0;
        if (was_sent && !was_acked) return true;
    }
    return false;
}

bool AckLost(const Record& r, std::size_t data) {
    const auto sent = data < r.size() ? Read(r[data]) : std::nullopt;
    if (!sent || sent->from_board || sent->type != wire::DATA || sent->flag != wire::FLAG_ACK_REQUEST) return false;
    bool asked_next = false;
    for (std::size_t i = data + 1; i < r.size(); ++i) {
        const auto s = Read(r[i]);
        if (!s) continue;
        if (!s->from_board && s->type == wire::CONNECT) break;
        if (!s->from_board) continue;
        if (s->type == wire::ACK && s->seq == sent->seq) return false;
        // The cast wraps 65535 + 1 to 0; without it the sum would be the int 65536, which no
        // number equals. The scan goes on after a match, because ACK n may still arrive late and
        // prove that nothing was lost.
        if (s->type == wire::RESEND && s->seq == static_cast<std::uint16_t>(sent->seq + 1)) asked_next = true;
    }
    // A board that never acknowledges anything shows no lost ACK, only its own fault.
    const bool acknowledges = std::any_of(r.begin(), r.end(), [](const Event& e) {
        const auto s = Read(e);
        return s && s->from_board && s->type == wire::ACK;
    });
    return asked_next && acknowledges;
}

bool NetworkCopy(const Record& r, std::size_t i) {
    // Longer than a path holds a reordered copy back. A board's own repeat within
    // it (a round-trip timer's first doublings from a few milliseconds) is taken
    // for a copy too: the rules that want a repeat see the later, longer-spaced ones.
    constexpr Millis kCopyWindow{20};
    if (i >= r.size() || !r[i].from_board) return false;
    // Walks back from i - 1 and stops at the first datagram more than 20 ms older. Equal bytes at
    // 100 and 120 ms are a copy, at 100 and 121 ms a repeat.
    for (std::size_t j = i; j-- > 0 && r[i].at - r[j].at <= kCopyWindow;)
        if (r[j].from_board && r[j].bytes == r[i].bytes) return true;
    return false;
}

std::size_t FindEcho(const Record& r) {
    for (std::size_t i = 0; i < r.size(); ++i) {
        // A bare header is skipped: with no payload, equal bytes may be the board's own packet of
        // the same number.
        if (!r[i].from_board || r[i].bytes.size() <= wire::kHeaderSize) continue;
        for (std::size_t j = 0; j < i; ++j) {
            const auto s = Read(r[j]);
            if (s && !s->from_board && s->type == wire::DATA && r[j].bytes == r[i].bytes) return i;
        }
    }
    return kNone;
}

std::string WhatCame(const Record& r, std::size_t from) {
    // Goes by the raw bytes without Read, so a datagram too short for a header is reported as
    // well.
    for (std::size_t i = from; from != kNone && i < r.size(); ++i)
        if (r[i].from_board) return "; the board sent " + DescribeDatagram(r[i].bytes) + " instead";
    return "; the board sent nothing";
}

}  // namespace boardcheck
