// The state of the reliable link as plain data: the connection flags, the
// sequence counters, the list of sent DATA datagrams awaiting acknowledgement,
// the receive queue and the staged payloads of a file transfer. PcLink owns
// it (and Link keeps PcLink under its mutex); only the protocol engine's steps
// and the tests touch it directly.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "common/events.h"
#include "queue/receive_queue.h"
#include "reliable/wire.h"

// Why a running reliable file transfer has to end before its last ACK.
enum class TransferStop : std::uint8_t {
    kNone,
    kConnectionClosed,     // a DISCONNECT ended the connection
    kConnectionRestarted,  // a CONNECT restarted both counters at 0
    kBoardEchoes,          // the board sends the PC's own DATA back: nothing it says can be trusted
};

// The most DATA packets unacknowledged at once: half the sequence space, so a
// number never occurs twice in the window and every ACK names one packet.
inline constexpr std::int32_t kMaxWindowPackets = 32768;

// The window a buffer_size setting gives: the setting, capped at
// kMaxWindowPackets; a negative setting means the cap.
inline std::size_t EffectiveWindow(std::int32_t buffer_size) {
    if (buffer_size < 0 || buffer_size > kMaxWindowPackets) return static_cast<std::size_t>(kMaxWindowPackets);
    return static_cast<std::size_t>(buffer_size);
}

// Names one file transfer, so that an older sender's cancel or end leaves a
// newer one's staged payloads alone. 0 is no transfer.
using TransferId = std::uint64_t;

// A sent datagram's bytes. One of up to wire::kMaxDatagram lies in the record
// itself, as every datagram of a packet length up to 1500 does: a window of
// them costs what it did before longer datagrams, with no allocation per
// packet. A longer one (a jumbo DATA) lies in a block of its own length, whose
// pointer takes the unused inline room, so the record does not grow.
class DatagramBytes {
public:
    DatagramBytes() {}
    DatagramBytes(const DatagramBytes& other) { CopyFrom(other); }
    DatagramBytes(DatagramBytes&& other) noexcept { TakeFrom(other); }
    DatagramBytes& operator=(const DatagramBytes& other) {
        if (this != &other) {
            Release();
            CopyFrom(other);
        }
        return *this;
    }
    DatagramBytes& operator=(DatagramBytes&& other) noexcept {
        if (this != &other) {
            Release();
            TakeFrom(other);
        }
        return *this;
    }
    ~DatagramBytes() { Release(); }

    // Room for `len` bytes (at most wire::kMaxSentDatagram), where the datagram
    // is then written; what was held before is gone.
    std::uint8_t* Reserve(std::size_t len) {
        Release();
        if (len <= wire::kMaxDatagram) return inline_;
        auto* block = new std::uint8_t[len];
        std::memcpy(inline_, &block, sizeof block);
        heap_len_ = static_cast<std::uint16_t>(len);
        return block;
    }
    std::uint8_t* data() { return heap_len_ != 0 ? Block() : inline_; }
    const std::uint8_t* data() const { return heap_len_ != 0 ? Block() : inline_; }
    std::uint8_t* begin() { return data(); }
    const std::uint8_t* begin() const { return data(); }
    std::uint8_t& operator[](std::size_t i) { return data()[i]; }
    std::uint8_t operator[](std::size_t i) const { return data()[i]; }
    // The most bytes it holds now.
    std::size_t capacity() const { return heap_len_ != 0 ? heap_len_ : wire::kMaxDatagram; }
    bool on_heap() const { return heap_len_ != 0; }

private:
    // The block's address lies in the first inline bytes, copied byte for byte
    // so the class needs no pointer alignment (which would pad the record).
    std::uint8_t* Block() const {
        std::uint8_t* block = nullptr;
        std::memcpy(&block, inline_, sizeof block);
        return block;
    }
    void Release() {
        if (heap_len_ != 0) delete[] Block();
        heap_len_ = 0;
    }
    void CopyFrom(const DatagramBytes& other) {
        std::memcpy(Reserve(other.capacity()), other.data(), other.capacity());
    }
    void TakeFrom(DatagramBytes& other) {
        std::memcpy(inline_, other.inline_, sizeof inline_);
        heap_len_ = other.heap_len_;
        other.heap_len_ = 0;
    }

    // The bytes past a datagram's length are never read: not cleared.
    std::uint8_t inline_[wire::kMaxDatagram];
    std::uint16_t heap_len_ = 0;  // 0: the bytes are inline
};
static_assert(wire::kMaxSentDatagram <= UINT16_MAX, "a heap block's length is kept in 16 bits");

