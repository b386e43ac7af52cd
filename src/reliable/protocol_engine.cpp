#include "reliable/protocol_engine.h"

#include <algorithm>

#include "bk_ext.h"
#include "reliable/packet_sender.h"
#include "socket/datagram_sink.h"

namespace {

// Collects what the engine sends, so the receiver sends it on the real socket.
class CollectingSink : public DatagramSink {
public:
    explicit CollectingSink(std::vector<std::vector<std::uint8_t>>& out) : out_(out) {}
    ssize_t Send(const void* data, std::size_t len) override {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        out_.emplace_back(bytes, bytes + len);
        return static_cast<ssize_t>(len);
    }

private:
    std::vector<std::vector<std::uint8_t>>& out_;
};

// The texts among the records [first, last) end as `why`: told once, whether
// the records leave the list or stay behind a connection that cannot take an ACK.
void EndTextsIn(std::deque<SentPacket>::iterator first, const std::deque<SentPacket>::iterator& last, TextEnd why,
                std::vector<Event>& ended) {
    for (; first != last; ++first) {
        if (first->text == 0) continue;
        ended.push_back(TextEndEvent(first->text, why));
        first->text = 0;
    }
}

// Records [begin, last) left the list because the board has them.
void Acknowledged(LinkCore& link, const std::deque<SentPacket>::iterator& last, EngineOutput& out) {
    EndTextsIn(link.unacked_list.begin(), last, TextEnd::kAcknowledged, out.texts);
    link.unacked_list.erase(link.unacked_list.begin(), last);
}

void SetConnected(LinkCore& link, bool connected, EngineOutput& out) {
    link.connected = connected;
    out.wake_sender = true;
}

void StopFileTransfer(LinkCore& link, TransferStop why, EngineOutput& out) {
    if (link.transfer.phase != RunPhase::kRunning) return;
    link.transfer.phase = RunPhase::kStopped;
    link.transfer.stop = why;
    // A file whose end report had not come is not known to be stored.
    link.transfer.stop_outstanding = !link.unacked_list.empty() || link.staged.count > 0 || !EndSettled(link.transfer);
    // Nothing of a transfer that is over may go out any more.
    link.staged.Clear();
    out.transfer_stopped = true;
    out.wake_sender = true;
}

// Records left unacked_list. A file sender that keeps staged payloads is woken
// by SendStaged only if it has to be; anyone else waiting is woken at once.
void RoomFreed(LinkCore& link, EngineOutput& out) {
    if (link.transfer.phase != RunPhase::kIdle) link.transfer.acknowledged = true;
    out.room_freed = true;
    if (!link.staged.active()) out.wake_sender = true;
}

// A CONNECT that comes while a running transfer has had nothing acknowledged
// (the board repeats a CONNECT whose answer it never had, or restarted before
// it took anything) finds a board that holds none of the transfer's packets
// under the old numbers. Every packet the transfer numbered is still a record
// (behind a text's, if one was waiting), so renumbered from 0 and sent again
// at once they are what the new connection must receive first, byte for byte
// and flag for flag: the transfer goes on. (A board that did take the first
// ones sees the same numbers again when nothing came before them, and drops
// the copies.)
bool RenumberUnacknowledgedTransfer(LinkCore& link, DatagramSink& sink) {
    const FileTransferRun& run = link.transfer;
    if (run.phase != RunPhase::kRunning || run.acknowledged) return false;
    std::uint16_t seq = 0;
    // The new connection counts the bytes it numbers afresh, and a board that
    // announced nothing must never see flag 3.
    link.numbered_since_end = 0;
    link.transfer.end_due = false;
    for (SentPacket& r : link.unacked_list) {
        r.seq = seq++;
        if (r.flag == BK_FLAG_LAST && !link.extensions.in_use) r.flag = wire::FLAG_ACK_REQUEST;
        wire::EncodeHeader(r.data.data(), wire::Header{r.type, r.flag, r.seq});
        link.numbered_since_end += static_cast<std::size_t>(r.length) - wire::kHeaderSize;
        if (r.flag == BK_FLAG_LAST) {
            link.transfer.end_due = true;
            link.transfer.end_seq = r.seq;
            link.transfer.end_expected = link.numbered_since_end;
            link.transfer.end_reported = false;
            link.numbered_since_end = 0;
        }
    }
    link.send_seq = seq;
    link.recv_seq = 0;
    link.kept.clear();
    link.connection_bytes = 0;
    link.board_echoes = false;
    for (SentPacket& r : link.unacked_list) {
        r.sent_order = ++link.transmissions;
        sink.Send(r.data.data(), static_cast<std::size_t>(r.length));
    }
    return true;
}

// Every CONNECT restarts both counters. Records kept from before would be
// matched against the new numbering, so they go too; a transfer that has
// already numbered packets cannot go on under numbers the board reads afresh.
void RestartNumbering(LinkCore& link, EngineOutput& out) {
    if (link.transfer.numbered || !link.unacked_list.empty())
        StopFileTransfer(link, TransferStop::kConnectionRestarted, out);
    if (!link.unacked_list.empty()) {
        EndTexts(link, TextEnd::kConnectionRestarted, out.texts);
        link.unacked_list.clear();
        out.wake_sender = true;
    }
    link.send_seq = 0;
    link.recv_seq = 0;
    link.kept.clear();
    link.connection_bytes = 0;
    link.numbered_since_end = 0;
    link.board_echoes = false;
}

// A CONNECT while connected. After data it cuts the board's data in two
// connections whose numbers start over: said once, with where it cut the queue,
// so nobody takes the two for one stream. Before any data (a late copy of the
// board's answer, a board that restarted before sending) nothing is cut.
// `renumber`: a running transfer that has nothing acknowledged may go on
// renumbered; without the extensions a repeat of the board's CONNECT looks
// like this. With them a repeat keeps its tag and never comes here: a new tag
// is a board that started over, which may have taken some of the transfer's
// packets before it did (it took DATA 0 and 1, then a late copy of the PC's
// request restarted it, and the renumbered 0 and 1 came again), so the
// transfer ends instead.
void BoardReconnected(LinkCore& link, DatagramSink& sink, EngineOutput& out, bool renumber = true) {
    if (link.connection_bytes > 0) {
        out.event =
            Event{.kind = EventKind::kBoardReconnected, .count = static_cast<std::int64_t>(link.connection_bytes)};
        if (!link.queue_restart) link.queue_restart = QueueRestart{link.queued_total, link.connection_bytes};
    }
    if (!renumber || !RenumberUnacknowledgedTransfer(link, sink)) RestartNumbering(link, out);
}

// The record numbered `seq`, or end(). The list holds consecutive numbers, at
// most half the sequence space, so a number occurs at most once.
std::deque<SentPacket>::iterator FindRecord(LinkCore& link, std::uint16_t seq) {
    auto& list = link.unacked_list;
    if (list.empty()) return list.end();
    const std::uint16_t index = wire::SeqAhead(seq, list.front().seq);
    if (index >= list.size() || list[index].seq != seq) {
        for (auto it = list.begin(); it != list.end(); ++it)
            if (it->seq == seq) return it;
        return list.end();
    }
    return list.begin() + index;
}

// A DATA that is byte for byte the PC's own unacknowledged DATA of that
// number, arriving where the PC would take it: the board sends back what it
// got, as a board in plain mode with echo does. A board in the reliable mode
// numbers its own data and never hands the PC's datagram back unchanged; loss,
// copies and reordering on the path cannot make one of the PC's datagrams come
// from the board. Once the board is known to echo (`known`), at any number:
// the PC takes nothing from it any more, so its expected number stands still.
bool IsOwnData(LinkCore& link, std::uint16_t seq, std::span<const std::uint8_t> datagram, bool known) {
    if (datagram.size() <= wire::kHeaderSize || (!known && seq != link.recv_seq)) return false;
    const auto record = FindRecord(link, seq);
    if (record == link.unacked_list.end() || static_cast<std::size_t>(record->length) != datagram.size()) return false;
    return std::equal(datagram.begin(), datagram.end(), record->data.begin());
}

// --- The extensions both ends announced (docs/protocol.md, "Optional").

std::uint32_t DrawTag(LinkExtensions& x) {
    for (;;) {
        std::uint64_t& st = x.tag_state;
        if (st == 0) st = 0x9E3779B97F4A7C15ULL;
        st ^= st >> 12;
        st ^= st << 25;
        st ^= st >> 27;
        const auto tag = static_cast<std::uint32_t>((st * 0x2545F4914F6CDD1DULL) >> 32);
        if (tag != 0) return tag;
    }
}

bool DecodeBlock(std::span<const std::uint8_t> datagram, bk_ext_block& b) {
    return bk_ext_decode_block(datagram.data(), datagram.size(), &b) != 0;
}

// The connection uses the extensions from here, with a fresh tag of the PC's;
// one it replaces counts as ended, so a late copy of its request restarts nothing.
void OpenExtensions(LinkCore& link, const bk_ext_block& board) {
    LinkExtensions& x = link.extensions;
    if (x.in_use) {
        x.closed_own_tag = x.own_tag;
        x.closed_board_tag = x.board_tag;
    }
    x.in_use = true;
    x.own_tag = DrawTag(x);
    x.board_tag = board.tag;
    x.board_max_datagram = board.max_datagram;
    x.board_keep = board.keep;
    x.marks = LinkExtensions::Marks::kUnknown;
}

void ForgetExtensions(LinkCore& link) {
    LinkExtensions& x = link.extensions;
    x.in_use = false;
    x.own_tag = 0;
    x.board_tag = 0;
    x.board_max_datagram = 0;
    x.board_keep = 0;
    link.kept.clear();
}

// The connection ended: its tags are kept to answer a repeat of its DISCONNECT.
void CloseExtensions(LinkCore& link) {
    LinkExtensions& x = link.extensions;
    if (x.in_use) {
        x.closed_own_tag = x.own_tag;
        x.closed_board_tag = x.board_tag;
    }
    ForgetExtensions(link);
}

void SendBlock(DatagramSink& sink, std::uint8_t type, std::uint8_t role, std::uint32_t own, std::uint32_t peer,
               std::uint16_t answered) {
    const BlockDatagram d = EncodeBlockDatagram(type, 0, role, own, peer, answered);
    sink.Send(d.data(), d.size());
}

// A DATA of this connection, its flag without the board's mark; false for
// one of another connection, dropped unanswered. While the marks are awaited
// an unmarked one under the expected number also sends the accept again: the
// board, short of it, sends from there.
bool TakeMark(LinkCore& link, std::uint16_t seq, std::uint8_t& flag, DatagramSink& sink) {
    using Marks = LinkExtensions::Marks;
    LinkExtensions& x = link.extensions;
    const unsigned mark = flag >> BK_EXT_MARK_SHIFT;
    flag &= BK_EXT_FLAG_BITS;
    if (mark == bk_ext_mark(x.board_tag)) {
        x.marks = Marks::kSeen;
        return true;
    }
    if (mark != 0) return false;
    if (x.marks == Marks::kUnknown) return true;
    if (x.marks == Marks::kAwaited && seq == link.recv_seq)
        SendBlock(sink, wire::CONNECT, BK_EXT_ACCEPT, x.own_tag, x.board_tag, 0);
    return false;
}

// A DISCONNECT request naming the connection that ended last: its answer was lost.
void AnswerClosedDisconnect(const LinkCore& link, std::span<const std::uint8_t> datagram, DatagramSink& sink) {
    const LinkExtensions& x = link.extensions;
    bk_ext_block b{};
    if (!DecodeBlock(datagram, b) || b.role != BK_EXT_REQUEST || x.closed_board_tag == 0) return;
    if (b.tag != x.closed_board_tag || b.peer_tag != x.closed_own_tag) return;
    SendBlock(sink, wire::DISCONNECT, BK_EXT_ANSWER, x.closed_own_tag, x.closed_board_tag, 0);
}

// An end report after an ACK or RESEND that covers the file's flag 3 DATA:
// an ACK of it or a later number, a RESEND of a number past it. A copy of
// the previous file's report rides on an older number.
void TakeEndReport(LinkCore& link, const wire::Header& header, std::span<const std::uint8_t> datagram,
                   EngineOutput& out) {
    FileTransferRun& run = link.transfer;
    if (!link.extensions.in_use || !run.end_due || run.phase != RunPhase::kRunning) return;
    std::uint8_t status = 0;
    std::uint64_t stored = 0;
    if (bk_ext_decode_report(datagram.data(), datagram.size(), &status, &stored) == 0) return;
    const std::uint16_t past = wire::SeqAhead(header.seq, run.end_seq);
    const bool covers = header.type == wire::ACK ? past < wire::kSeqHalfSpace : past > 0 && past < wire::kSeqHalfSpace;
    if (!covers) return;
    run.end_reported = true;
    run.end_status = status;
    run.end_stored = stored;
    out.wake_sender = true;
}

bool IsSelective(std::span<const std::uint8_t> datagram) {
    std::uint8_t bits = 0;
    const std::uint8_t* list = nullptr;
    std::size_t list_bytes = 0;
    return bk_ext_decode_selective(datagram.data(), datagram.size(), &bits, &list, &list_bytes) != 0;
}

// After a RESEND of the list's first record: sends the records again, all of
// them (a go-back), or with the extensions and a selective list only those it
// does not hold and presumes lost: sent before one it holds, or any when the
// board's timer asks. Returns how many went out.
std::size_t ResendFrom(LinkCore& link, std::span<const std::uint8_t> datagram, DatagramSink& sink) {
    std::uint8_t bits = 0;
    const std::uint8_t* list = nullptr;
    std::size_t list_bytes = 0;
    bool selective = link.extensions.in_use &&
                     bk_ext_decode_selective(datagram.data(), datagram.size(), &bits, &list, &list_bytes) != 0;
    auto& records = link.unacked_list;
    const std::uint16_t n = records.front().seq;
    const auto held = [&](const SentPacket& r) {
        const std::uint16_t past = wire::SeqAhead(r.seq, n);
        return past > 0 && bk_ext_list_holds(list, list_bytes, past - 1u) != 0;
    };
    // The list names at most what fits in its bytes.
    const std::size_t listed = std::min(records.size(), list_bytes * 8 + 1);
    std::uint64_t newest_held = 0;
    bool any_held = false;
    if (selective)
        for (std::size_t i = 0; i < listed; ++i)
            if (held(records[i])) {
                newest_held = std::max(newest_held, records[i].sent_order);
                any_held = true;
            }
    const bool timer = (bits & BK_EXT_SELECTIVE_TIMER) != 0;
    // A list that holds nothing the PC sent, without the timer's bit, says
    // no more than a bare RESEND: the go-back.
    if (selective && !any_held && !timer) selective = false;
    // Past what the board keeps behind the hole it dropped what came, and the
    // list cannot say so: those wait until its expected number reaches them
    // (resending them at every RESEND that the packets in flight draw, a window
    // of them each time, once made a 15,000-packet window send 8 million DATA).
    const std::size_t reach = link.extensions.board_keep;
    std::size_t resent = 0;
    for (SentPacket& r : records) {
        if (selective && !timer && wire::SeqAhead(r.seq, n) > reach) break;
        if (selective && (held(r) || (!timer && r.sent_order >= newest_held))) continue;
        r.sent_order = ++link.transmissions;
        sink.Send(r.data.data(), static_cast<std::size_t>(r.length));
        ++resent;
    }
    return resent;
}
}  // namespace

