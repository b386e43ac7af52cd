#include "reliable/packet_sender.h"

#include <array>
#include <cstring>

#include "bk_ext.h"

namespace {

// Builds a DATA datagram stamped with send_seq (not advanced) straight into a
// new record at the end of unacked_list, so no record is copied.
const SentPacket& RecordDataPacket(LinkCore& link, std::uint8_t flag, const std::uint8_t* payload,
                                   std::size_t payload_len) {
    SentPacket& record = link.unacked_list.emplace_back();
    std::uint8_t* bytes = record.data.Reserve(wire::kHeaderSize + payload_len);
    wire::EncodeHeader(bytes, wire::Header{wire::DATA, flag, link.send_seq});
    if (payload_len > 0) std::memcpy(bytes + wire::kHeaderSize, payload, payload_len);
    record.type = wire::DATA;
    record.flag = flag;
    record.seq = link.send_seq;
    record.length = static_cast<std::int32_t>(wire::kHeaderSize + payload_len);
    record.sent_order = ++link.transmissions;
    link.numbered_since_end += payload_len;
    return record;
}

}  // namespace

ssize_t SendStamped(DatagramSink& sink, LinkCore& link, std::uint8_t type, std::uint8_t flag,
                    const std::uint8_t* payload, std::size_t payload_len) {
    if (payload_len > wire::kMaxPayload) return -1;
    if (type == wire::DATA) {
        const SentPacket& record = RecordDataPacket(link, flag, payload, payload_len);
        // Advanced even if the send below fails: the record already holds this number, and the
        // next DATA needs its own.
        ++link.send_seq;
        return sink.Send(record.data.data(), static_cast<std::size_t>(record.length));
    }
    std::array<std::uint8_t, wire::kMaxDatagram> datagram;
    wire::EncodeHeader(datagram.data(), wire::Header{type, flag, link.send_seq});
    if (payload_len > 0) std::memcpy(datagram.data() + wire::kHeaderSize, payload, payload_len);
    return sink.Send(datagram.data(), wire::kHeaderSize + payload_len);
}

void SendReply(DatagramSink& sink, std::uint8_t type, std::uint8_t flag, std::uint16_t seq, const std::uint8_t* payload,
               std::size_t payload_len) {
    if (payload_len > wire::kMaxPayload) return;
    // Answers are never recorded, so they need no 1500-byte record: a board
    // past a hole draws one RESEND per datagram, and this is that path.
    std::array<std::uint8_t, wire::kMaxDatagram> datagram;
    wire::EncodeHeader(datagram.data(), wire::Header{type, flag, seq});
    if (payload_len > 0) std::memcpy(datagram.data() + wire::kHeaderSize, payload, payload_len);
    sink.Send(datagram.data(), wire::kHeaderSize + payload_len);
}

std::size_t StampStagedPackets(LinkCore& link, std::vector<OutgoingDatagram>& batch) {
    StagedPayloads& st = link.staged;
    if (!st.active() || link.transfer.stopped()) return 0;
    std::size_t stamped = 0;
    while (st.count > 0 && link.unacked_list.size() < st.window) {
        const StagedPayloads::Slot slot = st.entries[st.head];
        const bool ends_block = st.block_counter == st.block_size - 1;
        st.block_counter = ends_block ? 0 : st.block_counter + 1;
        // A full window without a flagged packet in it would never be acknowledged.
        const bool fills_window = link.unacked_list.size() + 1 >= st.window;
        std::uint8_t flag = (ends_block || slot.last || fills_window) ? wire::FLAG_ACK_REQUEST : wire::FLAG_NONE;
        // Between our ends the file's last DATA says so: the board reports what it stored.
        if (slot.last && link.extensions.in_use) flag = BK_FLAG_LAST;
        const SentPacket& record = RecordDataPacket(link, flag, st.payload(st.head), slot.length);
        if (flag == BK_FLAG_LAST) {
            FileTransferRun& run = link.transfer;
            run.end_due = true;
            run.end_seq = record.seq;
            run.end_expected = link.numbered_since_end;
            run.end_reported = false;
            link.numbered_since_end = 0;
        }
        batch.push_back(OutgoingDatagram{record.data.data(), static_cast<std::size_t>(record.length)});
        ++link.send_seq;
        st.bytes_stamped += slot.length;
        link.transfer.numbered = true;
        st.head = st.head + 1 == st.capacity() ? 0 : st.head + 1;
        --st.count;
        ++stamped;
    }
    return stamped;
}

bool FileSenderNeedsWake(const LinkCore& link) {
    const StagedPayloads& st = link.staged;
    if (!st.active()) return true;
    if (st.end_staged) return st.count == 0 && link.unacked_list.empty() && EndSettled(link.transfer);
    return st.count < st.low_water();
}
