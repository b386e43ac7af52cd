// The PC's side of the reliable link as one object without I/O: no socket, no
// clock, no thread and no lock inside. It owns every piece of the link's
// state (the connection flags, both counters, the unacknowledged records, the
// receive queue and what holds it back, the staged payloads of a file
// transfer and that transfer's run) and changes it only through the calls
// below.
//
// Inputs: the datagrams a receive call brought (HandleBatch), the user's
// actions (RequestConnection, RequestDisconnection, SendText, DropConnection,
// the queue's readers), the file sender's steps (BeginFileTransfer,
// InstallStaging, PublishAndSend, EndFileTransfer, CancelFileTransfer).
// Outputs: the datagrams to transmit, handed in order to the DatagramSink the
// call names before it returns (the caller's socket, or a simulator's wire);
// the events, in the order they happened (BatchReport, SentText, the ends
// DropConnection returns); whether a waiting file sender has to look again
// (the bool results named so); what a waiting sender finds (PollSenderWork).
// It never has to be called for time: the PC's side of the protocol keeps no
// timer (the board recovers what is lost; the PC answers), so there is no
// deadline to report. The command line's repeats of an unanswered CONNECT or
// DISCONNECT are the caller's, around RequestConnection.
//
// Call order: ResetConnection before the first datagram. A file transfer is
// BeginFileTransfer, InstallStaging, then PollSenderWork and PublishAndSend
// until PollSenderWork reports its end, then EndFileTransfer; after a batch
// whose report says transfer_stopped, TransferStopReported once its events
// were told, so the sender's lines follow the receiver's. Everything else in
// any order. Link makes it safe for the program's threads (one mutex around
// it); the link simulator and the fuzzer call it directly.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/events.h"
#include "common/settings.h"
#include "queue/receive_queue.h"
#include "reliable/link_core.h"
#include "reliable/pending_datagrams.h"
#include "reliable/protocol_engine.h"
#include "socket/datagram_sink.h"

// One datagram the receiver took from the socket.
struct ReceivedDatagram {
    std::span<const std::uint8_t> bytes;
    std::uint32_t source_ip = 0;  // network order
};

// What one batch of received datagrams brought, for the receiver to report
// once the link is let go.
struct BatchReport {
    // In order; a text's end (kTextEnded) among them is no history line.
    std::vector<Event> events;
    // A running file transfer was stopped: call TransferStopReported after
    // reporting `events`, so the sender's own lines follow them.
    bool transfer_stopped = false;
};

// What the board's end report said of a file it did not store whole.
struct ShortWrite {
    std::uint64_t stored = 0;    // the bytes it reports stored
    std::uint64_t numbered = 0;  // the bytes the PC numbered for it
};

// What a waiting file sender finds when it wakes.
struct SenderWork {
    bool cancelled = false;                   // the sender was asked to stop
    TransferStop stop = TransferStop::kNone;  // the connection ended or restarted under it
    bool all_acknowledged = false;            // the whole file is out and acknowledged
    // Out and acknowledged, but the board's end report counts fewer (or other)
    // bytes than the PC numbered, or says some were not stored.
    std::optional<ShortWrite> short_write;
    std::size_t free_slots = 0;  // how many payloads the ring takes now
    // The longest payload the board takes (BoardPayloadLimit): the sender cuts its reads to it.
    std::size_t board_payload_limit = wire::kMaxSentPayload;
};

// Payloads the file sender read, handed to the link: slot i holds lengths[i]
// bytes at bytes[i * stride]. The stride is the ring's slot_bytes and no
// length exceeds it (both come from the same ReliableTransfer).
struct PayloadChunk {
    std::span<const std::uint8_t> bytes;
    std::span<const std::uint16_t> lengths;
    std::size_t stride = wire::kMaxPayload;
    // The file's size is reached with the last of them: no more follow.
    bool ends_file = false;
    // The stamping rules the settings give from here on.
    std::size_t window = 0;
    std::int64_t block_size = 0;
};

// How the typed text left in reliable mode.
struct SentText {
    ssize_t sent = -1;  // the send's result; below 0 nothing was recorded
    TextId id = 0;      // the text's name in its end, once sent
    // Already over as it left (no connection, or a board known to echo): no ACK
    // will be taken for it, and no event follows.
    std::optional<TextEnd> ended;
};

struct QueueFill {
    std::size_t datagrams = 0;
    std::size_t bytes = 0;
};

// The RESEND that asks a board held back by a full queue to resume (with the
// extensions, the list of what the PC keeps past the hole after its header).
using ResumeRequest = std::vector<std::uint8_t>;

class PcLink {
public:
    bool connected() const { return core_.connected; }
    // Payload bytes of the running file transfer stamped and sent so far.
    std::int64_t file_bytes_sent() const { return core_.staged.bytes_stamped; }
    // The longest typed text the connection takes (TextPayloadLimit).
    std::size_t text_limit() const { return TextPayloadLimit(core_.extensions); }
    // Whether a full queue holds the board back.
    bool receive_held() const { return core_.receive_hold.held; }

    // --- The connection controls. Each request marks itself pending before it
    // leaves, so an answer that comes back at once is recognised as one.
    // Return the send's result.

