#include "reliable/connection_control.h"

#include <mutex>

#include "reliable/packet_sender.h"
#include "reliable/reliable_file_sender.h"

// Each pending flag is set before its request leaves, so an answer that comes
// back at once is already recognised as one.

ssize_t RequestConnection(LinkState& link, DatagramSink& sink) {
    link.pc_connect_pending = true;
    return SendPacket(sink, link, wire::CONNECT, wire::FLAG_NONE, nullptr, 0);
}

ssize_t RequestConnection(LinkState& link, UdpEndpoint& endpoint) {
    EndpointSink sink(endpoint);
    return RequestConnection(link, sink);
}

ssize_t RequestDisconnection(LinkState& link, DatagramSink& sink) {
    link.pc_disconnect_pending = true;
    return SendPacket(sink, link, wire::DISCONNECT, wire::FLAG_PC_CONTROL, nullptr, 0);
}

ssize_t RequestDisconnection(LinkState& link, UdpEndpoint& endpoint) {
    EndpointSink sink(endpoint);
    return RequestDisconnection(link, sink);
}

bool DisconnectAtShutdown(LinkState& link, DatagramSink& sink) {
    if (!link.connected) return false;
    RequestDisconnection(link, sink);
    return true;
}

bool DisconnectAtShutdown(LinkState& link, UdpEndpoint& endpoint) {
    EndpointSink sink(endpoint);
    return DisconnectAtShutdown(link, sink);
}

bool CancelReliableTransfer(LinkState& link, ReliableFileSender* sender) {
    if (sender == nullptr || sender->Finished()) return false;
    link.connected = false;
    sender->Terminate();
    return true;
}

void WakeFileSender(LinkState& link) {
    // Taken so the wake cannot fall between the sender's check and its sleep.
    { std::lock_guard lock(link.link_lock); }
    link.unacked_changed.notify_all();
}
