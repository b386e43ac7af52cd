// Where the senders put their datagrams. The window's senders use the UDP
// endpoint; tests use a recording fake or a socket of their own.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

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
    // Sends `len` bytes from `data` as consecutive datagrams of `segment_len`
    // bytes, the last one possibly shorter; returns how many leading ones went
    // out, as SendBatch. This one hands them to SendBatch as one batch.
    virtual std::size_t SendSegments(const std::uint8_t* data, std::size_t len, std::size_t segment_len) {
        std::vector<OutgoingDatagram> batch;
        for (std::size_t at = 0; segment_len != 0 && at < len; at += segment_len)
            batch.push_back(OutgoingDatagram{data + at, std::min(segment_len, len - at)});
        return SendBatch(batch);
    }
    // True when SendSegments lets the kernel cut the datagrams (a few system
    // calls for hundreds of them): only then are batches larger than 64 worth it.
    virtual bool SendsSegmentsAtOnce() const { return false; }
    // The sending thread has let go of the link: a sink that put work off so
    // that nothing of the caller's ran under the link's lock (a watcher of the
    // datagrams sent) does it now. A wrapper passes it on.
    virtual void FlushDeferred() {}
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
    std::size_t SendSegments(const std::uint8_t* data, std::size_t len, std::size_t segment_len) override {
        return endpoint_.SendRawSegments(data, len, segment_len);
    }
    bool SendsSegmentsAtOnce() const override { return endpoint_.segment_offload(); }

private:
    UdpEndpoint& endpoint_;
};
