#include "socket/udp_endpoint.h"

#include "loopback_receive.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A UDP socket of the test's own on 127.0.0.1.
struct Probe {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ~Probe() { ::close(fd); }
    // Binds 127.0.0.1:port (0 = any free port) and returns the port, or 0 on failure.
    std::uint16_t Bind(std::uint16_t port = 0, in_addr_t addr = htonl(INADDR_LOOPBACK)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = addr;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
    void SendTo(std::uint16_t port, const std::vector<std::uint8_t>& bytes) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
                  static_cast<ssize_t>(bytes.size()));
    }
};

// A port that is free right now: bound by a probe and released.
std::uint16_t FreePort() {
    Probe p;
    return p.Bind(0, htonl(INADDR_ANY));
}

struct EndpointFixture : ::testing::Test {
    UdpEndpoint endpoint;
    Settings settings;
    void SetUp() override {
        SetDefaultSettings(settings);
        settings.target_ip = "127.0.0.1";
        settings.port = FreePort();
    }
};

TEST_F(EndpointFixture, OpensBindsAndResolvesTheTarget) {
    ASSERT_TRUE(endpoint.Open(settings).ok());
    EXPECT_EQ(endpoint.peer_ip(), htonl(INADDR_LOOPBACK));
    EXPECT_EQ(endpoint.port(), settings.port);
    Probe other;
    EXPECT_EQ(other.Bind(settings.udp_port(), htonl(INADDR_ANY)), 0) << "the endpoint holds the port";
}

TEST_F(EndpointFixture, APortHeldByAnotherSocketReportsTheBindFailure) {
    Probe holder;
    const std::uint16_t port = holder.Bind(0, htonl(INADDR_ANY));
    settings.port = port;
    const OpenResult opened = endpoint.Open(settings);
    EXPECT_EQ(opened.outcome, OpenOutcome::kCannotBind);
    EXPECT_EQ(opened.error, EADDRINUSE) << "the reason goes with the outcome";
    // No unbound socket is left to send from a port of the kernel's choosing.
    EXPECT_FALSE(endpoint.is_open());
    errno = 0;
    EXPECT_EQ(endpoint.SendRawDatagram("x", 1), -1);
    EXPECT_EQ(errno, ENOTCONN);
}

// Which datagrams the socket sent to itself: from our port, and from an
// address that no other socket can send from with that port.
TEST_F(EndpointFixture, OwnDatagramsAreThoseFromOurPortAtOurAddress) {
    const auto ip = [](const char* dotted) { return ::inet_addr(dotted); };
    const std::uint16_t port = settings.udp_port();
    struct Case {
        const char* target;
        const char* source;
        std::uint16_t source_port;
        bool own;
    } cases[] = {
        // Bound on every address (the target is this PC, or away): any of ours at our port.
        {"127.0.0.1", "127.0.0.1", port, true},
        {"127.0.0.1", "127.0.0.5", port, true},
        {"127.0.0.1", "127.0.0.1", static_cast<std::uint16_t>(port + 1), false},
        {"10.203.0.2", "10.203.0.2", port, false},
        // A board on another loopback address: bound on 127.0.0.1 only, so the
        // board's address at our port is the board's.
        {"127.0.0.2", "127.0.0.2", port, false},
        {"127.0.0.2", "127.0.0.1", port, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " <- " + c.source + ":" + std::to_string(c.source_port));
        settings.target_ip = c.target;
        ASSERT_TRUE(endpoint.Open(settings).ok());
        EXPECT_EQ(endpoint.IsOwnDatagram(ip(c.source), c.source_port), c.own);
        endpoint.CloseAll();
    }
}

// With the target on another loopback address the machine can hold both ends:
// a board bound there at the same port, and the PC.
TEST_F(EndpointFixture, ABoardOnAnotherLoopbackAddressSharesThePort) {
    Probe board;
    ASSERT_NE(board.Bind(settings.udp_port(), ::inet_addr("127.0.0.2")), 0);
    settings.target_ip = "127.0.0.2";
    EXPECT_TRUE(endpoint.Open(settings).ok());
}

