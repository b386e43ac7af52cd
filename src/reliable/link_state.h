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
    // Notified (with link_lock held) whenever records leave unacked_list, so a
    // sender waiting on a full window refills it at once without polling.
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
};
