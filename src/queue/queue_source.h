// Where the saver takes the received datagrams from. The link implements it
// over its locked receive queue; the saver never sees the lock.
#pragma once

#include <cstddef>
#include <vector>

#include "queue/receive_queue.h"

class QueueSource {
public:
    virtual ~QueueSource() = default;
    // Moves up to `max` of the oldest datagrams to the end of `out`; returns how many.
    virtual std::size_t TakeQueued(std::vector<QueuedDatagram>& out, std::size_t max) = 0;
    // Puts datagrams back at the front, in their order (a save that could not write them).
    virtual void PutBackQueued(std::vector<QueuedDatagram>&& datagrams) = 0;
};