TEST_F(EndpointFixture, OnlyTheLow16BitsOfThePortCount) {
    Probe check;
    if (check.Bind(32768, htonl(INADDR_ANY)) == 0) GTEST_SKIP() << "port 32768 is in use on this machine";
    ::close(check.fd);
    check.fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    settings.port = 98304;  // 0x18000
    ASSERT_TRUE(endpoint.Open(settings).ok());
    EXPECT_EQ(endpoint.port(), 32768);
    EXPECT_EQ(check.Bind(32768, htonl(INADDR_ANY)), 0);
}

TEST_F(EndpointFixture, AnUnresolvedTargetSendsNothingAnywhere) {
    settings.target_ip = "not a host name";
    ASSERT_TRUE(endpoint.Open(settings).ok());
    EXPECT_EQ(endpoint.peer_ip(), 0u);
    const char byte = 'x';
    EXPECT_EQ(endpoint.SendRawDatagram(&byte, 1), -1);
    // A later failing lookup keeps the address resolved before it.
    ASSERT_TRUE(endpoint.ResolveTarget("127.0.0.1"));
    EXPECT_FALSE(endpoint.ResolveTarget("not a host name"));
    EXPECT_EQ(endpoint.peer_ip(), htonl(INADDR_LOOPBACK));
}

