// The POSIX adapter over loopback: the board on 127.0.0.2 and the PC on
// 127.0.0.1 share one port number as the protocol wants; a third address,
// 127.0.0.3, plays a stranger. Nothing leaves 127.0.0.0/8.
#include "bk_posix.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Returns a bound socket that the caller must close, or -1 when either the socket or the bind
// fails; a descriptor that could not be bound is closed here. Port 0 lets the kernel pick a free
// port, which PortOf then reads back.
int BoundUdp(const char* address, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Asks the kernel which port the socket really got, in host byte order, so the result can go
// straight back into BoundUdp or bk_posix_open.
std::uint16_t PortOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// The destination is always the board's address; the sending socket decides whether the datagram
// seems to come from the PC or the stranger. A failed ASSERT leaves only this helper, so the
// calling test carries on.
void SendFrom(int fd, std::uint16_t port, const Bytes& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.2", &to.sin_addr);
    ASSERT_EQ(::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(bytes.size()));
}

// Empty optional means timeout or error, while a datagram of no bytes comes back as an engaged,
// empty Bytes. A timeout of 0 takes only what is already queued, which lets the tests drain a
// socket in a loop.
std::optional<Bytes> ReceiveOn(int fd, int timeout_ms = 5000) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return std::nullopt;
    Bytes buf(2000);
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

// A board socket and the PC's and a stranger's, on one free port number.
struct BoardKitPosixLoopback : testing::Test {
    bk_posix board{};
    // -1 marks a socket that was never opened, so TearDown skips it when SetUp stopped early.
    int pc = -1;
    int stranger = -1;
    std::uint16_t port = 0;

    void SetUp() override {
        // The PC binds first, on port 0, to obtain a free number; the stranger and the board then
        // reuse that number, which does not clash because each binds its own loopback address.
        pc = BoundUdp("127.0.0.1", 0);
        ASSERT_GE(pc, 0);
        port = PortOf(pc);
        stranger = BoundUdp("127.0.0.3", port);
        ASSERT_GE(stranger, 0);
        ASSERT_EQ(bk_posix_open(&board, "127.0.0.2", "127.0.0.1", port), 0) << std::strerror(errno);
    }
    void TearDown() override {
        bk_posix_close(&board);
        if (pc >= 0) ::close(pc);
        if (stranger >= 0) ::close(stranger);
    }
    // Waits for the board's socket, then takes one datagram.
    long Receive(Bytes& buf) {
        // The poll result is ignored on purpose of the return value: after a timeout the receive
        // below still runs and its code fails the caller's EXPECT.
        pollfd p{board.fd, POLLIN, 0};
        ::poll(&p, 1, 5000);
        return bk_posix_receive(&board, buf.data(), buf.size());
    }
};

TEST_F(BoardKitPosixLoopback, TakesOnlyThePcsDatagramsAndNamesTheStranger) {
    Bytes buf(1500);
    // Must come before the first send, as it checks that receiving on an empty socket returns at
    // once with a code.
    EXPECT_EQ(bk_posix_receive(&board, buf.data(), buf.size()), BK_POSIX_NONE) << "nothing waits yet";
    SendFrom(stranger, port, {1, 2, 3});
    EXPECT_EQ(Receive(buf), BK_POSIX_STRANGER);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &board.stranger, text, sizeof text);
    EXPECT_STREQ(text, "127.0.0.3");
    SendFrom(pc, port, {4, 5, 6, 7});
    ASSERT_EQ(Receive(buf), 4);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 4), (Bytes{4, 5, 6, 7}));
    SendFrom(pc, port, {});
    EXPECT_EQ(Receive(buf), 0) << "an empty datagram is a datagram";
}

TEST_F(BoardKitPosixLoopback, OutputSendsHeadAndBodyAsOneDatagramToThePcsPort) {
    const std::uint8_t head[] = {BK_DATA, 1, 0, 9};
    const std::uint8_t body[] = {'a', 'b', 'c'};
    bk_posix_output(&board, head, sizeof head, body, sizeof body);
    EXPECT_EQ(ReceiveOn(pc), (Bytes{BK_DATA, 1, 0, 9, 'a', 'b', 'c'}));
    // A null head is allowed when its length is 0; the body then travels alone.
    bk_posix_output(&board, nullptr, 0, body, sizeof body);
    EXPECT_EQ(ReceiveOn(pc), (Bytes{'a', 'b', 'c'})) << "plain mode: no header";
    EXPECT_EQ(board.send_errors, 0u);
    // Success here means waiting out the whole timeout, hence 100 ms instead of the default 5000.
    EXPECT_FALSE(ReceiveOn(stranger, 100).has_value());
}