void EndTexts(LinkCore& link, TextEnd why, std::vector<Event>& ended) {
    EndTextsIn(link.unacked_list.begin(), link.unacked_list.end(), why, ended);
}

// The RESEND that answers a DATA ahead: with the list of what is kept past
// the hole, or bare when nothing is (a go-back).
void SendKeptResend(const LinkCore& link, DatagramSink& sink) {
    const std::uint16_t hole = link.recv_seq;
    std::size_t last = 0;  // one past the highest list position held
    for (const auto& [seq, payload] : link.kept) last = std::max<std::size_t>(last, wire::SeqAhead(seq, hole));
    const std::size_t room = link.extensions.board_max_datagram;
    if (last == 0 || room < wire::kHeaderSize + BK_EXT_SELECTIVE_HEAD + 1) {
        SendReply(sink, wire::RESEND, wire::FLAG_NONE, hole);
        return;
    }
    std::array<std::uint8_t, BK_EXT_SELECTIVE_HEAD + kPcKeep / 8 + 1> body{};
    const std::size_t list_bytes = std::min((last + 7) / 8, room - wire::kHeaderSize - BK_EXT_SELECTIVE_HEAD);
    bk_ext_encode_selective_head(body.data(), 0);
    for (const auto& [seq, payload] : link.kept) {
        const std::size_t i = wire::SeqAhead(seq, hole) - 1u;
        if (i / 8 < list_bytes) bk_ext_list_mark(body.data() + BK_EXT_SELECTIVE_HEAD, i);
    }
    SendReply(sink, wire::RESEND, wire::FLAG_NONE, hole, body.data(), BK_EXT_SELECTIVE_HEAD + list_bytes);
}

