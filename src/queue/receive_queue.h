// The bounded in-memory queue of payloads received from the board.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

// One received payload. It costs its own bytes plus a small record, not a
// fixed 1500 bytes, so a large queue fits in memory.
struct QueuedDatagram {
    std::vector<std::uint8_t> data;
    std::int32_t length() const { return static_cast<std::int32_t>(data.size()); }
};

// The capacity that a `queue_size` setting means: a negative setting holds nothing.
inline std::size_t QueueCapacity(std::int32_t queue_size) {
    return queue_size < 0 ? 0 : static_cast<std::size_t>(queue_size);
}

// Oldest first. Not locked by itself: every call is made with link_lock held,
// and a test and the operation resting on it are made in one hold.
class ReceiveQueue {
public:
    // Appends when the count is below `capacity`; false (nothing queued) otherwise,
    // and also when memory for the payload cannot be had.
    bool TryAppend(const std::uint8_t* data, std::size_t len, std::size_t capacity);
    // Removes and returns the oldest datagram; nullopt when the queue is empty.
    std::optional<QueuedDatagram> TakeFront();
    // Puts datagrams back at the front, in their order (a save that could not write them).
    void PutBackFront(std::vector<QueuedDatagram>&& datagrams);
    std::size_t count() const { return items_.size(); }
    // Payload bytes of all queued datagrams (kept as they come and go, not summed).
    std::size_t bytes() const { return bytes_; }
    bool empty() const { return items_.empty(); }
    void Clear() {
        std::deque<QueuedDatagram>().swap(items_);
        bytes_ = 0;
    }

private:
    std::deque<QueuedDatagram> items_;
    std::size_t bytes_ = 0;
};
