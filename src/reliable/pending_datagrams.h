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
    // go, as each went on its own before. Where the kernel cuts datagrams
    // itself, a run of equal ones (a window of DATA; its last may be shorter)
    // goes as one segmented send: the bytes already lie end to end here.
    void Flush(DatagramSink& sink) {
        batch_.clear();
        std::size_t begin = 0;
        for (const std::size_t end : ends_) {
            batch_.push_back(OutgoingDatagram{bytes_.data() + begin, end - begin});
            begin = end;
        }
        if (sink.SendsSegmentsAtOnce())
            SendSegmentedRuns(sink, batch_);
        else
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

    // As SendPassingOverFailures, but each run of two or more datagrams of
    // one length (the run's last may be shorter), lying end to end in memory,
    // goes through one SendSegments call.
    static void SendSegmentedRuns(DatagramSink& sink, std::span<const OutgoingDatagram> batch) {
        std::size_t i = 0;
        while (i < batch.size()) {
            const std::size_t end = RunEnd(batch, i);
            if (end - i >= 2) {
                const std::size_t length = batch[i].len;
                const std::size_t bytes = (end - i - 1) * length + batch[end - 1].len;
                const std::size_t sent =
                    sink.SendSegments(static_cast<const std::uint8_t*>(batch[i].data), bytes, length);
                // The one that failed is passed over; the run goes on after it.
                i += sent < end - i ? sent + 1 : sent;
                continue;
            }
            // Datagrams that start no run: one batch, as without segmentation.
            std::size_t singles = i + 1;
            while (singles < batch.size() && RunEnd(batch, singles) - singles < 2) ++singles;
            SendPassingOverFailures(sink, batch.subspan(i, singles - i));
            i = singles;
        }
    }

private:
    static constexpr std::size_t kKeptBytes = 4 * 1024 * 1024;
    std::vector<std::uint8_t> bytes_;
    std::vector<std::size_t> ends_;
    std::vector<OutgoingDatagram> batch_;

    // Where the run of equal datagrams that starts at `i` ends (one past it):
    // each one directly after the one before in memory, the last possibly shorter.
    static std::size_t RunEnd(std::span<const OutgoingDatagram> batch, std::size_t i) {
        const std::size_t length = batch[i].len;
        if (length == 0) return i + 1;
        const auto follows = [&](std::size_t k) {
            return static_cast<const std::uint8_t*>(batch[k - 1].data) + batch[k - 1].len == batch[k].data;
        };
        std::size_t end = i + 1;
        while (end < batch.size() && batch[end].len == length && follows(end)) ++end;
        if (end < batch.size() && batch[end].len > 0 && batch[end].len < length && follows(end)) ++end;
        return end;
    }
};
