#include "link/protocol_engine.h"

#include "app/datagram_sink.h"
#include "link/packet_sender.h"
#include "link/texts.h"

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

void SetConnected(LinkState& link, bool connected, EngineOutput& out) {
    link.connected = connected;
    out.unacked_changed = true;
}

}  // namespace

EngineOutput ProtocolEngine::HandleDatagram(LinkState& link, const EngineSettings& settings,
                                            std::span<const std::uint8_t> datagram,
                                            std::uint32_t source_ip, std::uint32_t target_ip) {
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
        HandleConnected(link, settings, *header, datagram, out);
    else
        HandleNotConnected(link, *header, out);
    return out;
}

void ProtocolEngine::HandlePlain(LinkState& link, const EngineSettings& settings,
                                 std::span<const std::uint8_t> datagram, EngineOutput& out) {
    if (link.receive_queue.TryAppend(datagram.data(), datagram.size(), settings.queue_capacity)) {
        queue_full_reported_ = false;
        return;
    }
    if (!queue_full_reported_) {
        out.status = link_text::kQueueFull;
        queue_full_reported_ = true;
    }
}

void ProtocolEngine::HandleNotConnected(LinkState& link, const wire::Header& header, EngineOutput& out) {
    if (header.type != wire::CONNECT) return;
    link.send_seq = 0;
    link.recv_seq = 0;
    if (link.pc_connect_pending) {
        out.status = link_text::kConnectedByPc;
    } else {
        CollectingSink sink(out.send);
        SendReply(sink, link, wire::CONNECT, wire::FLAG_PC_CONTROL, 0, nullptr, 0);
        out.status = link_text::kConnectedByBoard;
    }
    link.pc_connect_pending = false;
    SetConnected(link, true, out);
}

void ProtocolEngine::HandleConnected(LinkState& link, const EngineSettings& settings,
                                     const wire::Header& header, std::span<const std::uint8_t> datagram,
                                     EngineOutput& out) {
    CollectingSink sink(out.send);
    const std::uint16_t s = header.seq;
    switch (header.type) {
    case wire::CONNECT:
        link.send_seq = 0;
        link.recv_seq = 0;
        break;

    case wire::ACK: {
        // An ACK acknowledges its packet and every older one; a number that is
        // not in the list acknowledges them all.
        if (link.unacked_list.empty()) break;
        bool found = false;
        while (!link.unacked_list.empty() && !found) {
            found = link.unacked_list.front().seq == s;
            link.unacked_list.pop_front();
        }
        out.unacked_changed = true;
        break;
    }

    case wire::DATA:
        if (s == link.recv_seq) {
            const auto payload = datagram.subspan(wire::kHeaderSize);
            // A full queue drops the payload silently, yet it counts as delivered.
            link.receive_queue.TryAppend(payload.data(), payload.size(), settings.queue_capacity);
            if (header.flag == wire::FLAG_ACK_REQUEST) SendReply(sink, link, wire::ACK, wire::FLAG_NONE, s, nullptr, 0);
            ++link.recv_seq;
        } else if (s > link.recv_seq) {
            SendReply(sink, link, wire::RESEND, wire::FLAG_NONE, link.recv_seq, nullptr, 0);
        }
        break;

    case wire::DISCONNECT:
        if (link.pc_disconnect_pending) {
            out.status = link_text::kDisconnectedByPc;
        } else {
            SendReply(sink, link, wire::DISCONNECT, wire::FLAG_PC_CONTROL, 0, nullptr, 0);
            out.status = link_text::kDisconnectedByBoard;
        }
        link.pc_disconnect_pending = false;
        SetConnected(link, false, out);
        break;

    case wire::RESEND: {
        // Everything older than the requested number has arrived; a number that
        // is not in the list means the board has everything.
        const std::size_t before = link.unacked_list.size();
        while (!link.unacked_list.empty() && link.unacked_list.front().seq != s) link.unacked_list.pop_front();
        if (link.unacked_list.size() != before) out.unacked_changed = true;
        // Go back: every remaining record again, oldest first, as first sent.
        // Moving each one from the oldest end to the newest would leave the same
        // order, so the list is walked in place.
        for (const send_packet& record : link.unacked_list)
            sink.Send(record.data.data(), static_cast<std::size_t>(record.length));
        out.status = link_text::kResendPrefix + std::to_string(s);
        break;
    }

    default:
        break;
    }
}
