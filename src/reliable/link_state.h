// The state the protocol threads share: the connection flags, the sequence
// counters, the list of sent DATA packets awaiting acknowledgement and the
// receive queue, all under one lock, link_lock.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "queue/receive_queue.h"
#include "reliable/wire.h"

// Why a running reliable file transfer has to end before its last ACK.
enum class TransferStop : std::uint8_t {
    kNone,
    kConnectionClosed,     // a DISCONNECT ended the connection
    kConnectionRestarted,  // a CONNECT restarted both counters at 0
};

// One sent DATA datagram, kept byte for byte for a resend.
struct SentPacket {
    std::array<std::uint8_t, wire::kMaxDatagram> data{};
    std::uint8_t type = 0;
    std::uint8_t flag = 0;
    std::uint16_t seq = 0;    // host order
    std::int32_t length = 0;  // datagram bytes, header included
};

// File payloads the reliable file sender has read ahead of the window. Whichever
// thread holds link_lock when the window has room stamps and sends them
// (StampStagedPackets): the sender thread right after staging, the receiver
// right after an ACK or RESEND frees records. So a round of ACK and new packets
// needs no wake-up of the sender thread; it is woken only to read more.
struct StagedPayloads {
    struct Slot {
        std::uint16_t length = 0;
        bool last = false;  // the file's size is reached with it: asks for an ACK
    };
    // A ring of slots of wire::kMaxPayload bytes each; [head, head + count) are
    // staged. The sender fills the free slots without the lock (nobody else
    // touches them) and publishes them by raising `count` under it.
    std::vector<std::uint8_t> bytes;
    std::vector<Slot> entries;
    std::size_t head = 0;
    std::size_t count = 0;
    // A file transfer uses the queue; no payload is sent from it otherwise.
    bool active = false;
    // The sender running that transfer; an older sender's cancel or end leaves
    // a newer one's queue alone.
    const void* owner = nullptr;
    // The sender has read the whole file: no more payloads follow.
    bool end_staged = false;
    // The stamping rules the sender last read from the settings, and the
    // position in the current block, shared so the flags do not depend on
    // which thread sends.
    std::size_t window = 0;
    std::int64_t block_size = 0;
    std::int64_t block_counter = 0;

    std::size_t capacity() const { return entries.size(); }
    // Below this many staged payloads the sender is woken to read more.
    std::size_t low_water() const { return entries.size() / 2; }
    std::uint8_t* payload(std::size_t slot) { return bytes.data() + slot * wire::kMaxPayload; }
    // Forgets every staged payload: none of them may go out any more.
    void Clear() {
        head = 0;
        count = 0;
    }
};

struct LinkState {
    // Read and written without the lock.
    std::atomic<bool> connected{false};
    std::atomic<bool> pc_connect_pending{false};
    std::atomic<bool> pc_disconnect_pending{false};

    // Guards everything below.
    std::mutex link_lock;
    std::uint16_t send_seq = 0;
    std::uint16_t recv_seq = 0;
    std::deque<SentPacket> unacked_list;
    ReceiveQueue receive_queue;
    // Wakes the file sender without polling: notified when records leave
    // unacked_list with no file transfer staging payloads, when the staged ones run low,
    // when the last record of a fully staged file leaves, on a connection change,
    // a cancel and a settings change.
    std::condition_variable unacked_changed;

    // The reliable file sender's run as the receiver sees it. The sender sets
    // the first two; the receiver sets the stop and, once it has logged the line
    // of the event behind it, stop_logged (so the sender's lines come after it).
    bool file_transfer_running = false;
    bool file_transfer_numbered = false;  // the run has sent at least one packet
    TransferStop file_transfer_stop = TransferStop::kNone;
    // Whether records were still unacknowledged when the stop came; without
    // any, a file already sent in full was delivered before the link ended.
    bool file_transfer_stop_outstanding = false;
    bool file_transfer_stop_logged = false;
    StagedPayloads staged;
};