    // CONNECT (flag 0, seq = send_seq).
    ssize_t RequestConnection(DatagramSink& sink);
    // DISCONNECT (flag 2, seq = send_seq).
    ssize_t RequestDisconnection(DatagramSink& sink);
    // Shutdown: the same DISCONNECT, only when connected. Whether it was sent.
    bool DisconnectAtShutdown(DatagramSink& sink);
    // The typed text: one DATA with flag 1 and the next number; -1 with nothing
    // sent when `len` exceeds text_limit(). A text the sink refuses keeps
    // no number and no record. A text that went out ends once: its ended
    // field, or later one kTextEnded event of a batch or of DropConnection.
    SentText SendText(DatagramSink& sink, const std::uint8_t* payload, std::size_t len);
    // The connection is dropped without telling the board; the ends of the
    // texts that still waited for their ACK.
    std::vector<Event> DropConnection();
    // No connection (before the first datagram).
    void ResetConnection() { core_.connected = false; }
    // Seeds the tags the PC draws for connections that use the extensions:
    // the program from std::random_device, a simulator from its seed.
    void SeedTags(std::uint64_t seed);

    // --- Received datagrams.

    // Decides on each datagram in turn, then stamps the staged file payloads
    // the freed room takes, and hands every answer, resend and new packet of
    // the batch to `sink` in order (one flush: no file packet falls between
    // the datagrams of a resend). `target_ip`: the board's address now
    // (network order; 0 while unresolved). Returns whether the file sender has
    // to look again.
    bool HandleBatch(std::span<const ReceivedDatagram> batch, const EngineSettings& settings, std::uint32_t target_ip,
                     DatagramSink& sink, BatchReport& report);
    // The events of a batch with transfer_stopped were told: the stopped
    // sender may now report its own end.
    void TransferStopReported() {
        if (core_.transfer.phase == RunPhase::kStopped) core_.transfer.phase = RunPhase::kStopReported;
    }

    // --- The receive queue. Taking and clearing make room: when a full queue
    // held the board back, `resume` is set to the RESEND that asks it to
    // resume (send it once, outside any lock).

    std::size_t TakeQueued(std::vector<QueuedDatagram>& out, std::size_t max, std::optional<ResumeRequest>& resume);
    void PutBackQueued(std::vector<QueuedDatagram>&& datagrams);
    // Like TakeQueued, but stops before the first datagram of a connection the
    // board restarted. Once everything before that point is taken, returns
    // its restart (and forgets it); the datagrams after it stay queued.
    std::optional<QueueRestart> TakeQueuedUntilRestart(std::vector<QueuedDatagram>& out, std::size_t max,
                                                       std::optional<ResumeRequest>& resume);
    // Forgets a restart whose old data is no longer queued.
    void ForgetPassedRestart();
    QueueFill queue_fill() const { return {core_.receive_queue.count(), core_.receive_queue.bytes()}; }
    // Empties the queue into `old` (freed by the caller, outside any lock).
    void ClearQueue(ReceiveQueue& old, std::optional<ResumeRequest>& resume);
    // queue_size changed to `capacity` (datagrams): a larger queue makes room as a save does.
    void QueueCapacityChanged(std::size_t capacity, std::optional<ResumeRequest>& resume);

    // --- The reliable file sender.

    // The file is open and its first line reported: from here a received
    // DISCONNECT or CONNECT stops the run.
    void BeginFileTransfer() { core_.transfer = FileTransferRun{.phase = RunPhase::kRunning}; }
    // Puts the sender's ring in place (the one it replaces goes to
    // `replaced`); its transfer's id, or 0 (nothing installed) when
    // `cancelled`.
    TransferId InstallStaging(StagedPayloads&& ring, bool cancelled, StagedPayloads& replaced);
    // What the sender finds now, or nothing while it would sleep on: its staged
    // payloads ran low, the settings changed, the transfer was stopped (once
    // TransferStopReported) or `cancelled`, or, once `read_all`, the last
    // record left.
    std::optional<SenderWork> PollSenderWork(TransferId id, bool read_all, const Settings& settings,
                                             bool cancelled) const;
    // Copies `chunk` into the ring's free slots, takes the settings in force
    // from here on, then stamps, records and hands to `sink` what the window
    // takes. Does nothing once `cancelled`; once stopped it only notes that
    // payloads were left unsent.
    void PublishAndSend(TransferId id, const PayloadChunk& chunk, DatagramSink& sink, bool cancelled);
    // The sender is done: the run ends; its ring goes to `released` (freed by
    // the caller, outside any lock).
    void EndFileTransfer(TransferId id, StagedPayloads& released);
    // The sender's cancel: its staged payloads never go out.
    void CancelFileTransfer(TransferId id);

    // Tests only: runs `fn` on the state, read-only.
    template <class Fn>
    auto Inspect(Fn&& fn) const {
        return fn(core_);
    }
    // Tests only: the state, to set up a case the calls above reach slowly.
    LinkCore& state_for_test() { return core_; }

private:
    bool ResumeWhenRoom(std::optional<ResumeRequest>& resume);
    ssize_t SendDisconnect(DatagramSink& sink);
    ResumeRequest Resume(const std::array<std::uint8_t, wire::kHeaderSize>& bare) const;

    LinkCore core_;
    ProtocolEngine engine_;
    PendingDatagrams replies_;  // a batch's answers, kept for their buffers
    std::vector<OutgoingDatagram> staged_batch_;
    PendingDatagrams sender_batch_;  // the sender's DATA, end to end
    TransferId last_transfer_id_ = 0;
    TextId last_text_id_ = 0;
};