bool DeliverKept(LinkCore& link, std::size_t capacity) {
    bool delivered = false;
    for (auto it = link.kept.find(link.recv_seq); it != link.kept.end(); it = link.kept.find(link.recv_seq)) {
        if (!link.receive_queue.TryAppend(it->second.data(), it->second.size(), capacity)) {
            // Refused as an in-order DATA is: the hold waits for room, and the
            // kept payload stays kept under the number the PC expects.
            link.receive_hold.held = true;
            link.receive_hold.capacity = capacity;
            break;
        }
        ++link.queued_total;
        link.receive_hold.full_reported = false;
        link.connection_bytes += it->second.size();
        link.kept.erase(it);
        ++link.recv_seq;
        delivered = true;
    }
    return delivered;
}

BlockDatagram EncodeBlockDatagram(std::uint8_t type, std::uint16_t seq, std::uint8_t role, std::uint32_t own,
                                  std::uint32_t peer, std::uint16_t answered) {
    BlockDatagram d{};
    wire::EncodeHeader(d.data(), wire::Header{type, wire::FLAG_PC_CONTROL, seq});
    const bk_ext_block b{BK_EXT_VERSION,
                         role,
                         own,
                         peer,
                         answered,
                         static_cast<std::uint16_t>(wire::kMaxAccepted),
                         static_cast<std::uint16_t>(kPcKeep)};
    bk_ext_encode_block(d.data() + wire::kHeaderSize, &b);
    return d;
}