TEST_F(EndpointFixture, ReceivesWithSourceAndSkipsOversizedDatagramsWhole) {
    ASSERT_TRUE(endpoint.Open(settings).ok());
    Probe board;
    board.Bind();
    board.SendTo(settings.udp_port(), std::vector<std::uint8_t>(1500, 0xAB));  // one byte too many
    board.SendTo(settings.udp_port(), {1, 2, 3});
    std::vector<std::uint8_t> buf(1499);
    std::stop_source stop;
    auto r = endpoint.Receive(buf, stop.get_token());
    EXPECT_EQ(r.status, UdpEndpoint::RecvStatus::TooLong);
    r = endpoint.Receive(buf, stop.get_token());
    ASSERT_EQ(r.status, UdpEndpoint::RecvStatus::Datagram);
    EXPECT_EQ(r.length, 3u);
    EXPECT_EQ(r.source_ip, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + 3), (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST_F(EndpointFixture, SendsToTheTargetOnTheSamePort) {
    ASSERT_TRUE(endpoint.Open(settings).ok());
    // The endpoint's own socket is the listener on 0.0.0.0:port, so it receives
    // what it sends to 127.0.0.1:port.
    const std::uint8_t bytes[] = {0x41, 0x68, 0x6F, 0x6A};
    ASSERT_EQ(endpoint.SendRawDatagram(bytes, sizeof bytes), 4);
    std::vector<std::uint8_t> buf(1499);
    std::stop_source stop;
    auto r = endpoint.Receive(buf, stop.get_token());
    ASSERT_EQ(r.status, UdpEndpoint::RecvStatus::Datagram);
    EXPECT_EQ(r.length, 4u);
    EXPECT_EQ(buf[0], 0x41);
}

TEST_F(EndpointFixture, CloseAndStopWakeABlockedReceiver) {
    ASSERT_TRUE(endpoint.Open(settings).ok());
    std::stop_source stop;
    std::vector<std::uint8_t> buf(1499);
    // Closing wakes the receive call; the receiver then waits for a new socket.
    auto first = std::async(std::launch::async, [&] { return endpoint.Receive(buf, stop.get_token()).status; });
    EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout);
    endpoint.CloseAll();
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(first.get(), UdpEndpoint::RecvStatus::Failed);
    EXPECT_FALSE(endpoint.is_open());

    auto second = std::async(std::launch::async, [&] { return endpoint.Receive(buf, stop.get_token()).status; });
    EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
    ASSERT_TRUE(endpoint.Open(settings).ok());  // reopened: still waiting, now in recvfrom
    EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
    stop.request_stop();
    endpoint.WakeReceiver();
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(second.get(), UdpEndpoint::RecvStatus::Stopped);
}

// The retry loop around sendmmsg against a scripted system call: short counts
// go on with the rest in order, EINTR retries, EAGAIN waits for room, a hard
// error stops with the count before it and its errno.
TEST(SendAllInOrder, ShortCountsInterruptionsFullBuffersAndErrors) {
    struct Step {
        int result;
        int error;  // errno when result < 0
    };
    struct Case {
        const char* name;
        std::vector<Step> script;
        bool writable;  // what waiting for room gives
        std::size_t expected_done;
        std::vector<std::size_t> expected_starts;  // first message of each call
        int expected_errno;                        // checked when not all went out
    };
    const Case cases[] = {
        {"all at once", {{5, 0}}, true, 5, {0}, 0},
        {"short counts", {{2, 0}, {1, 0}, {2, 0}}, true, 5, {0, 2, 3}, 0},
        {"interrupted", {{-1, EINTR}, {3, 0}, {-1, EINTR}, {2, 0}}, true, 5, {0, 0, 3, 3}, 0},
        {"full buffer, room comes", {{1, 0}, {-1, EAGAIN}, {4, 0}}, true, 5, {0, 1, 1}, 0},
        {"full buffer, wait fails", {{1, 0}, {-1, EAGAIN}}, false, 1, {0, 1}, EAGAIN},
        {"error after three", {{3, 0}, {-1, EPERM}}, true, 3, {0, 3}, EPERM},
        {"first one refused", {{-1, ENETUNREACH}}, true, 0, {0}, ENETUNREACH},
        {"nothing sent, no error", {{0, 0}}, true, 0, {0}, EIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<mmsghdr> msgs(5);
        std::vector<std::size_t> starts;
        std::size_t step = 0;
        const auto send_some = [&](mmsghdr* first, unsigned n) {
            starts.push_back(static_cast<std::size_t>(first - msgs.data()));
            EXPECT_EQ(starts.back() + n, msgs.size()) << "each call offers the rest";
            if (step >= c.script.size()) {
                ADD_FAILURE() << "called again after the script ended";
                errno = EPERM;
                return -1;
            }
            const Step s = c.script[step++];
            if (s.result < 0) errno = s.error;
            return s.result;
        };
        errno = 0;
        const std::size_t done = SendAllInOrder(msgs, send_some, [&] { return c.writable; });
        const int error = errno;
        EXPECT_EQ(done, c.expected_done);
        EXPECT_EQ(starts, c.expected_starts);
        if (done < msgs.size()) {
            EXPECT_EQ(error, c.expected_errno);
        }
    }
}

// What the senders hand over in one batch arrives whole and in order, and the
// receiver's batch takes what the socket holds: an oversized datagram is
// skipped whole, an empty one is no datagram, the rest keep their source.
TEST_F(EndpointFixture, BatchesGoOutInOrderAndComeInWithOversizedOnesMarked) {
    ASSERT_TRUE(endpoint.Open(settings).ok());
    // The endpoint's own socket listens on the target's port, so it receives
    // what it sends; 150 small datagrams fit its receive buffer.
    std::vector<std::vector<std::uint8_t>> sent;
    std::vector<OutgoingDatagram> batch;
    for (int i = 0; i < 150; ++i) sent.push_back({static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), 7});
    for (const auto& d : sent) batch.push_back({d.data(), d.size()});
    ASSERT_EQ(endpoint.SendRawDatagrams(batch), sent.size());

    constexpr std::size_t kSlot = 1499;
    std::vector<std::uint8_t> storage(64 * kSlot);
    std::vector<UdpEndpoint::RecvResult> results(64);
    std::stop_source stop;
    std::vector<std::vector<std::uint8_t>> received;
    std::size_t calls = 0;
    while (received.size() < sent.size() && calls < sent.size()) {
        ++calls;
        const auto got = endpoint.ReceiveBatch(storage, kSlot, results, stop.get_token());
        ASSERT_EQ(got.status, UdpEndpoint::RecvStatus::Datagram);
        for (std::size_t i = 0; i < got.count; ++i) {
            ASSERT_EQ(results[i].status, UdpEndpoint::RecvStatus::Datagram);
            EXPECT_EQ(results[i].source_ip, htonl(INADDR_LOOPBACK));
            received.emplace_back(storage.begin() + static_cast<std::ptrdiff_t>(i * kSlot),
                                  storage.begin() + static_cast<std::ptrdiff_t>(i * kSlot + results[i].length));
        }
    }
    EXPECT_EQ(received, sent);
    EXPECT_LE(calls, 3u) << "what the socket held came in batches of up to 64";

    Probe board;
    board.Bind();
    board.SendTo(settings.udp_port(), std::vector<std::uint8_t>(1500, 0xAB));  // one byte too many
    board.SendTo(settings.udp_port(), {});
    board.SendTo(settings.udp_port(), std::vector<std::uint8_t>(1499, 0xCD));  // the largest that fits
    board.SendTo(settings.udp_port(), {1, 2, 3});
    std::vector<UdpEndpoint::RecvStatus> statuses;
    std::vector<std::size_t> lengths;
    std::vector<std::uint8_t> last;
    while (statuses.size() < 4) {
        const auto got = endpoint.ReceiveBatch(storage, kSlot, results, stop.get_token());
        if (got.status == UdpEndpoint::RecvStatus::Failed) {  // the empty one alone
            statuses.push_back(UdpEndpoint::RecvStatus::Failed);
            lengths.push_back(0);
            continue;
        }
        ASSERT_EQ(got.status, UdpEndpoint::RecvStatus::Datagram);
        for (std::size_t i = 0; i < got.count; ++i) {
            statuses.push_back(results[i].status);
            lengths.push_back(results[i].status == UdpEndpoint::RecvStatus::Datagram ? results[i].length : 0);
            last.assign(storage.begin() + static_cast<std::ptrdiff_t>(i * kSlot),
                        storage.begin() + static_cast<std::ptrdiff_t>(i * kSlot + lengths.back()));
        }
    }
    using S = UdpEndpoint::RecvStatus;
    EXPECT_EQ(statuses, (std::vector<S>{S::TooLong, S::Failed, S::Datagram, S::Datagram}));
    EXPECT_EQ(lengths, (std::vector<std::size_t>{0, 0, 1499, 3}));
    EXPECT_EQ(last, (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST_F(EndpointFixture, ABatchWithoutSocketOrTargetSendsNothing) {
    const std::uint8_t byte = 'x';
    const OutgoingDatagram one{&byte, 1};
    errno = 0;
    EXPECT_EQ(endpoint.SendRawDatagrams(std::span(&one, 1)), 0u) << "never opened";
    EXPECT_EQ(errno, ENOTCONN);
    settings.target_ip = "not a host name";
    ASSERT_TRUE(endpoint.Open(settings).ok());
    errno = 0;
    EXPECT_EQ(endpoint.SendRawDatagrams(std::span(&one, 1)), 0u) << "target unresolved";
    EXPECT_EQ(errno, ENOTCONN);
}

}  // namespace

namespace {

using loopback::Bytes;
using loopback::kMarker;
using loopback::ReceiveUntil;

Bytes PatternBytes(std::size_t n, unsigned seed) {
    Bytes b(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& v : b) {
        x = x * 1664525u + 1013904223u;
        v = static_cast<std::uint8_t>(x >> 24);
    }
    return b;
}

// The datagrams `bytes` cut into `segment_len` pieces, the last one shorter.
std::vector<Bytes> Cut(const Bytes& bytes, std::size_t segment_len) {
    std::vector<Bytes> out;
    for (std::size_t at = 0; at < bytes.size(); at += segment_len)
        out.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                         bytes.begin() + static_cast<std::ptrdiff_t>(std::min(at + segment_len, bytes.size())));
    return out;
}

// One contiguous buffer cut into equal datagrams reaches the wire as exactly
// those datagrams, with the kernel cutting them (lo has segmentation offload)
// and with offload forced off: every size where the message limits bite.
TEST_F(EndpointFixture, SegmentedSendsArriveAsTheSameDatagramsWithAndWithoutOffload) {
    struct Case {
        const char* name;
        std::size_t bytes;
        std::size_t segment_len;
    };
    const Case cases[] = {
        {"one-byte datagrams, 64 to a message", 700, 1},
        {"850 with a short last one", 850 * 150 + 333, 850},
        {"1024: the byte limit cuts a message to 63", 1024 * 130, 1024},
        {"1400 exactly", 1400 * 50, 1400},
        {"32753: two fit a message", 32753 * 5 + 7, 32753},
        {"32754: only one fits", 32754 * 3, 32754},
        {"the largest payload", 65507 * 2 + 1, 65507},
        {"shorter than one segment", 5, 850},
        {"exactly one segment", 850, 850},
    };
    ASSERT_TRUE(endpoint.Open(settings).ok());
    unsigned seed = 0;
    for (const Case& c : cases) {
        for (const bool offload : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.name << (offload ? ", offload" : ", offload forced off"));
            endpoint.set_segment_offload(offload);
            const Bytes content = PatternBytes(c.bytes, ++seed);
            const std::vector<Bytes> expected = Cut(content, c.segment_len);
            EXPECT_EQ(endpoint.SendRawSegments(content.data(), content.size(), c.segment_len), expected.size());
            ASSERT_EQ(endpoint.SendRawDatagram(kMarker.data(), kMarker.size()), static_cast<ssize_t>(kMarker.size()));
            const std::vector<Bytes> got = ReceiveUntil(endpoint, kMarker);
            ASSERT_EQ(got.size(), expected.size());
            for (std::size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(got[i] == expected[i]) << "datagram " << i;
            EXPECT_EQ(endpoint.segment_offload(c.segment_len), offload) << "the kernel refused offload on lo";
        }
    }
    endpoint.set_segment_offload(true);
    errno = 0;
    const std::uint8_t byte = 1;
    endpoint.CloseAll();
    EXPECT_EQ(endpoint.SendRawSegments(&byte, 1, 1), 0u) << "closed";
    EXPECT_EQ(errno, ENOTCONN);
}

// The segmented send against a scripted sendmmsg: each message it offers is
// checked against the kernel's limits and, when accepted, cut the way the
// kernel would; whatever the script does, the accepted datagrams must be a
// prefix of the expected ones, each exactly once, in order.
TEST(SendSegmentsInOrder, RefusedOffloadFallsBackWithoutLosingOrRepeatingADatagram) {
    struct Step {
        int result;  // messages accepted, or -1
        int error;
    };
    struct Case {
        const char* name;
        std::size_t bytes;
        std::size_t segment_len;
        bool forced_off;
        std::vector<Step> script;  // then every call is accepted whole
        bool writable;
        std::size_t expected_sent;
        int expected_errno;                       // checked when not all went out
        std::vector<std::string> expected_calls;  // messages offered, s = segmented, p = one datagram each
        bool offload_after;                       // for this segment size
        bool smaller_after;                       // for a size one byte smaller
    };
    constexpr std::size_t k850 = 850 * 200 + 10;  // 201 datagrams: 64 + 64 + 64 + 9
    const Case cases[] = {
        {"accepted whole", k850, 850, false, {}, true, 201, 0, {"4s"}, true, true},
        {"EIO at once: everything one by one",
         k850,
         850,
         false,
         {{-1, EIO}},
         true,
         201,
         0,
         {"4s", "64p", "64p", "64p", "9p"},
         false,
         false},
        {"ENOPROTOOPT at once",
         k850,
         850,
         false,
         {{-1, ENOPROTOOPT}},
         true,
         201,
         0,
         {"4s", "64p", "64p", "64p", "9p"},
         false,
         false},
        {"EOPNOTSUPP at once",
         k850,
         850,
         false,
         {{-1, EOPNOTSUPP}},
         true,
         201,
         0,
         {"4s", "64p", "64p", "64p", "9p"},
         false,
         false},
        {"EINVAL after two messages: this size and larger go one by one",
         k850,
         850,
         false,
         {{2, 0}, {-1, EINVAL}},
         true,
         201,
         0,
         {"4s", "2s", "64p", "9p"},
         false,
         true},
        {"full buffer: waits and goes on segmented",
         k850,
         850,
         false,
         {{1, 0}, {-1, EAGAIN}},
         true,
         201,
         0,
         {"4s", "3s", "3s"},
         true,
         true},
        {"full buffer, wait fails",
         k850,
         850,
         false,
         {{1, 0}, {-1, EAGAIN}},
         false,
         64,
         EAGAIN,
         {"4s", "3s"},
         true,
         true},
        {"ENOBUFS is no refusal",
         k850,
         850,
         false,
         {{1, 0}, {-1, ENOBUFS}},
         true,
         64,
         ENOBUFS,
         {"4s", "3s"},
         true,
         true},
        {"an error after the fallback ends the send",
         k850,
         850,
         false,
         {{-1, EIO}, {10, 0}, {-1, EPERM}},
         true,
         10,
         EPERM,
         {"4s", "64p", "54p"},
         false,
         false},
        // What newer kernels say to a segment longer than the route's MTU (1499 + 28 > 1500).
        {"EMSGSIZE at once: this size and larger go one by one",
         1499 * 130,
         1499,
         false,
         {{-1, EMSGSIZE}},
         true,
         130,
         0,
         {"4s", "64p", "64p", "2p"},
         false,
         true},
        {"EINVAL for a message not cut is the datagram's own",
         850 * 65,
         850,
         false,
         {{1, 0}, {-1, EINVAL}},
         true,
         64,
         EINVAL,
         {"2s", "1p"},
         true,
         true},
        {"forced off: one datagram per message",
         k850,
         850,
         true,
         {},
         true,
         201,
         0,
         {"64p", "64p", "64p", "9p"},
         false,
         false},
        {"two do not fit a message", 40000 * 3 + 1, 40000, false, {}, true, 4, 0, {"4p"}, true, true},
        {"one-byte datagrams: 16 messages per call",
         64 * 17 + 1,
         1,
         false,
         {},
         true,
         64 * 17 + 1,
         0,
         {"16s", "2s"},
         true,
         true},
        {"1024: 63 to a message, within the byte limit", 1024 * 130, 1024, false, {}, true, 130, 0, {"3s"}, true, true},
        // A window of 64 jumbo DATA, the last short: 7 of 9000 bytes to a message (63,000 of 65,507).
        {"9000: 7 to a message", 9000 * 63 + 5, 9000, false, {}, true, 64, 0, {"10s"}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = PatternBytes(c.bytes, 9);
        SegmentOffload offload;
        offload.ForceOff(c.forced_off);
        std::vector<std::pair<std::size_t, std::size_t>> wire;  // offset and length of each accepted datagram
        std::vector<std::string> calls;
        std::size_t step = 0;
        const auto send_some = [&](mmsghdr* msgs, unsigned n) {
            const bool segmented = CMSG_FIRSTHDR(&msgs[0].msg_hdr) != nullptr;
            calls.push_back(std::to_string(n) + (segmented ? "s" : "p"));
            int result = static_cast<int>(n);
            if (step < c.script.size()) {
                const Step s = c.script[step++];
                if (s.result < 0) {
                    errno = s.error;
                    return -1;
                }
                result = std::min(result, s.result);
            }
            for (int m = 0; m < result; ++m) {
                const msghdr& h = msgs[m].msg_hdr;
                EXPECT_EQ(h.msg_iovlen, 1u);
                const auto* base = static_cast<const std::uint8_t*>(h.msg_iov[0].iov_base);
                const std::size_t len = h.msg_iov[0].iov_len;
                std::size_t gso = len;
                if (const cmsghdr* cm = CMSG_FIRSTHDR(&h)) {
                    EXPECT_EQ(cm->cmsg_level, SOL_UDP);
                    EXPECT_EQ(cm->cmsg_type, UDP_SEGMENT);
                    std::uint16_t g;
                    std::memcpy(&g, CMSG_DATA(cm), sizeof g);
                    gso = g;
                    EXPECT_EQ(gso, c.segment_len);
                    EXPECT_LE(len, 65507u) << "a message larger than one IP datagram";
                    EXPECT_LE((len + gso - 1) / gso, 64u) << "more segments than the kernel takes";
                    EXPECT_GT(len, gso) << "a message of one segment needs no cutting";
                }
                for (std::size_t at = 0; at < len; at += gso)
                    wire.emplace_back(static_cast<std::size_t>(base + at - bytes.data()), std::min(gso, len - at));
            }
            return result;
        };
        errno = 0;
        const std::size_t sent =
            SendSegmentsInOrder(bytes, c.segment_len, nullptr, offload, send_some, [&] { return c.writable; });
        const int error = errno;
        EXPECT_EQ(sent, c.expected_sent);
        if (sent < Cut(bytes, c.segment_len).size()) {
            EXPECT_EQ(error, c.expected_errno);
        }
        std::vector<std::pair<std::size_t, std::size_t>> expected;
        for (std::size_t at = 0; at < bytes.size() && expected.size() < c.expected_sent; at += c.segment_len)
            expected.emplace_back(at, std::min(c.segment_len, bytes.size() - at));
        EXPECT_EQ(wire, expected);
        EXPECT_EQ(calls, c.expected_calls);
        EXPECT_EQ(offload.Allows(c.segment_len), c.offload_after);
        EXPECT_EQ(offload.Allows(c.segment_len - 1), c.smaller_after);
    }
}

}  // namespace
