// The PC side of the link protocol as a deterministic step function: no socket,
// no clock, no lock and no thread of its own. The receiver thread feeds it every
// datagram the endpoint delivers, with link_lock held, sends what it returns
// while still holding the lock, releases the lock and only then logs the status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "reliable/link_state.h"
#include "socket/datagram_sink.h"

// The two settings the receiver reads afresh for every datagram.
struct EngineSettings {
    bool secure_mode = false;
    std::size_t queue_capacity = 0;  // datagrams; QueueCapacity(queue_size)
};

// What one datagram asks of the receiver besides the changes made to LinkState.
struct EngineOutput {
    std::vector<std::vector<std::uint8_t>> send;  // datagrams to send now, in this order
    std::optional<std::string> status;            // when set, LogStatus runs with this text
    // The file sender has to be woken (records left unacked_list while it waits
    // for them, its queue of read-ahead payloads ran low, or the connection
    // changed): notify link.unacked_changed once link_lock is released, so the
    // woken sender does not block on it at once.
    bool unacked_changed = false;
    // Records left unacked_list: the window has room for staged payloads.
    bool room_freed = false;
    // The connection ended or restarted under a running file transfer: call
    // AnnounceTransferStop after logging `status`.
    bool transfer_stopped = false;
};

// Receiver thread, after the step's status line is logged, without link_lock:
// lets a file sender stopped by this step log its own lines, which thus follow
// the receiver's line in the history. Does nothing unless out.transfer_stopped.
void AnnounceTransferStop(LinkState& link, const EngineOutput& out);

// Distance from `expected` forward to `seq` modulo 65536: 0 is the expected
// number, 1 to 32767 lie ahead, 32768 to 65535 count as behind (serial numbers
// compared over half the space, so the wrap from 65535 to 0 reads as one step).
inline std::uint16_t SeqAhead(std::uint16_t seq, std::uint16_t expected) {
    return static_cast<std::uint16_t>(seq - expected);
}
inline constexpr std::uint16_t kSeqHalfSpace = 0x8000;

class ProtocolEngine {
public:
    // Call with link_lock held for each datagram received from `source_ip`
    // (network order). `target_ip` is the resolved board address (network order;
    // 0 while unresolved). Queues payloads into link.receive_queue, updates the
    // counters, flags and unacked_list, sets EngineOutput::room_freed when records
    // leave unacked_list and unacked_changed when the file sender is to be woken
    // (see EngineOutput). Datagrams from
    // any other address than the target are ignored in every mode and state.
    // The datagram is a batch of its own: the step ends with SendStaged.
    EngineOutput HandleDatagram(LinkState& link, const EngineSettings& settings, std::span<const std::uint8_t> datagram,
                                std::uint32_t source_ip, std::uint32_t target_ip);
    // The same step, handing its answers and resends to `replies` in their order
    // instead of copying them into EngineOutput::send (which stays empty): the
    // receiver's path, which allocates nothing per datagram. Leaves the staged
    // payloads alone: call SendStaged once after the last datagram of the batch.
    EngineOutput HandleDatagram(LinkState& link, const EngineSettings& settings, std::span<const std::uint8_t> datagram,
                                std::uint32_t source_ip, std::uint32_t target_ip, DatagramSink& replies);

    // With link_lock held, after the batch's datagrams, before `replies` goes out
    // in the same hold: when `batch_out.room_freed`, stamps as many staged file
    // payloads as the window takes now and hands them to `replies` after the
    // batch's answers and resends, then sets batch_out.unacked_changed when the
    // file sender has to be woken. Once per batch, so a RESEND later in the same
    // batch cannot send again packets that are not yet on the wire.
    void SendStaged(LinkState& link, DatagramSink& replies, EngineOutput& batch_out);

    // True after the queue-full message until a payload is queued again.
    bool queue_full_reported() const { return queue_full_reported_; }

private:
    void HandlePlain(LinkState& link, const EngineSettings& settings, std::span<const std::uint8_t> datagram,
                     EngineOutput& out);
    void HandleNotConnected(LinkState& link, const wire::Header& header, DatagramSink& replies, EngineOutput& out);
    // Queues a payload; on a full queue logs the queue-full line once per episode.
    bool Enqueue(LinkState& link, const EngineSettings& settings, std::span<const std::uint8_t> payload,
                 EngineOutput& out);
    void HandleConnected(LinkState& link, const EngineSettings& settings, const wire::Header& header,
                         std::span<const std::uint8_t> datagram, DatagramSink& replies, EngineOutput& out);

    bool queue_full_reported_ = false;
    std::vector<OutgoingDatagram> staged_batch_;  // kept from batch to batch
};
