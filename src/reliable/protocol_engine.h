// The PC side of the link protocol as a deterministic step function: no socket,
// no clock, no lock and no thread of its own. Link feeds it every datagram the
// receiver takes from the socket, with the link held, sends what it returns
// before letting go, and only then are the events reported.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bk_ext.h"
#include "common/events.h"
#include "reliable/link_core.h"
#include "socket/datagram_sink.h"

// The two settings the receiver reads afresh for every datagram.
struct EngineSettings {
    bool secure_mode = false;
    std::size_t queue_capacity = 0;  // datagrams; QueueCapacity(queue_size)
};

// What one datagram asks of the receiver besides the changes made to LinkState.
struct EngineOutput {
    std::vector<std::vector<std::uint8_t>> send;  // datagrams to send now, in this order
    std::optional<Event> event;                   // when set, reported once the link is let go
    // Texts that ended with this datagram (TextEndEvent), reported after `event`.
    std::vector<Event> texts;
    // The file sender has to be woken (records left unacked_list while it waits
    // for them, its ring of read-ahead payloads ran low, or the connection
    // changed): wake it once the link is let go, so the woken sender does not
    // block on it at once.
    bool wake_sender = false;
    // Records left unacked_list: the window has room for staged payloads.
    bool room_freed = false;
    // The connection ended or restarted under a running file transfer: once
    // `event` is reported, let the sender report its own end
    // (Link::TransferStopReported), so its lines follow the receiver's.
    bool transfer_stopped = false;
};

// A CONNECT or DISCONNECT of the PC's with its block of the extensions:
// flag 2, `seq`, the PC's max datagram and keep.
using BlockDatagram = std::array<std::uint8_t, wire::kHeaderSize + BK_EXT_BLOCK_BYTES>;
BlockDatagram EncodeBlockDatagram(std::uint8_t type, std::uint16_t seq, std::uint8_t role, std::uint32_t own,
                                  std::uint32_t peer, std::uint16_t answered);

// Moves the board's DATA kept past a hole that is now filled into the
// receive queue, in order, while it takes them; a refusal holds the board
// back as a full queue does. Whether any moved.
bool DeliverKept(LinkCore& link, std::size_t capacity);

// The RESEND of recv_seq as a receiver with the extensions sends it: with the
// list of what it keeps past the hole (within the board's max datagram), or
// bare when it keeps nothing there.
void SendKeptResend(const LinkCore& link, DatagramSink& sink);

// With the link held, where nothing can acknowledge the records any more: every
// text among them ends as `why` (an event appended to `ended`); the records stay.
void EndTexts(LinkCore& link, TextEnd why, std::vector<Event>& ended);

class ProtocolEngine {
public:
    // Call with the link held for each datagram received from `source_ip`
    // (network order). `target_ip` is the resolved board address (network order;
    // 0 while unresolved). Queues payloads into link.receive_queue, updates the
    // counters, flags and unacked_list, sets EngineOutput::room_freed when records
    // leave unacked_list and wake_sender when the file sender is to be woken
    // (see EngineOutput). Datagrams from
    // any other address than the target are ignored in every mode and state.
    // The datagram is a batch of its own: the step ends with SendStaged.
    EngineOutput HandleDatagram(LinkCore& link, const EngineSettings& settings, std::span<const std::uint8_t> datagram,
                                std::uint32_t source_ip, std::uint32_t target_ip);
    // The same step, handing its answers and resends to `replies` in their order
    // instead of copying them into EngineOutput::send (which stays empty): the
    // receiver's path, which allocates nothing per datagram. Leaves the staged
    // payloads alone: call SendStaged once after the last datagram of the batch.
    EngineOutput HandleDatagram(LinkCore& link, const EngineSettings& settings, std::span<const std::uint8_t> datagram,
                                std::uint32_t source_ip, std::uint32_t target_ip, DatagramSink& replies);

    // With the link held, after the batch's datagrams, before `replies` goes out
    // in the same hold: when `batch_out.room_freed`, stamps as many staged file
    // payloads as the window takes now and hands them to `replies` after the
    // batch's answers and resends, then sets batch_out.wake_sender when the
    // file sender has to be woken. Once per batch, so a RESEND later in the same
    // batch cannot send again packets that are not yet on the wire.
    void SendStaged(LinkCore& link, DatagramSink& replies, EngineOutput& batch_out);

    // With the link held, after datagrams left the receive queue (a save, the
    // clear button): when the queue had refused the board's next DATA and now
    // has room for half of it again, puts the RESEND that asks the board for
    // that number once into `resend` and returns true; send it once the link
    // is let go. While the queue is full the board's DATA draw no answer, so a
    // board that waits for one resumes only on this.
    bool ResumeWhenRoom(LinkCore& link, std::array<std::uint8_t, wire::kHeaderSize>& resend);
    // The same when queue_size changed to `capacity` (datagrams): a larger
    // queue is room as a save is.
    bool ResumeWhenRoom(LinkCore& link, std::array<std::uint8_t, wire::kHeaderSize>& resend, std::size_t capacity);

private:
    void HandlePlain(LinkCore& link, const EngineSettings& settings, std::span<const std::uint8_t> datagram,
                     EngineOutput& out);
    void HandleNotConnected(LinkCore& link, const wire::Header& header, std::span<const std::uint8_t> datagram,
                            DatagramSink& replies, EngineOutput& out);
    void HandleConnect(LinkCore& link, const wire::Header& header, std::span<const std::uint8_t> datagram,
                       DatagramSink& replies, EngineOutput& out);
    void HandleDisconnect(LinkCore& link, std::span<const std::uint8_t> datagram, DatagramSink& replies,
                          EngineOutput& out);
    // Queues a payload; on a full queue reports `full` once per episode.
    bool Enqueue(LinkCore& link, const EngineSettings& settings, std::span<const std::uint8_t> payload, EventKind full,
                 EngineOutput& out);
    void HandleConnected(LinkCore& link, const EngineSettings& settings, const wire::Header& header,
                         std::span<const std::uint8_t> datagram, DatagramSink& replies, EngineOutput& out);

    // Leaves the hold when the queue has room for half its capacity again.
    static bool RoomToResume(const LinkCore& link);

    std::vector<OutgoingDatagram> staged_batch_;  // kept from batch to batch
};
