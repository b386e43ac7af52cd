// What the window's connection controls do to the link. GUI thread only, never
// with link_lock held. The answers that complete a request are handled by the
// receiver; there is no timer and no retry.
#pragma once

#include <sys/types.h>

#include "reliable/link_state.h"
#include "socket/datagram_sink.h"
#include "socket/udp_endpoint.h"

class ReliableFileSender;

// Connect button: marks the request pending, then sends CONNECT (flag 0, seq =
// send_seq). Returns the send result (callers may ignore it).
ssize_t RequestConnection(LinkState& link, DatagramSink& sink);
ssize_t RequestConnection(LinkState& link, UdpEndpoint& endpoint);

// Disconnect button: marks the request pending, then sends DISCONNECT (flag 2,
// seq = send_seq). Returns the send result (callers may ignore it).
ssize_t RequestDisconnection(LinkState& link, DatagramSink& sink);
ssize_t RequestDisconnection(LinkState& link, UdpEndpoint& endpoint);

// Window destruction, before the socket is closed: when connected, marks the
// request pending and sends DISCONNECT (flag 2) without waiting for an answer.
// Returns whether it was sent.
bool DisconnectAtShutdown(LinkState& link, DatagramSink& sink);
bool DisconnectAtShutdown(LinkState& link, UdpEndpoint& endpoint);

// Cancel button: when `sender` exists and has not finished, drops the connection
// without telling the board and asks the sender to stop. Returns whether it did.
bool CancelReliableTransfer(LinkState& link, ReliableFileSender* sender);

// Settings dialog OK, after the new settings are in place: wakes a file sender
// waiting for window room, so a larger buffer_size takes effect at once.
void WakeFileSender(LinkState& link);
