// The receiver thread on a real loopback socket: what reaches the engine, the
// log line followed by the button states, and a stop that does not hang.
#include "reliable/receiver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "link_test_util.h"
#include "reliable/texts.h"

// Found by argument-dependent lookup, so it lives beside the type.
void PrintTo(const ConnectButtons& b, std::ostream* os) {
    *os << "{connect " << (b.connect_enabled ? "on" : "off") << ", disconnect " << (b.disconnect_enabled ? "on" : "off")
        << "}";
}

namespace {

using namespace linktest;

TEST(ConnectButtonStates, FollowModeAndConnection) {
    struct Case {
        bool secure, connected;
        ConnectButtons expected;
    };
    const Case cases[] = {
        {false, false, {false, false}},
        {false, true, {false, false}},
        {true, false, {true, false}},
        {true, true, {false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.secure) + "/" + std::to_string(c.connected));
        EXPECT_EQ(ConnectButtonStates(c.secure, c.connected), c.expected);
    }
}

// A UDP socket of the test's own, bound to `address` on a free port.
class Client {
public:
    explicit Client(const char* address) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = ::inet_addr(address);
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool bound() const { return bound_; }
    // Only ever to 127.0.0.1: the program under test listens there.
    void SendTo(std::uint16_t port, const Bytes& d) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(d.size()));
    }

private:
    int fd_ = -1;
    bool bound_ = false;
};

std::uint16_t FreeUdpPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

class ReceiverTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings.port = FreeUdpPort();
        settings.target_ip = "127.0.0.1";
        settings.queue_size = 100;
        ASSERT_EQ(endpoint.InitSocket(settings), 0);
    }
    void TearDown() override {
        if (receiver) receiver->Stop();
        endpoint.CloseAll();
    }
    void Start() {
        receiver = std::make_unique<Receiver>(log.env(), settings, endpoint, sink, link,
                                              [this](bool connect_enabled, bool disconnect_enabled) {
                                                  {
                                                      std::lock_guard lock(m);
                                                      buttons.push_back({connect_enabled, disconnect_enabled});
                                                      lines_before_buttons.push_back(log.lines().size());
                                                  }
                                                  buttons_cv.notify_all();
                                              });
        receiver->Start();
    }
    // The buttons are set last in the receiver's LogStatus, so this waits for whole log steps.
    bool WaitForLogSteps(std::size_t n) {
        std::unique_lock lock(m);
        return buttons_cv.wait_for(lock, kHangDeadline, [&] { return buttons.size() >= n; });
    }
    std::vector<ConnectButtons> Buttons() {
        std::lock_guard lock(m);
        return buttons;
    }

    Settings settings;
    UdpEndpoint endpoint;
    LinkState link;
    RecordingSink sink;
    LogRecorder log;
    std::mutex m;
    std::condition_variable buttons_cv;
    std::vector<ConnectButtons> buttons;
    std::vector<std::size_t> lines_before_buttons;
    std::unique_ptr<Receiver> receiver;
};

TEST_F(ReceiverTest, PlainModeQueuesWholeDatagramsAndSkipsOversizedEmptyAndForeign) {
    settings.secure_mode = false;
    settings.queue_size = 2;
    Client board("127.0.0.1");
    Client stranger("127.0.0.2");
    ASSERT_TRUE(board.bound());
    ASSERT_TRUE(stranger.bound());
    Start();

    const Bytes oversized(1500, 0x11);
    Bytes largest(1499);
    for (std::size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<std::uint8_t>(i);
    stranger.SendTo(endpoint.port(), Text("injected"));
    board.SendTo(endpoint.port(), oversized);
    board.SendTo(endpoint.port(), {});
    board.SendTo(endpoint.port(), largest);
    board.SendTo(endpoint.port(), Text("abc"));
    board.SendTo(endpoint.port(), Text("overflow"));  // the queue of 2 is full: one message

    ASSERT_TRUE(WaitForLogSteps(2));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"Ignoruji datagramy z adresy 127.0.0.2 (není cílová adresa).",
                                                     link_text::kQueueFull}));
    EXPECT_EQ(DrainQueue(link), (std::vector<Bytes>{largest, Text("abc")}));
    EXPECT_EQ(Buttons(), (std::vector<ConnectButtons>(2, ConnectButtons{false, false})));
    EXPECT_EQ(sink.count(), 0u);
}

