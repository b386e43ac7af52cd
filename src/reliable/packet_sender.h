// The ways a header-carrying datagram leaves the PC, as steps on the link's
// state. The caller holds the link (Link does; the engine's callers and the
// simulator own the state outright). A DATA datagram is recorded in
// unacked_list whatever the send returned: a lost DATA goes out again only
// when the board asks with RESEND.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "reliable/link_core.h"
#include "socket/datagram_sink.h"

// Stamps the current send_seq (advanced by one afterwards for DATA only), sends
// and records DATA: CONNECT, DISCONNECT and the typed text. Returns what the
// sink returned; -1 with nothing sent, recorded or advanced when payload_len
// exceeds wire::kMaxPayload.
ssize_t SendStamped(DatagramSink& sink, LinkCore& link, std::uint8_t type, std::uint8_t flag,
                    const std::uint8_t* payload, std::size_t payload_len);

// The receiver's answer stamped with `seq`; send_seq is left alone. Does
// nothing when payload_len exceeds wire::kMaxPayload.
void SendReply(DatagramSink& sink, std::uint8_t type, std::uint8_t flag, std::uint16_t seq,
               const std::uint8_t* payload = nullptr, std::size_t payload_len = 0);

// While the window (link.staged.window) has room, stamps the oldest staged
// payload with send_seq (then advanced), records it in unacked_list and
// appends the record's bytes to `batch`, for the caller to send before it
// lets go of the link, in order. Asks for an ACK on every block_size-th
// packet, on the one that fills the window and on the file's last. Sends
// nothing while no transfer uses the ring or once the transfer is stopped.
// Returns how many were appended; the entries point into the records, which
// stay put until records leave unacked_list.
std::size_t StampStagedPackets(LinkCore& link, std::vector<OutgoingDatagram>& batch);

// Whether the file's end needs nothing more from the board: no end report is
// due, or one that covers the last DATA arrived.
inline bool EndSettled(const FileTransferRun& run) { return !run.end_due || run.end_reported; }

// After records left unacked_list or payloads left the ring: whether the file
// sender has to be woken, to read more or because the whole file is sent and
// acknowledged. True as well when no transfer uses the ring.
bool FileSenderNeedsWake(const LinkCore& link);
