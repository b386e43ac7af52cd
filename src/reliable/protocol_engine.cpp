#include "reliable/protocol_engine.h"

#include <algorithm>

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
    link.transfer.stop_outstanding = !link.unacked_list.empty() || link.staged.count > 0;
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
    for (SentPacket& r : link.unacked_list) {
        r.seq = seq++;
        wire::EncodeHeader(r.data.data(), wire::Header{r.type, r.flag, r.seq});
    }
    link.send_seq = seq;
    link.recv_seq = 0;
    link.connection_bytes = 0;
    link.board_echoes = false;
    for (const SentPacket& r : link.unacked_list) sink.Send(r.data.data(), static_cast<std::size_t>(r.length));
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
    link.connection_bytes = 0;
    link.board_echoes = false;
}

// A CONNECT while connected. After data it cuts the board's data in two
// connections whose numbers start over: said once, with where it cut the queue,
// so nobody takes the two for one stream. Before any data (a late copy of the
// board's answer, a board that restarted before sending) nothing is cut.
void BoardReconnected(LinkCore& link, DatagramSink& sink, EngineOutput& out) {
    if (link.connection_bytes > 0) {
        out.event =
            Event{.kind = EventKind::kBoardReconnected, .count = static_cast<std::int64_t>(link.connection_bytes)};
        if (!link.queue_restart) link.queue_restart = QueueRestart{link.queued_total, link.connection_bytes};
    }
    if (!RenumberUnacknowledgedTransfer(link, sink)) RestartNumbering(link, out);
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

}  // namespace

void EndTexts(LinkCore& link, TextEnd why, std::vector<Event>& ended) {
    EndTextsIn(link.unacked_list.begin(), link.unacked_list.end(), why, ended);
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
        HandleNotConnected(link, *header, replies, out);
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

void ProtocolEngine::HandleNotConnected(LinkCore& link, const wire::Header& header, DatagramSink& sink,
                                        EngineOutput& out) {
    if (header.type != wire::CONNECT) return;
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

void ProtocolEngine::HandleConnected(LinkCore& link, const EngineSettings& settings, const wire::Header& header,
                                     std::span<const std::uint8_t> datagram, DatagramSink& sink, EngineOutput& out) {
    const std::uint16_t s = header.seq;
    switch (header.type) {
        case wire::CONNECT:
            BoardReconnected(link, sink, out);
            break;

        case wire::ACK: {
            // An echo of the PC's own ACK would acknowledge the PC's DATA.
            if (link.board_echoes) break;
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
            const std::uint16_t ahead = wire::SeqAhead(s, link.recv_seq);
            // Room came back by a larger queue_size rather than a save: the
            // board's next DATA is answered as usual again.
            if (link.receive_hold.held) {
                link.receive_hold.capacity = settings.queue_capacity;
                if (RoomToResume(link)) link.receive_hold.held = false;
            }
            if (ahead == 0) {
                // A full queue is back-pressure: neither taken nor acknowledged, so
                // the board sends it again as it would a lost one.
                if (!Enqueue(link, settings, datagram.subspan(wire::kHeaderSize), EventKind::kQueueFullHeld, out)) {
                    link.receive_hold.held = true;
                    link.receive_hold.capacity = settings.queue_capacity;
                    break;
                }
                link.receive_hold.held = false;
                link.connection_bytes += datagram.size() - wire::kHeaderSize;
                if (header.flag == wire::FLAG_ACK_REQUEST) SendReply(sink, wire::ACK, wire::FLAG_NONE, s);
                ++link.recv_seq;
            } else if (ahead < wire::kSeqHalfSpace && !link.receive_hold.held) {
                // While the queue holds the board back, a RESEND for each DATA
                // past the refused one would only make the board resend into the
                // full queue, round trip after round trip: it gets one when
                // there is room (ResumeWhenRoom).
                SendReply(sink, wire::RESEND, wire::FLAG_NONE, link.recv_seq);
            }
            break;
        }

        case wire::DISCONNECT:
            if (link.pc_disconnect_pending) {
                out.event = Event{.kind = EventKind::kDisconnectedByPc};
            } else {
                SendReply(sink, wire::DISCONNECT, wire::FLAG_PC_CONTROL, 0);
                out.event = Event{.kind = EventKind::kDisconnectedByBoard};
            }
            link.pc_disconnect_pending = false;
            SetConnected(link, false, out);
            // The records stay, but no ACK is taken until a CONNECT clears them.
            EndTexts(link, TextEnd::kConnectionClosed, out.texts);
            StopFileTransfer(link, TransferStop::kConnectionClosed, out);
            break;

        case wire::RESEND: {
            if (link.board_echoes) break;
            // A held number: everything older has arrived; go back and send every
            // remaining record again, oldest first, as first sent. The next number
            // to be sent: the board has everything. Any other number is ignored.
            // Only a RESEND that changed something is logged, so a board probing an
            // idle link leaves the history readable.
            const auto record = FindRecord(link, s);
            if (record != link.unacked_list.end()) {
                if (record != link.unacked_list.begin()) {
                    Acknowledged(link, record, out);
                    RoomFreed(link, out);
                }
                for (const SentPacket& r : link.unacked_list)
                    sink.Send(r.data.data(), static_cast<std::size_t>(r.length));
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
