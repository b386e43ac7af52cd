// Where the senders put their datagrams. The window's senders use the UDP
// endpoint; tests use a recording fake or a socket of their own.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "app/endpoint.h"

struct DatagramSink {
    virtual ~DatagramSink() = default;
    // Sends `len` bytes as one datagram to the board. Returns the bytes sent or -1.
    virtual ssize_t Send(const void* data, std::size_t len) = 0;
};

// The program's sink: one datagram on the UDP endpoint to the target.
class EndpointSink : public DatagramSink {
public:
    explicit EndpointSink(UdpEndpoint& endpoint) : endpoint_(endpoint) {}
    ssize_t Send(const void* data, std::size_t len) override { return endpoint_.SendRawDatagram(data, len); }

private:
    UdpEndpoint& endpoint_;
};