EngineOutput ProtocolEngine::HandleDatagram(LinkCore& link, const EngineSettings& settings,
                                            std::span<const std::uint8_t> datagram, std::uint32_t source_ip,
                                            std::uint32_t target_ip) {
    std::vector<std::vector<std::uint8_t>> sent;
    CollectingSink sink(sent);
    EngineOutput out = HandleDatagram(link, settings, datagram, source_ip, target_ip, sink);
    SendStaged(link, sink, out);
    out.send = std::move(sent);
    return out;
}

EngineOutput ProtocolEngine::HandleDatagram(LinkCore& link, const EngineSettings& settings,
                                            std::span<const std::uint8_t> datagram, std::uint32_t source_ip,
                                            std::uint32_t target_ip, DatagramSink& replies) {
    EngineOutput out;
    // Anyone else on the network could otherwise fill the queue, acknowledge
    // packets the board never had, or drop the connection.
    if (target_ip == 0 || source_ip != target_ip) return out;

    if (!settings.secure_mode) {
        HandlePlain(link, settings, datagram, out);
        return out;
    }
    const std::optional<wire::Header> header = wire::DecodeHeader(datagram);
    if (!header) return out;
    if (link.connected)
        HandleConnected(link, settings, *header, datagram, replies, out);
    else
        HandleNotConnected(link, *header, datagram, replies, out);
    return out;
}

