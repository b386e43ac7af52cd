// The three ways a header-carrying datagram leaves the PC, one per calling
// thread. All of them record a DATA datagram in unacked_list whatever the send
// returned: a lost DATA goes out again only when the board asks with RESEND.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "reliable/link_state.h"
#include "socket/datagram_sink.h"
#include "socket/udp_endpoint.h"

// GUI thread (connect/disconnect buttons, shutdown, typed text); do not hold
// link_lock. Takes link_lock, stamps the current send_seq (advanced by one
// afterwards for DATA only), sends and records DATA. Returns what the sink
// returned; -1 with nothing sent, recorded or advanced when payload_len exceeds
// wire::kMaxPayload.
ssize_t SendPacket(DatagramSink& sink, LinkState& link, std::uint8_t type, std::uint8_t flag,
                   const std::uint8_t* payload, std::size_t payload_len);
// Same, through the program's UDP endpoint.
ssize_t SendPacket(UdpEndpoint& endpoint, LinkState& link, std::uint8_t type, std::uint8_t flag,
                   const std::uint8_t* payload, std::size_t payload_len);

// Receiver thread, with link_lock held: sends an answer stamped with `seq`;
// send_seq is left alone. Does nothing when payload_len exceeds wire::kMaxPayload.
void SendReply(DatagramSink& sink, LinkState& link, std::uint8_t type, std::uint8_t flag, std::uint16_t seq,
               const std::uint8_t* payload, std::size_t payload_len);

// File sender thread, with link_lock held: stamps the current send_seq without
// advancing it (the caller does, under the lock), sends and records DATA.
// Does nothing when payload_len exceeds wire::kMaxPayload.
void SendDataPacket(DatagramSink& sink, LinkState& link, std::uint8_t type, std::uint8_t flag,
                    const std::uint8_t* payload, std::size_t payload_len);

// File sender thread, with link_lock held: builds a DATA packet stamped with
// the current send_seq (not advanced) straight into a new record at the end of
// unacked_list and returns it, for the caller to send within the same hold.
// payload_len must not exceed wire::kMaxPayload.
const SentPacket& RecordDataPacket(LinkState& link, std::uint8_t flag, const std::uint8_t* payload,
                                   std::size_t payload_len);

// Either thread, with link_lock held: while the window (link.staged.window) has
// room, stamps the oldest staged payload with send_seq (then advanced), records
// it in unacked_list and appends the record's bytes to `batch`, for the caller
// to send within the same hold, in order. Asks for an ACK on every
// block_size-th packet, on the one that fills the window and on the file's last.
// Sends nothing while no transfer uses the queue or once the transfer is stopped.
// Returns how many were appended; the entries point into the records, which stay
// put until records leave unacked_list.
std::size_t StampStagedPackets(LinkState& link, std::vector<OutgoingDatagram>& batch);

// With link_lock held, after records left unacked_list or payloads left the
// queue: whether the file sender has to be woken, to read more or because the
// whole file is sent and acknowledged. True as well when no transfer uses the queue.
bool FileSenderNeedsWake(const LinkState& link);
