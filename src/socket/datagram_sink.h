// Where the senders put their datagrams. The window's senders use the UDP
// endpoint; tests use a recording fake or a socket of their own.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <span>

#include "socket/udp_endpoint.h"

struct DatagramSink {
    virtual ~DatagramSink() = default;
    // Sends `len` bytes as one datagram to the board. Returns the bytes sent or -1.
    virtual ssize_t Send(const void* data, std::size_t len) = 0;
    // Sends the datagrams in order; returns how many leading ones went out. Fewer
    // than batch.size() means the next one failed (errno says why, when known).
    // This one sends them one at a time; a socket's sink sends them in one call.
    virtual std::size_t SendBatch(std::span<const OutgoingDatagram> batch) {
        std::size_t sent = 0;
        for (const OutgoingDatagram& d : batch) {
            if (Send(d.data, d.len) < 0) break;
            ++sent;
        }
        return sent;
    }
    // True when SendBatch costs one system call rather than one per datagram:
    // only then is gathering datagrams ahead of their turn worth it.
    virtual bool SendsBatchesAtOnce() const { return false; }
};

// The program's sink: one datagram on the UDP endpoint to the target.
class EndpointSink : public DatagramSink {
public:
    explicit EndpointSink(UdpEndpoint& endpoint) : endpoint_(endpoint) {}
    ssize_t Send(const void* data, std::size_t len) override { return endpoint_.SendRawDatagram(data, len); }
    std::size_t SendBatch(std::span<const OutgoingDatagram> batch) override {
        return endpoint_.SendRawDatagrams(batch);
    }
    bool SendsBatchesAtOnce() const override { return true; }

private:
    UdpEndpoint& endpoint_;
};
