#include "app/endpoint.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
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
        // With port 0 the kernel picks the number at bind time, so the address is read back;
        // getsockname overwrites `a` and needs the buffer size in `len`.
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
    // Bound on all addresses, as the endpoint itself listens, so a port in use on just one
    // interface is not picked. The destructor releases it on return.
    Probe p;
    return p.Bind(0, htonl(INADDR_ANY));
}

struct EndpointFixture : ::testing::Test {
    // Declared before the endpoint, whose callback pushes into it: members are destroyed in
    // reverse order, so the vector outlives the endpoint.
    std::vector<std::string> errors;
    UdpEndpoint endpoint{[this](const std::string& e) { errors.push_back(e); }};
    Settings settings;
    void SetUp() override {
        SetDefaultSettings(settings);
        settings.target_ip = "127.0.0.1";
        settings.port = FreePort();
    }
};

TEST_F(EndpointFixture, OpensBindsAndResolvesTheTarget) {
    ASSERT_EQ(endpoint.InitSocket(settings), 0);
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(endpoint.peer_ip(), htonl(INADDR_LOOPBACK));
    EXPECT_EQ(endpoint.port(), settings.port);
    Probe other;
    // Probe::Bind returns 0 when it fails, so 0 is the wanted result: a second socket cannot get
    // the port.
    EXPECT_EQ(other.Bind(settings.udp_port(), htonl(INADDR_ANY)), 0) << "the endpoint holds the port";
}

TEST_F(EndpointFixture, APortHeldByAnotherSocketReportsTheBindFailure) {
    Probe holder;
    const std::uint16_t port = holder.Bind(0, htonl(INADDR_ANY));
    settings.port = port;
    EXPECT_EQ(endpoint.InitSocket(settings), -1);
    EXPECT_EQ(errors, std::vector<std::string>{"Problém s pojmenováním soketu!"});
}

TEST_F(EndpointFixture, OnlyTheLow16BitsOfThePortCount) {
    Probe check;
    if (check.Bind(32768, htonl(INADDR_ANY)) == 0) GTEST_SKIP() << "port 32768 is in use on this machine";
    ::close(check.fd);
    // The trial bind has to be closed before InitSocket can take 32768. A fresh descriptor lets
    // the probe bind again below and gives its destructor something valid to close.
    check.fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    // 98304 is 65536 + 32768, so cutting it to 16 bits leaves 0x8000, which is 32768.
    settings.port = 98304;  // 0x18000
    ASSERT_EQ(endpoint.InitSocket(settings), 0);
    EXPECT_EQ(endpoint.port(), 32768);
    EXPECT_EQ(check.Bind(32768, htonl(INADDR_ANY)), 0);
}

TEST_F(EndpointFixture, AnUnresolvedTargetSendsNothingAnywhere) {
    settings.target_ip = "not a host name";
    ASSERT_EQ(endpoint.InitSocket(settings), 0);
    // A failed lookup does not fail InitSocket: the socket is open, address 0 marks the missing
    // target, and sending is refused with -1.
    EXPECT_EQ(endpoint.peer_ip(), 0u);
    const char byte = 'x';
    EXPECT_EQ(endpoint.SendRawDatagram(&byte, 1), -1);
    // A later failing lookup keeps the address resolved before it.
    ASSERT_EQ(endpoint.SetIpAdress("127.0.0.1"), 0);
    EXPECT_EQ(endpoint.SetIpAdress("not a host name"), -1);
    EXPECT_EQ(endpoint.peer_ip(), htonl(INADDR_LOOPBACK));
}

TEST_F(EndpointFixture, ReceivesWithSourceAndSkipsOversizedDatagramsWhole) {
    ASSERT_EQ(endpoint.InitSocket(settings), 0);
    Probe board;
    board.Bind();
    board.SendTo(settings.udp_port(), std::vector<std::uint8_t>(1500, 0xAB));  // one byte too many
    board.SendTo(settings.udp_port(), {1, 2, 3});
    // The buffer holds 1499 bytes, so the 1500-byte datagram is reported as TooLong. The next call
    // must return the three bytes of the second datagram, which shows that no tail of the first
    // was left over.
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
    ASSERT_EQ(endpoint.InitSocket(settings), 0);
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
    ASSERT_EQ(endpoint.InitSocket(settings), 0);
    std::stop_source stop;
    std::vector<std::uint8_t> buf(1499);
    // Closing wakes the receive call; the receiver then waits for a new socket.
    auto first = std::async(std::launch::async, [&] { return endpoint.Receive(buf, stop.get_token()).status; });
    // Still unfinished after 50 ms means the receiver is blocked, so what follows tests a wake-up
    // and not an early return. The 10 s below is just a limit for a hang.
    EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout);
    endpoint.CloseAll();
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(first.get(), UdpEndpoint::RecvStatus::Failed);
    EXPECT_FALSE(endpoint.is_open());

    auto second = std::async(std::launch::async, [&] { return endpoint.Receive(buf, stop.get_token()).status; });
    EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
    ASSERT_EQ(endpoint.InitSocket(settings), 0);  // reopened: still waiting, now in recvfrom
    EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
    // The stop is requested before the wake, so the receiver finds it set when it comes out of its
    // wait and returns Stopped.
    stop.request_stop();
    endpoint.WakeReceiver();
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(second.get(), UdpEndpoint::RecvStatus::Stopped);
}

}  // namespace
