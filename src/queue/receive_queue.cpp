/*
 * Holds datagrams in order in items_, with bytes_ kept as the sum of their sizes. No method takes
 * a lock, so callers must serialise access.
 */
#include "queue/receive_queue.h"

#include <new>

bool ReceiveQueue::TryAppend(const std::uint8_t* data, std::size_t len, std::size_t capacity) {
    if (items_.size() >= capacity) return false;
    try {
        QueuedDatagram p;
        p.data.assign(data, data + len);
        items_.push_back(std::move(p));
        // Counted after push_back, so a failed allocation leaves the total unchanged.
        bytes_ += len;
    } catch (const std::bad_alloc&) {
        return false;  // dropped like a datagram that finds the queue full
    }
    return true;
}

std::optional<QueuedDatagram> ReceiveQueue::TakeFront() {
    if (items_.empty()) return std::nullopt;
    QueuedDatagram p = std::move(items_.front());
    items_.pop_front();
    bytes_ -= p.data.size();
    return p;
}

void ReceiveQueue::PutBackFront(std::vector<QueuedDatagram>&& datagrams) {
    // Goes backwards because each push_front lands ahead of the previous one.
    for (auto it = datagrams.rbegin(); it != datagrams.rend(); ++it) {
        bytes_ += it->data.size();
        items_.push_front(std::move(*it));
    }
    datagrams.clear();
}