void ProtocolEngine::SendStaged(LinkCore& link, DatagramSink& replies, EngineOutput& batch_out) {
    if (!batch_out.room_freed) return;
    staged_batch_.clear();
    StampStagedPackets(link, staged_batch_);
    // Copied out at once: a later step may free the records they point into.
    for (const OutgoingDatagram& d : staged_batch_) replies.Send(d.data, d.len);
    if (FileSenderNeedsWake(link)) batch_out.wake_sender = true;
}

bool ProtocolEngine::Enqueue(LinkCore& link, const EngineSettings& settings, std::span<const std::uint8_t> payload,
                             EventKind full, EngineOutput& out) {
    if (link.receive_queue.TryAppend(payload.data(), payload.size(), settings.queue_capacity)) {
        ++link.queued_total;
        link.receive_hold.full_reported = false;
        return true;
    }
    if (!link.receive_hold.full_reported) {
        out.event = Event{.kind = full};
        link.receive_hold.full_reported = true;
    }
    return false;
}

bool ProtocolEngine::RoomToResume(const LinkCore& link) {
    // Half the queue, so each go-back of the board fills a good part of it
    // instead of one slot; at least one, so a queue of no capacity never asks.
    const std::size_t wanted = std::max<std::size_t>(1, (link.receive_hold.capacity + 1) / 2);
    const std::size_t count = link.receive_queue.count();
    return count < link.receive_hold.capacity && link.receive_hold.capacity - count >= wanted;
}

bool ProtocolEngine::ResumeWhenRoom(LinkCore& link, std::array<std::uint8_t, wire::kHeaderSize>& resend) {
    if (!link.receive_hold.held) return false;
    // Nothing more is wanted from a board that is gone or being let go.
    if (!link.connected || link.pc_disconnect_pending) {
        link.receive_hold.held = false;
        return false;
    }
    if (!RoomToResume(link)) return false;
    link.receive_hold.held = false;
    // What was kept past the hole goes first; the board is asked from past it.
    DeliverKept(link, link.receive_hold.capacity);
    if (link.receive_hold.held) return false;
    wire::EncodeHeader(resend.data(), wire::Header{wire::RESEND, wire::FLAG_NONE, link.recv_seq});
    return true;
}

bool ProtocolEngine::ResumeWhenRoom(LinkCore& link, std::array<std::uint8_t, wire::kHeaderSize>& resend,
                                    std::size_t capacity) {
    if (link.receive_hold.held) link.receive_hold.capacity = capacity;
    return ResumeWhenRoom(link, resend);
}