// One sent DATA datagram, kept byte for byte for a resend.
struct SentPacket {
    DatagramBytes data;
    std::uint8_t type = 0;
    std::uint8_t flag = 0;
    std::uint16_t seq = 0;    // host order
    std::int32_t length = 0;  // datagram bytes, header included
    // The typed text this record carries while its end is still to be told
    // (0: a file's packet, or a text whose end was told).
    TextId text = 0;
    // When it last went out, in the link's count of DATA transmissions: a
    // selective RESEND presumes lost what went out before a packet it holds.
    std::uint64_t sent_order = 0;
};
// A window of 1500-byte packets costs about what it did when every record was
// a 1500-byte array: the heap pointer shares the inline room (the transmission
// order adds 8 bytes a record, 256 KiB in the largest window).
static_assert(sizeof(SentPacket) <= wire::kMaxDatagram + 28, "the record grew past its 1500 inline bytes");

// File payloads the reliable file sender has read ahead of the window. Whichever
// thread holds the link when the window has room stamps and sends them
// (StampStagedPackets): the sender thread right after staging, the receiver
// right after an ACK or RESEND frees records. So a round of ACK and new packets
// needs no wake-up of the sender thread; it is woken only to read more.
struct StagedPayloads {
    struct Slot {
        std::uint16_t length = 0;
        bool last = false;  // the file's size is reached with it: asks for an ACK
    };
    // A ring of slots of slot_bytes each; [head, head + count) are staged. The
    // sender's payloads are copied into the free slots by the call that
    // publishes them (PcLink::PublishAndSend): nobody writes them outside it.
    std::vector<std::uint8_t> bytes;
    // The longest payload a slot holds: wire::kMaxPayload for a transfer that
    // began at a packet length up to 1500, longer for a jumbo one.
    std::size_t slot_bytes = wire::kMaxPayload;
    std::vector<Slot> entries;
    std::size_t head = 0;
    std::size_t count = 0;
    // The transfer the payloads belong to; none is sent while it is 0.
    TransferId owner = 0;
    // The sender has read the whole file: no more payloads follow.
    bool end_staged = false;
    // The stamping rules the sender last read from the settings, and the
    // position in the current block, shared so the flags do not depend on
    // which thread sends.
    std::size_t window = 0;
    std::int64_t block_size = 0;
    std::int64_t block_counter = 0;
    // Payload bytes stamped and sent so far: the transfer's progress.
    std::int64_t bytes_stamped = 0;

    bool active() const { return owner != 0; }
    std::size_t capacity() const { return entries.size(); }
    // Below this many staged payloads the sender is woken to read more.
    std::size_t low_water() const { return entries.size() / 2; }
    std::uint8_t* payload(std::size_t slot) { return bytes.data() + slot * slot_bytes; }
    // Forgets every staged payload: none of them may go out any more.
    void Clear() {
        head = 0;
        count = 0;
    }
};

// Where a reliable file transfer's run stands. The sender begins it (kRunning)
// and ends it (kIdle); the receiver stops it (kStopped, the reason in
// FileTransferRun::stop) and, once it has reported the event behind the
// stop, lets the sender report its own end (kStopReported), so the sender's
// lines come after the receiver's.
enum class RunPhase : std::uint8_t { kIdle, kRunning, kStopped, kStopReported };

// A reliable file transfer's run as the receiver and the sender share it.
struct FileTransferRun {
    RunPhase phase = RunPhase::kIdle;
    TransferStop stop = TransferStop::kNone;  // why it stopped, from kStopped on
    bool numbered = false;                    // the run has sent at least one packet
    // A record left unacked_list during the run: the board has taken part of
    // it under the connection's numbers.
    bool acknowledged = false;
    // Whether records were still unacknowledged when the stop came; without
    // any, a file already sent in full was delivered before the link ended.
    bool stop_outstanding = false;
    // In a connection with the extensions the file's last DATA went out with
    // flag 3: the file counts as sent only once the board's end report says
    // it stored `end_expected` bytes.
    bool end_due = false;
    std::uint16_t end_seq = 0;       // that DATA's number
    std::uint64_t end_expected = 0;  // payload bytes numbered since the previous flag 3 DATA, it included
    bool end_reported = false;       // a report that covers it arrived
    std::uint8_t end_status = 0;     // the report's status (0: every byte stored)
    std::uint64_t end_stored = 0;    // the report's count
    // The report says less (or other) than the PC numbered.
    bool end_short() const { return end_reported && (end_status != 0 || end_stored != end_expected); }

    bool stopped() const { return phase == RunPhase::kStopped || phase == RunPhase::kStopReported; }
};

// Where a CONNECT while connected cut the board's data in the receive queue:
// what is queued before it came in the old connection, what follows in the new.
struct QueueRestart {
    std::uint64_t first_new = 0;     // the ordinal (LinkCore::queued_total) of the new connection's first datagram
    std::uint64_t bytes_before = 0;  // payload bytes the old connection queued
};

