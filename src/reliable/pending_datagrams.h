// Datagrams gathered to go out together in one SendBatch, in the order they
// were handed in. Copies each into one flat buffer that keeps its capacity
// from batch to batch, so steady traffic allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "socket/datagram_sink.h"

class PendingDatagrams : public DatagramSink {
public:
    ssize_t Send(const void* data, std::size_t len) override {
        const std::size_t at = bytes_.size();
        bytes_.resize(at + len);
        if (len > 0) std::memcpy(bytes_.data() + at, data, len);
        ends_.push_back(bytes_.size());
        return static_cast<ssize_t>(len);
    }

    std::size_t size() const { return ends_.size(); }
    bool empty() const { return ends_.empty(); }

    // Hands everything gathered to `sink` in order and forgets it. A datagram
    // the socket refuses is passed over like one lost on the way: the rest still
    // go, as each went on its own before.
    void Flush(DatagramSink& sink) {
        batch_.clear();
        std::size_t begin = 0;
        for (const std::size_t end : ends_) {
            batch_.push_back(OutgoingDatagram{bytes_.data() + begin, end - begin});
            begin = end;
        }
        SendPassingOverFailures(sink, batch_);
        Clear();
    }

    void Clear() {
        ends_.clear();
        bytes_.clear();
        // A go-back over a huge window need not pin its buffer for good.
        if (bytes_.capacity() > kKeptBytes) bytes_.shrink_to_fit();
    }

    // Sends `batch` in order through one SendBatch call per unbroken run; a
    // datagram that fails is skipped and the next run starts after it.
    static void SendPassingOverFailures(DatagramSink& sink, std::span<const OutgoingDatagram> batch) {
        std::size_t done = 0;
        while (done < batch.size()) {
            done += sink.SendBatch(batch.subspan(done));
            if (done < batch.size()) ++done;  // the one that failed
        }
    }

private:
    static constexpr std::size_t kKeptBytes = 4 * 1024 * 1024;
    std::vector<std::uint8_t> bytes_;
    std::vector<std::size_t> ends_;
    std::vector<OutgoingDatagram> batch_;
};