void ProtocolEngine::HandlePlain(LinkCore& link, const EngineSettings& settings, std::span<const std::uint8_t> datagram,
                                 EngineOutput& out) {
    Enqueue(link, settings, datagram, EventKind::kQueueFull, out);
}

void ProtocolEngine::HandleNotConnected(LinkCore& link, const wire::Header& header,
                                        std::span<const std::uint8_t> datagram, DatagramSink& sink, EngineOutput& out) {
    if (header.type == wire::DISCONNECT) AnswerClosedDisconnect(link, datagram, sink);
    if (header.type != wire::CONNECT) return;
    bk_ext_block b{};
    if (DecodeBlock(datagram, b)) {
        const LinkExtensions& x = link.extensions;
        // Only this PC sends an accept; a late copy of the request or answer
        // of the connection that ended opens nothing, nor does an answer to a
        // request no longer open.
        if (b.role == BK_EXT_ACCEPT || (x.closed_board_tag != 0 && b.tag == x.closed_board_tag)) return;
        if (b.role == BK_EXT_ANSWER && !link.pc_connect_pending) return;
        RestartNumbering(link, out);
        OpenExtensions(link, b);
        if (b.role == BK_EXT_REQUEST)
            SendBlock(sink, wire::CONNECT, BK_EXT_ANSWER, x.own_tag, x.board_tag, header.seq);
        else
            SendBlock(sink, wire::CONNECT, BK_EXT_ACCEPT, x.own_tag, x.board_tag, 0);
        out.event = Event{.kind = link.pc_connect_pending ? EventKind::kConnectedByPc : EventKind::kConnectedByBoard};
        link.pc_connect_pending = false;
        SetConnected(link, true, out);
        return;
    }
    ForgetExtensions(link);
    RestartNumbering(link, out);
    if (link.pc_connect_pending) {
        out.event = Event{.kind = EventKind::kConnectedByPc};
    } else {
        SendReply(sink, wire::CONNECT, wire::FLAG_PC_CONTROL, 0);
        out.event = Event{.kind = EventKind::kConnectedByBoard};
    }
    link.pc_connect_pending = false;
    SetConnected(link, true, out);
}

void ProtocolEngine::HandleConnect(LinkCore& link, const wire::Header& header, std::span<const std::uint8_t> datagram,
                                   DatagramSink& sink, EngineOutput& out) {
    LinkExtensions& x = link.extensions;
    bk_ext_block b{};
    if (!DecodeBlock(datagram, b)) {
        // A bare CONNECT: a board of the protocol, without the extensions.
        CloseExtensions(link);
        BoardReconnected(link, sink, out);
        return;
    }
    // Only this PC sends an accept; a late copy of the connection that ended
    // last restarts nothing.
    if (b.role == BK_EXT_ACCEPT || (x.closed_board_tag != 0 && b.tag == x.closed_board_tag)) return;
    if (x.in_use && b.tag == x.board_tag) {
        // The board's repeat (its answer lost), or its answer to a copy of
        // the PC's request: the connection goes on; it gets the same answer.
        if (b.role == BK_EXT_REQUEST) {
            SendBlock(sink, wire::CONNECT, BK_EXT_ANSWER, x.own_tag, x.board_tag, header.seq);
        } else {
            // It answers the PC's request, if one is open.
            link.pc_connect_pending = false;
            SendBlock(sink, wire::CONNECT, BK_EXT_ACCEPT, x.own_tag, x.board_tag, 0);
        }
        return;
    }
    if (b.role == BK_EXT_ANSWER) {
        // Opens only what the PC asked for, or a restart of the board's
        // numbers on a late copy of its request (a newer tag); else a late copy.
        if (!link.pc_connect_pending && !(x.in_use && bk_ext_tag_ahead(b.tag, x.board_tag))) return;
        const bool board_restarted = !link.pc_connect_pending;
        link.pc_connect_pending = false;
        OpenExtensions(link, b);
        // The board restarted on a copy of the PC's request: its DATA wait for
        // this accept and go marked, so what comes unmarked is the old connection's.
        if (board_restarted) x.marks = LinkExtensions::Marks::kAwaited;
        SendBlock(sink, wire::CONNECT, BK_EXT_ACCEPT, x.own_tag, x.board_tag, 0);
    } else {
        // A request of another tag: a new connection, answered also while
        // the PC's own request is open.
        OpenExtensions(link, b);
        SendBlock(sink, wire::CONNECT, BK_EXT_ANSWER, x.own_tag, x.board_tag, header.seq);
    }
    BoardReconnected(link, sink, out, /*renumber=*/false);
}

