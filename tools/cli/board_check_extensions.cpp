/*
 * Builds datagrams that carry an extension block, and judges from an exchange's record how the
 * board handled the extensions. Each judge starts with Open, which finds the board's answer to the
 * CONNECT and the PC's accept, and then walks forward through the script: the index of one
 * datagram is where the search for the next begins. A step that never happened makes the row not
 * applicable, so an early failure does not spread to the later rows. The judges keep no state
 * between them and read the record afresh, so their order does not matter. The doubt in a verdict
 * separates a missing answer from what the record proves.
 */
#include "board_check_extensions.h"

#include <functional>
#include <map>
#include <string>
#include <utility>

#include "board_check_record.h"
#include "board_check_verdicts.h"
#include "reliable/wire.h"

namespace boardcheck {

// Lays the datagram out as header, then block, and nothing after it. Only role, the two tags and
// the largest datagram are set; the block's other fields, such as answered and keep, stay zero
// from the initializer.
Bytes WithBlock(std::uint8_t type, std::uint8_t flag, std::uint16_t seq, std::uint8_t role, std::uint32_t tag,
                std::uint32_t peer_tag) {
    Bytes d(wire::kHeaderSize + BK_EXT_BLOCK_BYTES);
    wire::EncodeHeader(d.data(), wire::Header{type, flag, seq});
    bk_ext_block b{};
    b.role = role;
    b.tag = tag;
    b.peer_tag = peer_tag;
    b.max_datagram = static_cast<std::uint16_t>(wire::kMaxAccepted);
    bk_ext_encode_block(d.data() + wire::kHeaderSize, &b);
    return d;
}

// Decodes from the whole datagram, header included, so nullopt stands for any datagram the decoder
// does not accept as carrying a block. The judges use that to tell a plain CONNECT from one with
// extensions.
std::optional<bk_ext_block> BlockOf(const Event& e) {
    bk_ext_block b{};
    if (!bk_ext_decode_block(e.bytes.data(), e.bytes.size(), &b)) return std::nullopt;
    return b;
}

namespace {

// The first datagram in [from, end) that `pred` takes; kNone when none does or `from` is kNone.
std::size_t FindIf(const Record& r, std::size_t from, const std::function<bool(const Event&, const Seen&)>& pred) {
    // Lets searches be chained without a check between them: a step that was not found gives
    // kNone, and the search that starts there gives kNone too.
    if (from == kNone) return kNone;
    for (std::size_t i = from; i < r.size(); ++i) {
        // A datagram that Read cannot make sense of is passed over, so the predicate sees only
        // parsed ones.
        const auto s = Read(r[i]);
        if (s && pred(r[i], *s)) return i;
    }
    return kNone;
}

// The exchange as far as the accept: the board's answer and its block.
struct Opened {
    std::size_t answer = kNone;
    std::size_t accept = kNone;
    // Holds the board's block only when not_judged is empty; until then it is all zero, and a keep
    // or tag of 0 in it means nothing.
    bk_ext_block offer{};
    std::optional<Verdict> not_judged;  // why the row has no verdict of its own
};

// Tells apart two reasons for having no verdict: no answer at all may be loss and carries a doubt,
// while an answer without a block in the answer role shows a board without extensions. A missing
// accept does not set not_judged; NeedsAnnounced checks for it.
Opened Open(const Record& r) {
    Opened o;
    o.answer = ConnectAnswer(r);
    if (o.answer == kNone) {
        o.not_judged = NotApplicable("needs an answer to the PC's CONNECT (rule connect-answer)", Doubt::kAnswerMissing,
                                     ExchangeStart(r));
        return o;
    }
    const auto block = BlockOf(r[o.answer]);
    if (!block || block->role != BK_EXT_ANSWER) {
        o.not_judged = NotApplicable("the board announces no extensions");
        return o;
    }
    o.offer = *block;
    // The search starts at the board's answer, so the PC's opening CONNECT, which comes before it,
    // cannot be taken for the accept.
    o.accept = FindIf(r, o.answer, [](const Event& e, const Seen& s) {
        return !s.from_board && s.type == wire::CONNECT && BlockOf(e).has_value();
    });
    return o;
}

// What the rows after the announcement need first.
std::optional<Verdict> NeedsAnnounced(const Record& r, const Opened& o) {
    // Goes first because it keeps the more exact reason Open found. The next test runs
    // JudgeExtAnnounced again on the same record; that judge must not call this function in turn,
    // or the two would recurse.
    if (o.not_judged) return o.not_judged;
    if (o.accept == kNone || JudgeExtAnnounced(r).outcome != Outcome::kPass)
        return NotApplicable("needs a valid announcement (rule ext-announce)");
    return std::nullopt;
}

// Used by the rows that expect DATA 3 and 4 to be kept while 2 is missing. A board that announces
// a keep of 0 has said it does not do that, so those rows do not apply to it.
std::optional<Verdict> NeedsKeep(const Opened& o) {
    if (o.offer.keep == 0) return NotApplicable("the board keeps nothing past a hole (its keep is 0)");
    return std::nullopt;
}

// Where the board's answers to the PC's datagram at `from` end: at the PC's
// next datagram (the script sends it once the answer came, or gave up).
std::size_t AnswersEnd(const Record& r, std::size_t from) {
    // Has to come before the addition: kNone + 1 is no longer kNone, so FindIf would not recognize
    // the missing start.
    if (from == kNone) return kNone;
    // Starts one past `from`, or the PC's own datagram would be found as its own end. With the PC
    // sending at 7 and 9 and the board answering at 8, the result is 9, an end that is itself
    // excluded.
    const std::size_t next = FindIf(r, from + 1, [](const Event&, const Seen& s) { return !s.from_board; });
    return next == kNone ? r.size() : next;
}

// What the board sent in [from, to), for a failure's detail: its ACKs and RESENDs.
std::string Answers(const Record& r, std::size_t from, std::size_t to) {
    std::string out;
    // A missing start becomes the record's size, so the loop does not run and the text says that
    // nothing came. The second bound covers an end beyond the record.
    for (std::size_t i = from == kNone ? r.size() : from; i < to && i < r.size(); ++i) {
        const auto s = Read(r[i]);
        if (!s || !s->from_board || (s->type != wire::ACK && s->type != wire::RESEND)) continue;
        out += (out.empty() ? "" : ", ") + DescribeDatagram(r[i].bytes);
    }
    return out.empty() ? "no ACK or RESEND" : out;
}

std::string Describe(const Record& r, std::size_t i) { return i == kNone ? "nothing" : DescribeDatagram(r[i].bytes); }

}  // namespace

// Checks the announcement field by field and stops at the first wrong one. It calls Open but not
// NeedsAnnounced, which itself depends on this verdict.
Verdict JudgeExtAnnounced(const Record& r) {
    const Opened o = Open(r);
    if (o.not_judged) return *o.not_judged;
    const std::size_t request = ExchangeStart(r);
    // Read's result is used without a test, so this must stay behind the return above: only an
    // exchange whose CONNECT was answered gets here.
    const std::uint16_t asked = Read(r[request])->seq;
    const bk_ext_block& b = o.offer;
    const std::string expected =
        "CONNECT + block {answer, its tag, peer tag 0, answered " + Num(asked) + ", max datagram >= 5, reserved 0}";
    if (b.peer_tag != 0)
        return Fail("the answer names a PC tag (" + Num(b.peer_tag) + ") though the PC's request had none", expected,
                    o.answer);
    if (b.answered != asked)
        return Fail("the answer says it answers CONNECT " + Num(b.answered) + ", the request was " + Num(asked),
                    expected, o.answer);
    // A datagram must have room for the header and at least one payload byte, which is the 5 in
    // the expected text.
    if (b.max_datagram < wire::kHeaderSize + 1)
        return Fail("the answer announces a max datagram of " + Num(b.max_datagram) + " bytes", expected, o.answer);
    return Pass();
}

// Judges the copy in two steps: the CONNECT that answers it must carry the tag from the
// announcement, and DATA 1 must then be acknowledged as the next number. The tag alone could match
// on a board that kept it but reset its counters.
Verdict JudgeExtCopyKept(const Record& r) {
    const Opened o = Open(r);
    if (auto n = NeedsAnnounced(r, o)) return *n;
    // The copy is a CONNECT from the PC without a block; the accept has one, which is how the two
    // are told apart after the same starting point.
    const std::size_t copy = FindIf(r, o.accept, [](const Event& e, const Seen& s) {
        return !s.from_board && s.type == wire::CONNECT && !BlockOf(e);
    });
    if (copy == kNone) return NotApplicable("needs an ACK of DATA 0 after the accept", Doubt::kAnswerMissing, o.accept);
    const std::size_t again = FindBoard(r, wire::CONNECT, std::nullopt, copy);
    if (again == kNone)
        return Fail("no CONNECT answered the copy of the request", "CONNECT + block with the same tag", copy,
                    Doubt::kAnswerMissing);
    const auto block = BlockOf(r[again]);
    // A board whose DATA flowed before the check's accept reached it does
    // not know yet that the PC uses the extensions, and rightly takes the
    // copy for a new connection: so when the accept may have been lost, the
    // exchange runs again, and only a board that restarts every time fails.
    if (!block)
        return Fail("the copy of the request was answered with " + Describe(r, again) + " without a block",
                    "CONNECT + block with the connection's tag " + Num(o.offer.tag) + " (the copy changes nothing)",
                    again);
    if (block->tag != o.offer.tag)
        return Fail("the copy of the request was answered with " + Describe(r, again) + " under tag " + Num(block->tag),
                    "CONNECT + block with the connection's tag " + Num(o.offer.tag) + " (the copy changes nothing)",
                    again, Doubt::kAnswerMissing);
    const std::size_t data = FindPc(r, wire::DATA, 1, copy);
    const std::size_t end = AnswersEnd(r, data);
    // When the PC sent no DATA 1 after the copy, the matching tag decides alone. Otherwise ACK 1
    // must come before the PC's next datagram.
    if (data == kNone || FindBoard(r, wire::ACK, 1, data, end) != kNone) return Pass();
    // RESEND 0: it expects 0 again, so the copy restarted its numbers.
    const std::size_t restarted = FindBoard(r, wire::RESEND, 0, data, end);
    return Fail("after the copy the board answered DATA 1 with " + Answers(r, data, end) +
                    (restarted != kNone ? " (it restarted its counters)" : ""),
                "ACK 1: the copy keeps the connection's numbers", restarted != kNone ? restarted : data,
                Doubt::kAnswerMissing);
}

// The PC leaves out DATA 2 and sends 3 onward, so the evidence lies between its DATA 3 and its
// later DATA 2. Each RESEND 2 in that stretch is examined, and one that lists both kept numbers is
// enough.
Verdict JudgeExtSelectiveList(const Record& r) {
    const Opened o = Open(r);
    if (auto n = NeedsAnnounced(r, o)) return *n;
    if (auto n = NeedsKeep(o)) return *n;
    const std::size_t d3 = FindPc(r, wire::DATA, 3, o.accept);
    if (d3 == kNone) return NotApplicable("needs ACK 1 (rule ext-copy-kept)", Doubt::kAnswerMissing);
    const std::size_t d2 = FindPc(r, wire::DATA, 2, d3);
    std::size_t last = kNone;
    for (std::size_t i = d3; i < (d2 == kNone ? r.size() : d2); ++i) {
        const auto s = Read(r[i]);
        if (!s || !s->from_board || s->type != wire::RESEND || s->seq != 2) continue;
        // Remembered before the list is decoded, so a failure can show the newest RESEND 2 even
        // when it had no list.
        last = i;
        std::uint8_t bits = 0;
        const std::uint8_t* list = nullptr;
        std::size_t list_bytes = 0;
        if (!bk_ext_decode_selective(r[i].bytes.data(), r[i].bytes.size(), &bits, &list, &list_bytes)) continue;
        // List positions count from the number after the missing one: with RESEND 2, position 0 is
        // DATA 3 and position 1 is DATA 4. A RESEND drawn by DATA 3 alone can mark only position
        // 0, so the loop goes on to later ones.
        if (bk_ext_list_holds(list, list_bytes, 0) && bk_ext_list_holds(list, list_bytes, 1)) return Pass();
    }
    const std::string expected = "RESEND 2 + selective list marking 3 and 4";
    if (last == kNone) return Fail("no RESEND 2 came for the gap", expected, d3, Doubt::kAnswerMissing);
    return Fail("the gap drew " + Describe(r, last), expected, last, Doubt::kAnswerMissing);
}

Verdict JudgeExtHoleFilled(const Record& r) {
    const Opened o = Open(r);
    if (auto n = NeedsAnnounced(r, o)) return *n;
    if (auto n = NeedsKeep(o)) return *n;
    const std::size_t d3 = FindPc(r, wire::DATA, 3, o.accept);
    // DATA 2 is looked for only after DATA 3, because that order is what makes it the filling of a
    // hole rather than ordinary DATA.
    const std::size_t d2 = FindPc(r, wire::DATA, 2, d3);
    if (d2 == kNone) return NotApplicable("needs ACK 1 (rule ext-copy-kept)", Doubt::kAnswerMissing);
    const std::size_t end = AnswersEnd(r, d2);
    // The ACK must jump to 4, since 2 completes the run 2, 3, 4. ACK 2 would mean that the board
    // had not kept 3 and 4, and does not pass.
    if (FindBoard(r, wire::ACK, 4, d2, end) != kNone) return Pass();
    return Fail("DATA 2, filling the hole before the kept 3 and 4, drew " + Answers(r, d2, end),
                "ACK 4 (the newest number now in order)", d2, Doubt::kAnswerMissing);
}

// Does not ask for a keep, since answering a duplicate is owed by a board that keeps nothing as
// well. The first ACK 4 may therefore come any time after DATA 2, not just in direct answer to it.
Verdict JudgeExtDuplicateAnswered(const Record& r) {
    const Opened o = Open(r);
    if (auto n = NeedsAnnounced(r, o)) return *n;
    const std::size_t d2 = FindPc(r, wire::DATA, 2, FindPc(r, wire::DATA, 3, o.accept));
    const std::size_t ack4 = FindBoard(r, wire::ACK, 4, d2);
    // Searching from ACK 4 makes this DATA 3 a true duplicate: the board has already confirmed
    // everything up to 4. An earlier repeat of DATA 3 is not considered.
    const std::size_t dup = FindPc(r, wire::DATA, 3, ack4);
    if (dup == kNone) return NotApplicable("needs ACK 4 after the hole was filled", Doubt::kAnswerMissing);
    const std::size_t end = AnswersEnd(r, dup);
    if (FindBoard(r, wire::ACK, 4, dup, end) != kNone) return Pass();
    return Fail("a duplicate DATA 3 drew " + Answers(r, dup, end),
                "ACK 4 (the number before the one it expects): every DATA is answered", dup, Doubt::kAnswerMissing);
}

// Works out from the record how many payload bytes the PC sent, and compares that with the count
// in the board's end report.
Verdict JudgeExtEndReport(const Record& r) {
    const Opened o = Open(r);
    if (auto n = NeedsAnnounced(r, o)) return *n;
    const std::size_t d5 = FindIf(r, o.accept, [](const Event&, const Seen& s) {
        return !s.from_board && s.type == wire::DATA && s.seq == 5 && s.flag == BK_FLAG_LAST;
    });
    if (d5 == kNone) return NotApplicable("needs ACK 4 after the duplicate", Doubt::kAnswerMissing);
    // The payload bytes of the PC's DATA 0 to 5 in this connection, each counted once.
    std::map<std::uint16_t, std::size_t> sent;
    for (std::size_t i = o.accept; i <= d5; ++i) {
        const auto s = Read(r[i]);
        // emplace leaves an existing entry alone, so DATA 3 sent again as a duplicate adds
        // nothing. If six DATA of 10 bytes each were sent and one of them twice, the total would
        // be 60, not 70.
        if (s && !s->from_board && s->type == wire::DATA) sent.emplace(s->seq, s->payload);
    }
    std::uint64_t total = 0;
    for (const auto& [seq, bytes] : sent) total += bytes;
    const std::string expected = "ACK 5 + end report {status 0, " + Num(static_cast<long long>(total)) + " bytes}";
    const std::size_t ack = FindBoard(r, wire::ACK, 5, d5);
    if (ack == kNone) return Fail("DATA 5 with flag 3 got no ACK 5", expected, d5, Doubt::kAnswerMissing);
    std::uint8_t status = 0;
    std::uint64_t stored = 0;
    if (!bk_ext_decode_report(r[ack].bytes.data(), r[ack].bytes.size(), &status, &stored))
        return Fail("ACK 5 carried no end report", expected, ack);
    if (status != BK_EXT_REPORT_ALL || stored != total)
        return Fail("the report says status " + Num(status) + ", " + Num(static_cast<long long>(stored)) + " bytes",
                    expected, ack);
    return Pass();
}

// Follows three steps in order: a DISCONNECT with a foreign tag must draw no DISCONNECT, DATA 6
// must still be acknowledged, and the DISCONNECT with the check's own tag must be answered.
Verdict JudgeExtDisconnectTags(const Record& r) {
    const Opened o = Open(r);
    if (auto n = NeedsAnnounced(r, o)) return *n;
    const std::size_t stale = FindIf(r, o.accept, [](const Event& e, const Seen& s) {
        const auto b = BlockOf(e);
        return !s.from_board && s.type == wire::DISCONNECT && b && b->tag == kStaleTag;
    });
    if (stale == kNone) return NotApplicable("needs ACK 5 (rule ext-end-report)", Doubt::kAnswerMissing);
    const std::size_t d6 = FindPc(r, wire::DATA, 6, stale);
    const std::size_t wrong = FindBoard(r, wire::DISCONNECT, std::nullopt, stale, d6);
    if (wrong != kNone)
        return Fail("a DISCONNECT naming another connection was answered with " + Describe(r, wrong),
                    "nothing: a DISCONNECT of another connection is a late copy", wrong);
    // Silence after the foreign DISCONNECT proves little, as the board may have closed without a
    // word. ACK 6 shows the connection is still alive. A missing DATA 6 ends here as well, and the
    // verdict then points at the foreign DISCONNECT.
    if (FindBoard(r, wire::ACK, 6, d6) == kNone)
        return Fail("after a DISCONNECT naming another connection, DATA 6 got no ACK 6", "ACK 6 (still connected)",
                    d6 == kNone ? stale : d6, Doubt::kAnswerMissing);
    const std::size_t own = FindIf(r, d6, [](const Event& e, const Seen& s) {
        const auto b = BlockOf(e);
        return !s.from_board && s.type == wire::DISCONNECT && b && b->tag == kCheckTag;
    });
    const std::size_t answer = FindBoard(r, wire::DISCONNECT, std::nullopt, own);
    const std::string expected =
        "DISCONNECT + block {answer, tag " + Num(o.offer.tag) + ", peer tag " + Num(kCheckTag) + "}";
    if (answer == kNone)
        return Fail("the connection's own DISCONNECT got no answer", expected, own == kNone ? d6 : own,
                    Doubt::kAnswerMissing);
    const auto b = BlockOf(r[answer]);
    // The tags are seen from the sender's side: in the board's answer its own tag is the tag, and
    // the check's is the peer tag.
    if (!b || b->role != BK_EXT_ANSWER || b->tag != o.offer.tag || b->peer_tag != kCheckTag)
        return Fail("the DISCONNECT was answered with " + Describe(r, answer) + (b ? "" : " without a block"), expected,
                    answer);
    return Pass();
}

// Once the board has shown it uses the extensions (a selective list or an
// end report comes only then), its own DATA carry its tag's mark in the flag
// byte's high four bits: the check's RESEND of its first DATA, after the
// file's end, draws them again. And no DATA of it here carries another tag's mark.
Verdict JudgeExtDataMarked(const Record& r) {
    const Opened o = Open(r);
    if (auto n = NeedsAnnounced(r, o)) return *n;
    const unsigned mark = bk_ext_mark(o.offer.tag);
    const std::string expected = "DATA whose flag byte carries " + Num(mark) +
                                 " in its high four bits (the mark of tag " + Num(o.offer.tag) + ")";
    // The first pass looks for a wrong mark anywhere from the board's answer on. A mark of 0 is
    // let through, because DATA sent before the board uses the extensions has none; the later
    // steps decide whether it was due.
    for (std::size_t i = o.answer; i < r.size(); ++i) {
        const auto s = Read(r[i]);
        // For a flag byte of 0x53 the shift leaves 5, the mark, and drops the low bits that hold
        // the ordinary flag.
        const unsigned m = s ? s->flag >> BK_EXT_MARK_SHIFT : 0u;
        if (s && s->from_board && s->type == wire::DATA && m != 0 && m != mark)
            return Fail("DATA " + Num(s->seq) + " carries the mark " + Num(m), expected, i);
    }
    const std::size_t d5 = FindIf(r, o.accept, [](const Event&, const Seen& s) {
        return !s.from_board && s.type == wire::DATA && s.seq == 5 && s.flag == BK_FLAG_LAST;
    });
    // Without the final DATA 5 the search starts at the record's end and finds nothing, so an
    // earlier RESEND from the PC is not mistaken for the one meant here.
    const std::size_t resend = FindPc(r, wire::RESEND, std::nullopt, d5 == kNone ? r.size() : d5);
    if (resend == kNone) {
        if (FindBoard(r, wire::DATA, std::nullopt, o.answer) == kNone)
            return NotApplicable("the board sent no DATA of its own");
        return NotApplicable("needs ACK 5 (rule ext-end-report)", Doubt::kAnswerMissing);
    }
    // Finds the first sign that the board uses the extensions. It must come before the RESEND, or
    // DATA without a mark would still be allowed in the answer.
    const std::size_t shown = FindIf(r, o.accept, [](const Event& e, const Seen& s) {
        std::uint8_t status = 0, bits = 0;
        std::uint64_t stored = 0;
        const std::uint8_t* list = nullptr;
        std::size_t list_bytes = 0;
        const std::uint8_t* d = e.bytes.data();
        return s.from_board &&
               (((s.type == wire::ACK || s.type == wire::RESEND) &&
                 bk_ext_decode_report(d, e.bytes.size(), &status, &stored)) ||
                (s.type == wire::RESEND && bk_ext_decode_selective(d, e.bytes.size(), &bits, &list, &list_bytes)));
    });
    if (shown == kNone || shown > resend)
        return NotApplicable("needs a selective list or an end report first (rule ext-end-report)",
                             Doubt::kAnswerMissing);
    const std::size_t end = AnswersEnd(r, resend);
    std::size_t unmarked = kNone;
    for (std::size_t i = resend + 1; i < end; ++i) {
        const auto s = Read(r[i]);
        if (!s || !s->from_board || s->type != wire::DATA || s->payload == 0) continue;
        // One marked DATA in the window passes, even after an unmarked one, which may have been
        // under way already. Only the first unmarked DATA is remembered, for the failure.
        if ((s->flag >> BK_EXT_MARK_SHIFT) == mark) return Pass();
        if (unmarked == kNone) unmarked = i;
    }
    if (unmarked == kNone)
        return NotApplicable("needs the board's DATA again after the RESEND (rule board-goes-back)",
                             Doubt::kAnswerMissing, resend);
    // The same bytes as one sent before the accept arrived: it may be a late
    // copy of that one, so the exchange runs again; a board that does it
    // every time fails.
    bool earlier = false;
    // Compares whole datagrams, header included, and stops at the first match. A match raises the
    // doubt that leads to another run; without one, the record itself shows the board sending new
    // DATA unmarked.
    for (std::size_t j = o.answer; j < unmarked && !earlier; ++j)
        earlier = r[j].from_board && r[j].bytes == r[unmarked].bytes;
    return Fail("after its " + Describe(r, shown) + " the board answered the RESEND with " + Describe(r, unmarked) +
                    ", without a mark",
                expected, unmarked, earlier ? Doubt::kAnswerMissing : Doubt::kNone);
}

}  // namespace boardcheck
