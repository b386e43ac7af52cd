// board-sim's wire queue against a scripted sendmmsg that cuts segmented
// messages as the kernel would: whatever the socket does (takes a few
// messages per call, is full, refuses one, will not segment), the datagrams
// on the wire are the queued ones in order, each at most once, and only a
// refused one is missing.
#include <netinet/udp.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "wire_queue.h"

namespace {

using boardsim::WireQueue;
using Datagram = std::vector<std::uint8_t>;

// A board's output as the engine makes it: control datagrams and windows of
// DATA of two lengths, each window's last one shorter, every datagram unique.
std::vector<Datagram> BoardOutput() {
    std::vector<Datagram> out;
    std::uint32_t serial = 0;
    const auto add = [&](std::size_t len) {
        Datagram d(len);
        for (std::size_t i = 0; i < len; ++i) d[i] = static_cast<std::uint8_t>(serial * 131 + i * 7);
        if (len >= 4) std::memcpy(d.data(), &serial, 4);
        ++serial;
        out.push_back(std::move(d));
    };
    add(4);  // CONNECT
    for (int i = 0; i < 150; ++i) add(1400);
    add(700);
    add(4);  // an ACK between two windows
    add(4);
    for (int i = 0; i < 70; ++i) add(850);
    add(1);
    add(850);
    return out;
}

struct Step {
    int result;  // messages accepted (at most), or -1
    int error;
};

// Records what goes on the wire, cutting each segmented message by its
// segment size; follows `script` call by call, then takes everything.
struct ScriptedSocket {
    std::vector<Step> script;
    std::vector<Datagram> wire;
    std::size_t calls = 0;
    std::size_t segmented_messages = 0;

    int Send(mmsghdr* msgs, unsigned n) {
        int result = static_cast<int>(n);
        if (calls < script.size()) {
            const Step s = script[calls];
            if (s.result < 0) {
                ++calls;
                errno = s.error;
                return -1;
            }
            result = std::min(result, s.result);
        }
        ++calls;
        for (int m = 0; m < result; ++m) {
            const msghdr& h = msgs[m].msg_hdr;
            EXPECT_EQ(h.msg_iovlen, 1u);
            const auto* base = static_cast<const std::uint8_t*>(h.msg_iov[0].iov_base);
            const std::size_t len = h.msg_iov[0].iov_len;
            std::size_t gso = len;
            if (const cmsghdr* cm = CMSG_FIRSTHDR(&h)) {
                EXPECT_EQ(cm->cmsg_type, UDP_SEGMENT);
                std::uint16_t g;
                std::memcpy(&g, CMSG_DATA(cm), sizeof g);
                gso = g;
                EXPECT_LE(len, 65507u);
                ++segmented_messages;
            }
            for (std::size_t at = 0; at < len || (len == 0 && at == 0); at += gso) {
                wire.emplace_back(base + at, base + std::min(len, at + gso));
                if (len == 0) break;
            }
        }
        return result;
    }
};

TEST(BoardSimWireQueue, TheWireGetsTheQueuedDatagramsInOrderWhateverTheSocketDoes) {
    struct Case {
        const char* name;
        bool offload;
        std::vector<Step> script;
        std::vector<std::size_t> missing;  // indices of datagrams the socket refused
        bool expect_full_first;            // the first Flush stops at a full socket
        bool expect_segmented;
        bool offload_after;  // segmenting still tried for 1400-byte datagrams
    };
    const std::vector<Datagram> queued = BoardOutput();
    const Case cases[] = {
        {"takes everything", true, {}, {}, false, true, true},
        {"offload off: one datagram per message", false, {}, {}, false, false, false},
        {"a message per call", true, {{1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}}, {}, false, true, true},
        {"full at once", true, {{-1, EAGAIN}}, {}, true, true, true},
        {"full after two messages", true, {{2, 0}, {-1, EAGAIN}}, {}, true, true, true},
        {"ENOBUFS waits like a full socket", true, {{1, 0}, {-1, ENOBUFS}}, {}, true, true, true},
        {"full, offload off", false, {{3, 0}, {-1, EWOULDBLOCK}}, {}, true, false, false},
        // The CONNECT goes alone, then the first message of 46 DATA fails: only its first is lost.
        {"a refused datagram is passed over", true, {{1, 0}, {-1, EPERM}}, {1}, false, true, true},
        {"refused, offload off", false, {{-1, EPERM}}, {0}, false, false, false},
        {"will not segment 1400: those go one by one", true, {{1, 0}, {-1, EINVAL}}, {}, false, true, false},
        {"no segmentation at all", true, {{1, 0}, {-1, EIO}}, {}, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WireQueue queue;
        for (const Datagram& d : queued) queue.Push(d);
        SegmentOffload offload;
        offload.ForceOff(!c.offload);
        ScriptedSocket socket;
        socket.script = c.script;
        const WireQueue::SendFn send = [&](mmsghdr* msgs, unsigned n) { return socket.Send(msgs, n); };
        sockaddr_in to{};
        WireQueue::FlushResult first = queue.Flush(to, offload, send);
        EXPECT_EQ(first.full, c.expect_full_first);
        EXPECT_EQ(queue.empty(), !c.expect_full_first);
        EXPECT_EQ(first.sent + first.errors.size() + queue.size(), queued.size());
        std::vector<int> errors = first.errors;
        std::size_t sent = first.sent;
        if (first.full) {
            // The loop comes back once the socket has room: the rest goes, nothing twice.
            const WireQueue::FlushResult second = queue.Flush(to, offload, send);
            EXPECT_FALSE(second.full);
            EXPECT_TRUE(queue.empty());
            sent += second.sent;
            errors.insert(errors.end(), second.errors.begin(), second.errors.end());
        }
        std::vector<Datagram> expected;
        for (std::size_t i = 0; i < queued.size(); ++i)
            if (std::find(c.missing.begin(), c.missing.end(), i) == c.missing.end()) expected.push_back(queued[i]);
        EXPECT_EQ(socket.wire, expected);
        EXPECT_EQ(sent, expected.size());
        EXPECT_EQ(errors.size(), c.missing.size());
        for (const int e : errors) EXPECT_EQ(e, EPERM);
        EXPECT_EQ(socket.segmented_messages > 0, c.expect_segmented);
        EXPECT_EQ(offload.Allows(1400), c.offload_after);
        if (c.script.empty() && c.offload) {
            // Each run of equal datagrams in as few messages as the kernel takes (64 datagrams,
            // 65,507 bytes): 151 DATA of 1400 (the last shorter) in 4, the two ACKs in 1, the 70
            // DATA of 850 with the 1-byte one after them in 2.
            EXPECT_EQ(socket.segmented_messages, 7u);
        }
    }
}

// What was left by a full socket waits behind what comes later, in order.
TEST(BoardSimWireQueue, DatagramsQueuedWhileTheSocketIsFullGoAfterTheWaitingOnes) {
    const std::vector<Datagram> queued = BoardOutput();
    WireQueue queue;
    for (std::size_t i = 0; i < 100; ++i) queue.Push(queued[i]);
    SegmentOffload offload;
    ScriptedSocket socket;
    socket.script = {{1, 0}, {-1, EAGAIN}};
    const WireQueue::SendFn send = [&](mmsghdr* msgs, unsigned n) { return socket.Send(msgs, n); };
    sockaddr_in to{};
    ASSERT_TRUE(queue.Flush(to, offload, send).full);
    for (std::size_t i = 100; i < queued.size(); ++i) queue.Push(queued[i]);
    EXPECT_FALSE(queue.Flush(to, offload, send).full);
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(socket.wire, queued);
}

}  // namespace