TEST_F(ReceiverTest, BoardConnectsAndDisconnectsWithLinesThenButtons) {
    settings.secure_mode = true;
    link.connected = true;  // a stale value: the receiver starts disconnected
    Client board("127.0.0.1");
    ASSERT_TRUE(board.bound());
    Start();

    board.SendTo(endpoint.port(), Pkt(wire::CONNECT, 0, 0));
    ASSERT_TRUE(WaitForLogSteps(1));
    board.SendTo(endpoint.port(), Pkt(wire::DATA, 1, 0, Text("hi")));
    board.SendTo(endpoint.port(), Pkt(wire::DISCONNECT, 0, 0));
    ASSERT_TRUE(WaitForLogSteps(2));

    EXPECT_EQ(log.lines(), (std::vector<std::string>{link_text::kConnectedByBoard, link_text::kDisconnectedByBoard}));
    EXPECT_EQ(sink.sent(),
              (std::vector<Bytes>{Pkt(wire::CONNECT, 2, 0), Pkt(wire::ACK, 0, 0), Pkt(wire::DISCONNECT, 2, 0)}));
    EXPECT_EQ(DrainQueue(link), std::vector<Bytes>{Text("hi")});
    EXPECT_EQ(Buttons(), (std::vector<ConnectButtons>{{false, true}, {true, false}}));
    std::lock_guard lock(m);
    EXPECT_EQ(lines_before_buttons, (std::vector<std::size_t>{1, 2}))
        << "the line is appended before the buttons change";
}

// A go-back resends the outstanding records in one batch, oldest first; a
// record the socket refuses is passed over and the rest still go; datagrams
// that arrive together are all handled, answers in their order.
TEST_F(ReceiverTest, AGoBackResendsInOneBatchInOrderPassingOverARefusedOne) {
    settings.secure_mode = true;
    Client board("127.0.0.1");
    ASSERT_TRUE(board.bound());
    sink.refuse = {1 + 4};  // after the CONNECT answer: the fifth record of the go-back
    Start();
    board.SendTo(endpoint.port(), Pkt(wire::CONNECT, 0, 0));
    ASSERT_TRUE(WaitForLogSteps(1));
    std::vector<Bytes> records;
    {
        std::lock_guard lock(link.link_lock);
        for (std::uint16_t seq = 0; seq < 10; ++seq) {
            records.push_back(Pkt(wire::DATA, seq == 9 ? 1 : 0, seq, Text("p" + std::to_string(seq))));
            SentPacket r;
            std::copy(records.back().begin(), records.back().end(), r.data.begin());
            r.type = wire::DATA;
            r.seq = seq;
            r.length = static_cast<std::int32_t>(records.back().size());
            link.unacked_list.push_back(r);
        }
        link.send_seq = 10;
    }
    board.SendTo(endpoint.port(), Pkt(wire::RESEND, 0, 3));
    ASSERT_TRUE(WaitForLogSteps(2));

    std::vector<Bytes> expected{Pkt(wire::CONNECT, 2, 0)};
    for (std::size_t seq = 3; seq < 10; ++seq)
        if (seq != 7) expected.push_back(records[seq]);
    EXPECT_EQ(sink.sent(), expected);
    const std::vector<std::size_t> batches = sink.batch_sizes();
    ASSERT_GE(batches.size(), 2u);
    EXPECT_EQ(batches[0], 1u);
    EXPECT_EQ(batches[1], 7u) << "the whole go-back is one batch";
    EXPECT_EQ(log.lines().back(), std::string(link_text::kResendPrefix) + "3");
    std::lock_guard lock(link.link_lock);
    EXPECT_EQ(link.unacked_list.size(), 7u);
}

TEST_F(ReceiverTest, StopWakesABlockedReceiveAndLeavesTheSocketForSending) {
    Start();
    receiver->Stop();
    EXPECT_TRUE(receiver->Finished());
    const Bytes d = Text("still open");
    EXPECT_EQ(endpoint.SendRawDatagram(d.data(), d.size()), static_cast<ssize_t>(d.size()));
}

}  // namespace