void ProtocolEngine::HandleDisconnect(LinkCore& link, std::span<const std::uint8_t> datagram, DatagramSink& sink,
                                      EngineOutput& out) {
    const LinkExtensions& x = link.extensions;
    bk_ext_block b{};
    const bool block = x.in_use && DecodeBlock(datagram, b);
    // A block naming another connection: a late copy (or a repeat of the one that ended).
    if (block && (b.tag != x.board_tag || b.peer_tag != x.own_tag)) {
        AnswerClosedDisconnect(link, datagram, sink);
        return;
    }
    if (link.pc_disconnect_pending) {
        out.event = Event{.kind = EventKind::kDisconnectedByPc};
    } else {
        if (block)
            SendBlock(sink, wire::DISCONNECT, BK_EXT_ANSWER, x.own_tag, x.board_tag, 0);
        else
            SendReply(sink, wire::DISCONNECT, wire::FLAG_PC_CONTROL, 0);
        out.event = Event{.kind = EventKind::kDisconnectedByBoard};
    }
    CloseExtensions(link);
    link.pc_disconnect_pending = false;
    SetConnected(link, false, out);
    // The records stay, but no ACK is taken until a CONNECT clears them.
    EndTexts(link, TextEnd::kConnectionClosed, out.texts);
    StopFileTransfer(link, TransferStop::kConnectionClosed, out);
}