TEST_F(BoardKitPosixLoopback, RunOnceDrivesALinkFromDatagramsAndItsTimer) {
    bk_link link{};
    bk_config c{};
    c.output = bk_posix_output;
    c.output_context = &board;
    c.receive_bytes = BK_MAX_PC_DATAGRAM;
    c.max_payload = 100;
    // A short probe interval, so that the repeated RESEND comes within the loop's turns.
    c.probe_ms = 20;
    c.idle_probes = 1;
    ASSERT_EQ(bk_init(&link, &c), 0);
    Bytes buf(1500);
    // All three are queued before the link runs. The CONNECT is echoed, DATA 0 is answered with
    // ACK 0, and DATA 2 arrives while 1 is expected, so the link asks for 1.
    SendFrom(pc, port, {BK_CONNECT, 0, 0, 0});
    SendFrom(pc, port, {BK_DATA, 1, 0, 0, 'x'});
    SendFrom(pc, port, {BK_DATA, 0, 0, 2, 'z'});  // 1 is missing
    std::vector<Bytes> answers;
    // The answers, then the RESEND repeated by the link's own timer.
    for (int turn = 0; turn < 200 && answers.size() < 4; ++turn) {
        ASSERT_EQ(bk_posix_run_once(&board, &link, buf.data(), buf.size(), 50), 0);
        while (auto d = ReceiveOn(pc, 0)) answers.push_back(*d);
    }
    // The inner loop drains everything waiting, so a further timer RESEND may push the count past
    // 4.
    ASSERT_GE(answers.size(), 4u);
    EXPECT_EQ(answers[0], (Bytes{BK_CONNECT, 0, 0, 0}));
    EXPECT_EQ(answers[1], (Bytes{BK_ACK, 0, 0, 0}));
    EXPECT_EQ(answers[2], (Bytes{BK_RESEND, 0, 0, 1}));
    EXPECT_EQ(answers[3], (Bytes{BK_RESEND, 0, 0, 1})) << "the hole stayed open: asked again";
}

// A datagram longer than the buffer it is read into comes back with its
// true length, so a link told of that buffer drops it by its length: the
// PC's 1,400-byte DATA into a firmware's 1,028 bytes is counted, not cut to
// 1,024 payload bytes and acknowledged.
TEST_F(BoardKitPosixLoopback, ADatagramCutByTheBufferIsSeenByItsTrueLengthAndDropped) {
    Bytes small(100);
    SendFrom(pc, port, Bytes(1400, 7));
    EXPECT_EQ(Receive(small), 1400) << "the true length, not the 100 bytes kept";
    EXPECT_EQ(small[99], 7);

    struct Stored {
        Bytes bytes;
    } stored;
    bk_link link{};
    bk_config c{};
    c.output = bk_posix_output;
    c.output_context = &board;
    // A lambda without captures, so it converts to a plain function pointer; its state comes in
    // through app_context. Returning 1 tells the link the data was taken.
    c.deliver = [](void* context, const std::uint8_t* data, std::size_t len) {
        auto* s = static_cast<Stored*>(context);
        s->bytes.insert(s->bytes.end(), data, data + len);
        return 1;
    };
    c.app_context = &stored;
    // 4 header bytes plus 1,024 of payload: the largest DATA this link accepts.
    c.receive_bytes = 1028;
    c.max_payload = 100;
    c.probe_ms = 1000;
    ASSERT_EQ(bk_init(&link, &c), BK_INIT_OK);
    Bytes buf(1028);
    // 1027 is one byte short of receive_bytes, so the call is refused. errno is checked straight
    // after, before another call can overwrite it.
    EXPECT_EQ(bk_posix_run_once(&board, &link, buf.data(), 1027, 0), -1) << "a buffer below receive_bytes";
    EXPECT_EQ(errno, EINVAL);
    // 1,400 bytes against exactly 1,028, the limit itself. The fills differ, 9 and 8, so the
    // stored bytes show which datagram was delivered.
    Bytes cut(4 + 1396, 9), fits(4 + 1024, 8);
    for (Bytes* d : {&cut, &fits}) {
        (*d)[0] = BK_DATA;
        (*d)[1] = 1;
        (*d)[2] = 0;
    }
    // Both carry number 0: the dropped one must not advance the link, or the one that fits would
    // no longer be the expected number and its payload would not be stored.
    cut[3] = 0;
    fits[3] = 0;
    SendFrom(pc, port, {BK_CONNECT, 0, 0, 0});
    SendFrom(pc, port, cut);
    SendFrom(pc, port, fits);
    std::vector<Bytes> answers;
    for (int turn = 0; turn < 200 && answers.size() < 2; ++turn) {
        ASSERT_EQ(bk_posix_run_once(&board, &link, buf.data(), buf.size(), 50), 0);
        while (auto d = ReceiveOn(pc, 0)) answers.push_back(*d);
    }
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], (Bytes{BK_CONNECT, 0, 0, 0}));
    EXPECT_EQ(answers[1], (Bytes{BK_ACK, 0, 0, 0})) << "only the DATA that fitted is acknowledged";
    EXPECT_EQ(bk_link_stats(&link)->too_long, 1u);
    EXPECT_EQ(stored.bytes, Bytes(1024, 8));
}

TEST(BoardKitPosix, OpenSaysWhatFailed) {
    bk_posix s{};
    // Addresses must be numeric IPv4: a host name is not looked up, and an IPv6 literal is refused
    // too.
    EXPECT_EQ(bk_posix_open(&s, "localhost", "127.0.0.1", 40000), BK_POSIX_BAD_ADDRESS);
    EXPECT_EQ(bk_posix_open(&s, "127.0.0.2", "::1", 40000), BK_POSIX_BAD_ADDRESS);
    // An address this host does not have cannot be bound.
    EXPECT_EQ(bk_posix_open(&s, "192.0.2.1", "127.0.0.1", 40000), BK_POSIX_NO_BIND);
    EXPECT_EQ(errno, EADDRNOTAVAIL);
    // A failed open leaves fd at -1, and closing such a board is still allowed.
    EXPECT_EQ(s.fd, -1);
    bk_posix_close(&s);
}

}  // namespace
