// board-sim's datagrams on their way to the socket, in the order the engine
// and the fault injection released them. They lie end to end in one buffer,
// so a run of equal ones (a window of DATA) goes to the kernel as one
// segmented send where it cuts datagrams itself (UDP_SEGMENT), through the
// PC's own run splitting and segmented sends: otherwise one system call per
// 64 datagrams held board→PC transfers below what the PC can take. The wire
// sees the same datagrams either way; only the number of system calls changes.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "socket/udp_endpoint.h"

namespace boardsim {

class WireQueue {
public:
    // sendmmsg's contract: how many leading messages went out, or -1 with errno.
    using SendFn = std::function<int(mmsghdr*, unsigned)>;

    struct FlushResult {
        std::size_t sent = 0;     // datagrams that went out
        std::vector<int> errors;  // errno of each datagram passed over
        bool full = false;        // the socket had no room: the rest waits for POLLOUT
    };

    // Queues a copy of `datagram` behind those already waiting.
    void Push(std::span<const std::uint8_t> datagram);

    bool empty() const { return head_ == ends_.size(); }
    std::size_t size() const { return ends_.size() - head_; }

    // Sends what is queued to `to` in order through `send_some`, segmented
    // while `offload` allows it, until the queue is empty or the socket is
    // full (EAGAIN, EWOULDBLOCK, ENOBUFS): those stay queued for the next
    // call, neither lost nor repeated. A datagram the socket refuses for
    // another reason is passed over like one lost on the way.
    FlushResult Flush(const sockaddr_in& to, SegmentOffload& offload, const SendFn& send_some);

private:
    // Forgets the first `count` waiting datagrams.
    void PopFront(std::size_t count);

    std::vector<std::uint8_t> bytes_;
    std::vector<std::size_t> ends_;  // one past each datagram's last byte in bytes_
    std::size_t head_ = 0;           // the first datagram still waiting
};

}  // namespace boardsim