void ProtocolEngine::HandleConnected(LinkCore& link, const EngineSettings& settings, const wire::Header& header,
                                     std::span<const std::uint8_t> datagram, DatagramSink& sink, EngineOutput& out) {
    const std::uint16_t s = header.seq;
    switch (header.type) {
        case wire::CONNECT:
            HandleConnect(link, header, datagram, sink, out);
            break;

        case wire::ACK: {
            // An echo of the PC's own ACK would acknowledge the PC's DATA.
            if (link.board_echoes) break;
            TakeEndReport(link, header, datagram, out);
            // An ACK acknowledges its packet and every older one. The next number to
            // be sent means "I have everything". Any other number (already
            // acknowledged, a late or duplicated copy, never sent) says nothing new.
            const auto record = FindRecord(link, s);
            if (record != link.unacked_list.end()) {
                Acknowledged(link, record + 1, out);
                RoomFreed(link, out);
            } else if (s == link.send_seq && !link.unacked_list.empty()) {
                Acknowledged(link, link.unacked_list.end(), out);
                RoomFreed(link, out);
            }
            break;
        }

        case wire::DATA: {
            if (IsOwnData(link, s, datagram, link.board_echoes)) {
                // Neither queued nor acknowledged: the PC would acknowledge itself.
                // Said once per connection, and again for each transfer it ends.
                if (!link.board_echoes || link.transfer.phase == RunPhase::kRunning)
                    out.event = Event{.kind = EventKind::kBoardEchoes};
                link.board_echoes = true;
                // Its ACKs are ignored from here: no text of the PC's waits for one.
                EndTexts(link, TextEnd::kBoardEchoes, out.texts);
                StopFileTransfer(link, TransferStop::kBoardEchoes, out);
                break;
            }
            if (link.board_echoes) break;
            std::uint8_t flag = header.flag;
            if (link.extensions.in_use && !TakeMark(link, s, flag, sink)) break;
            // Room came back by a larger queue_size rather than a save: the
            // board's next DATA is answered as usual again.
            if (link.receive_hold.held) {
                link.receive_hold.capacity = settings.queue_capacity;
                if (RoomToResume(link)) {
                    link.receive_hold.held = false;
                    // What waited kept under the expected number goes first.
                    DeliverKept(link, settings.queue_capacity);
                }
            }
            const std::uint16_t ahead = wire::SeqAhead(s, link.recv_seq);
            const bool ext = link.extensions.in_use;
            if (ahead == 0) {
                // Kept already (its delivery met a full queue): this copy adds nothing.
                if (!link.kept.empty() && link.kept.count(s) != 0) {
                    link.receive_hold.held = false;
                    if (DeliverKept(link, settings.queue_capacity) && ext)
                        SendReply(sink, wire::ACK, wire::FLAG_NONE, static_cast<std::uint16_t>(link.recv_seq - 1));
                    break;
                }
                // A full queue is back-pressure: neither taken nor acknowledged, so
                // the board sends it again as it would a lost one.
                if (!Enqueue(link, settings, datagram.subspan(wire::kHeaderSize), EventKind::kQueueFullHeld, out)) {
                    link.receive_hold.held = true;
                    link.receive_hold.capacity = settings.queue_capacity;
                    break;
                }
                link.receive_hold.held = false;
                link.connection_bytes += datagram.size() - wire::kHeaderSize;
                ++link.recv_seq;
                if (!ext) {
                    if (flag == wire::FLAG_ACK_REQUEST) SendReply(sink, wire::ACK, wire::FLAG_NONE, s);
                    break;
                }
                // What was kept past the hole follows it; the ACK names the newest in order.
                const bool filled = !link.kept.empty() && DeliverKept(link, settings.queue_capacity);
                if (filled || flag == wire::FLAG_ACK_REQUEST || flag == BK_FLAG_LAST)
                    SendReply(sink, wire::ACK, wire::FLAG_NONE, static_cast<std::uint16_t>(link.recv_seq - 1));
            } else if (ahead < wire::kSeqHalfSpace && !link.receive_hold.held) {
                // While the queue holds the board back, a RESEND for each DATA
                // past the refused one would only make the board resend into the
                // full queue, round trip after round trip: it gets one when
                // there is room (ResumeWhenRoom).
                if (!ext) {
                    SendReply(sink, wire::RESEND, wire::FLAG_NONE, link.recv_seq);
                    break;
                }
                // Kept within what the PC announced and what the queue can
                // still take with the hole before it.
                const std::size_t room = settings.queue_capacity > link.receive_queue.count()
                                             ? settings.queue_capacity - link.receive_queue.count()
                                             : 0;
                const bool open = !link.kept.empty();
                bool kept_now = false;
                if (ahead <= kPcKeep && link.kept.size() + 2 <= room && link.kept.count(s) == 0) {
                    link.kept.emplace(s,
                                      std::vector<std::uint8_t>(datagram.begin() + wire::kHeaderSize, datagram.end()));
                    kept_now = true;
                }
                // One that only continues the run seen past the hole (kept,
                // the next number, unflagged) adds nothing the next list would
                // not say: every BK_EXT_QUIET_RUN-th is answered. Each answer
                // costs both ends a datagram; one for every DATA past every
                // hole took a third of the time at 5 % loss.
                const bool continues = open && kept_now && s == static_cast<std::uint16_t>(link.past_hole_newest + 1) &&
                                       header.flag != wire::FLAG_ACK_REQUEST && header.flag != BK_FLAG_LAST;
                if (!open || wire::SeqDiff(s, link.past_hole_newest) > 0) link.past_hole_newest = s;
                if (continues && ++link.quiet_run < BK_EXT_QUIET_RUN) break;
                link.quiet_run = 0;
                SendKeptResend(link, sink);
            } else if (ahead >= wire::kSeqHalfSpace && ext && !link.receive_hold.held) {
                // A duplicate: the ACK tells a sender's timer it has arrived.
                SendReply(sink, wire::ACK, wire::FLAG_NONE, static_cast<std::uint16_t>(link.recv_seq - 1));
            }
            break;
        }

        case wire::DISCONNECT:
            HandleDisconnect(link, datagram, sink, out);
            break;

        case wire::RESEND: {
            if (link.board_echoes) break;
            TakeEndReport(link, header, datagram, out);
            // A held number: everything older has arrived; go back and send every
            // remaining record again, oldest first, as first sent (with the
            // extensions and a list, only what the list presumes lost). The next
            // number to be sent: the board has everything. Any other number is
            // ignored. Only a RESEND that changed something is logged, so a board
            // probing an idle link leaves the history readable.
            const auto record = FindRecord(link, s);
            if (record != link.unacked_list.end()) {
                if (record != link.unacked_list.begin()) {
                    Acknowledged(link, record, out);
                    RoomFreed(link, out);
                }
                if (ResendFrom(link, datagram, sink) == 0) break;
                // A board that keeps packets asks with a list once it knows
                // this PC uses the extensions: a bare go-back from it says the
                // accept was lost (it is the only sign in DATA to the board
                // until a file's end), so it goes again.
                if (link.extensions.in_use && link.extensions.board_keep > 0 && !IsSelective(datagram))
                    SendBlock(sink, wire::CONNECT, BK_EXT_ACCEPT, link.extensions.own_tag, link.extensions.board_tag,
                              0);
            } else if (s == link.send_seq && !link.unacked_list.empty()) {
                Acknowledged(link, link.unacked_list.end(), out);
                RoomFreed(link, out);
            } else {
                break;
            }
            out.event = Event{.kind = EventKind::kResendRequested, .code = s};
            break;
        }

        default:
            break;
    }
}