// An in-order DATA found the receive queue full: the board's DATA get no
// RESEND until the queue has room again (each would make it resend into the
// full queue), and then one asks it to resume.
struct ReceiveHold {
    bool held = false;
    std::size_t capacity = 0;  // the capacity the refusal was measured against
    // The queue-full event was told; again only after a payload was queued.
    bool full_reported = false;
};

// What the board announced in its CONNECT, once the connection uses the
// extensions both ends announced; `in_use` false: the plain protocol.
struct LinkExtensions {
    bool in_use = false;
    std::uint32_t own_tag = 0;
    std::uint32_t board_tag = 0;
    // The longest datagram the board takes, header included.
    std::size_t board_max_datagram = 0;
    // How many DATA past a hole the board keeps (0: it goes back).
    std::size_t board_keep = 0;
    // The board marks its DATA with its tag once it knows the PC uses the
    // extensions; where they come marked, an unmarked one is a late copy of an
    // earlier connection's.
    enum class Marks : std::uint8_t {
        kUnknown,  // unmarked DATA are taken
        kAwaited,  // the board restarted: it marks once it has the accept
        kSeen,     // a marked one came
    };
    Marks marks = Marks::kUnknown;
    // The tags of the connection that ended last (0: none), so a repeat of
    // its DISCONNECT is answered again and a late copy of its request opens nothing.
    std::uint32_t closed_own_tag = 0;
    std::uint32_t closed_board_tag = 0;
    // The state of the PC's tag generator (xorshift64*): seeded by the
    // program from std::random_device, by a simulator with its seed.
    std::uint64_t tag_state = 0x9E3779B97F4A7C15ULL;
};

// What the PC announces in its blocks: it takes datagrams up to
// wire::kMaxAccepted, and keeps this many DATA past a hole. 1024 covers the
// windows a board uses (the kit's are 16 to 256) with room for reordering,
// and bounds what a hole pins (1024 datagrams of at most 9000 bytes); the
// queue's free room caps it further (kept data count toward the queue).
inline constexpr std::size_t kPcKeep = 1024;

// The longest DATA payload the PC may send on this connection as far as the
// board is concerned: what it announced, when the connection uses the
// extensions and it announced a length (a length of 4 or less leaves room for
// no payload at all: one byte is the least a DATA carries); otherwise only the
// PC's own bound.
inline std::size_t BoardPayloadLimit(const LinkExtensions& ext) {
    if (!ext.in_use || ext.board_max_datagram == 0) return wire::kMaxSentPayload;
    if (ext.board_max_datagram <= wire::kHeaderSize) return 1;
    return std::min(ext.board_max_datagram - wire::kHeaderSize, wire::kMaxSentPayload);
}

// The longest typed text in reliable mode: one DATA of at most
// wire::kMaxPayload, as to any board of the protocol (a longer one would be
// safe only for a board that said it takes it), and within what the board
// announced.
inline std::size_t TextPayloadLimit(const LinkExtensions& ext) {
    return std::min(wire::kMaxPayload, BoardPayloadLimit(ext));
}

// The state PcLink owns; the protocol engine's steps and their tests work on it directly.
struct LinkCore {
    bool connected = false;
    bool pc_connect_pending = false;
    bool pc_disconnect_pending = false;
    std::uint16_t send_seq = 0;
    std::uint16_t recv_seq = 0;
    std::deque<SentPacket> unacked_list;
    ReceiveQueue receive_queue;
    // Datagrams ever queued, so the queue's oldest one is number
    // queued_total - receive_queue.count().
    std::uint64_t queued_total = 0;
    // Payload bytes queued since the connection was last opened (or restarted).
    std::uint64_t connection_bytes = 0;
    // The oldest restart not yet passed by a reader that stops at one.
    std::optional<QueueRestart> queue_restart;
    // The board sent the PC's own DATA back in this connection: everything it
    // sends is ignored until the next CONNECT.
    bool board_echoes = false;
    ReceiveHold receive_hold;
    LinkExtensions extensions;
    // With the extensions: the board's DATA kept past the hole before
    // recv_seq, by number, payload only; at most kPcKeep, within the queue's room.
    std::map<std::uint16_t, std::vector<std::uint8_t>> kept;
    // While `kept` holds anything: the highest number seen past the hole, and
    // the DATA that only continued the run up to it since the last RESEND.
    std::uint16_t past_hole_newest = 0;
    std::uint8_t quiet_run = 0;
    // DATA transmissions so far (SentPacket::sent_order).
    std::uint64_t transmissions = 0;
    // Payload bytes of DATA numbered since the last flag 3 DATA or the
    // connection's start: what the next end report must count.
    std::uint64_t numbered_since_end = 0;
    FileTransferRun transfer;
    StagedPayloads staged;
};
