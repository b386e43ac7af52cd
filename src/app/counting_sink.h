// The datagrams the PC sent, counted, and shown one by one to a watcher (a
// script runner that prints them). Each sending thread has a sink of its own
// over the same SentCounter: a send may be made under the link's lock, so the
// watcher is held off until the thread calls FlushDeferred.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "socket/datagram_sink.h"

// What a watcher learns of one sent datagram: its first bytes (the reliable
// header) and its length.
struct SentDatagram {
    std::array<std::uint8_t, 4> head{};
    std::size_t length = 0;
};

class SentCounter {
public:
    using Watcher = std::function<void(const SentDatagram&)>;
    // Before the first send: `watcher` sees every datagram that went out, on
    // the sending thread, outside the link's lock. It must be thread-safe.
    void Watch(Watcher watcher) { watcher_ = std::move(watcher); }
    std::uint64_t count() const { return count_.load(); }

private:
    friend class CountingSink;
    std::atomic<std::uint64_t> count_{0};
    Watcher watcher_;
};

class CountingSink : public DatagramSink {
public:
    CountingSink(DatagramSink& next, SentCounter& counter) : next_(next), counter_(counter) {}

    ssize_t Send(const void* data, std::size_t len) override {
        const ssize_t sent = next_.Send(data, len);
        if (sent >= 0) Counted(OutgoingDatagram{data, len});
        return sent;
    }
    std::size_t SendBatch(std::span<const OutgoingDatagram> batch) override {
        const std::size_t sent = next_.SendBatch(batch);
        counter_.count_ += sent;
        if (counter_.watcher_)
            for (std::size_t i = 0; i < sent; ++i) Keep(batch[i]);
        return sent;
    }
    bool SendsBatchesAtOnce() const override { return next_.SendsBatchesAtOnce(); }
    std::size_t SendSegments(const std::uint8_t* data, std::size_t len, std::size_t segment_len) override {
        const std::size_t sent = next_.SendSegments(data, len, segment_len);
        counter_.count_ += sent;
        if (counter_.watcher_ && segment_len > 0)
            for (std::size_t i = 0, at = 0; i < sent; ++i, at += segment_len)
                Keep(OutgoingDatagram{data + at, std::min(segment_len, len - at)});
        return sent;
    }
    bool SendsSegmentsAtOnce() const override { return next_.SendsSegmentsAtOnce(); }
    void FlushDeferred() override {
        next_.FlushDeferred();
        for (const SentDatagram& d : kept_) counter_.watcher_(d);
        kept_.clear();
    }

private:
    void Counted(const OutgoingDatagram& d) {
        ++counter_.count_;
        if (counter_.watcher_) Keep(d);
    }
    void Keep(const OutgoingDatagram& d) {
        SentDatagram s;
        const auto* bytes = static_cast<const std::uint8_t*>(d.data);
        for (std::size_t i = 0; i < s.head.size() && i < d.len; ++i) s.head[i] = bytes[i];
        s.length = d.len;
        kept_.push_back(s);
    }

    DatagramSink& next_;
    SentCounter& counter_;
    std::vector<SentDatagram> kept_;
};
