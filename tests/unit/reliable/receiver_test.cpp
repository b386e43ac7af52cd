// The receiver thread on a real loopback socket: what reaches the engine, the
// events it reports, and a stop that does not hang.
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

#include "app/event_text.h"
#include "link_test_util.h"

namespace {

using namespace linktest;

// A peer whose every send must go out.
class Client : public LoopbackPeer {
public:
    using LoopbackPeer::LoopbackPeer;
    void SendTo(std::uint16_t port, const Bytes& d) { ASSERT_TRUE(LoopbackPeer::SendTo(port, d)); }
};

class ReceiverTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings.port = FreeUdpPort();
        settings.target_ip = "127.0.0.1";
        settings.queue_size = 100;
        ASSERT_TRUE(endpoint.Open(settings).ok());
    }
    // Runs after a failed assertion too, so the receiver may not exist yet. It is stopped before
    // the socket its thread reads is closed.
    void TearDown() override {
        if (receiver) receiver->Stop();
        endpoint.CloseAll();
    }
    // Kept out of SetUp so that a test can first change the settings, the link, the sink or the
    // log hooks without racing the receiver thread.
    void Start() {
        receiver = std::make_unique<Receiver>(log.env(), settings, endpoint, sink, link);
        receiver->Start();
    }

    Settings settings;
    UdpEndpoint endpoint;
    Link link;
    RecordingSink sink;
    LogRecorder log;
    // Declared last, hence destroyed first, while the objects handed to it still exist.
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

    const Bytes oversized(wire::kMaxAccepted + 1, 0x11);
    Bytes largest(wire::kMaxAccepted);  // a jumbo frame's datagram, past what the protocol's boards send
    for (std::size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<std::uint8_t>(i);
    stranger.SendTo(endpoint.port(), Text("injected"));
    board.SendTo(endpoint.port(), oversized);
    board.SendTo(endpoint.port(), {});
    board.SendTo(endpoint.port(), largest);
    board.SendTo(endpoint.port(), Text("abc"));
    board.SendTo(endpoint.port(), Text("overflow"));  // the queue of 2 is full: one message

    ASSERT_TRUE(log.WaitForEvents(2));
    const std::vector<Event> events = log.events();
    EXPECT_EQ(events, (std::vector<Event>{Ev(EventKind::kIgnoredSource, Ip("127.0.0.2")), Ev(EventKind::kQueueFull)}));
    EXPECT_EQ(EventText(events[0]), "Ignoruji datagramy z adresy 127.0.0.2 (není cílová adresa).");
    EXPECT_EQ(DrainQueue(link), (std::vector<Bytes>{largest, Text("abc")}));
    EXPECT_EQ(sink.count(), 0u);
}

TEST_F(ReceiverTest, BoardConnectsAndDisconnects) {
    settings.secure_mode = true;
    SetConnected(link, true);  // a stale value: the receiver starts disconnected
    Client board("127.0.0.1");
    ASSERT_TRUE(board.bound());
    // What the window's buttons read when the event reaches it.
    std::vector<bool> connected_at_event;
    log.on_event = [&](const Event&) { connected_at_event.push_back(link.connected()); };
    Start();

    board.SendTo(endpoint.port(), Pkt(wire::CONNECT, 0, 0));
    ASSERT_TRUE(log.WaitForEvents(1));
    // DATA reports no event of its own; the wait for the DISCONNECT event below covers it, as it
    // was sent earlier.
    board.SendTo(endpoint.port(), Pkt(wire::DATA, 1, 0, Text("hi")));
    board.SendTo(endpoint.port(), Pkt(wire::DISCONNECT, 0, 0));
    ASSERT_TRUE(log.WaitForEvents(2));

    EXPECT_EQ(log.kinds(), (std::vector<EventKind>{EventKind::kConnectedByBoard, EventKind::kDisconnectedByBoard}));
    // One answer for each datagram: flag 1 on DATA 0 asks for the ACK of 0, and the CONNECT and
    // DISCONNECT come back with flag 2.
    EXPECT_EQ(sink.sent(),
              (std::vector<Bytes>{Pkt(wire::CONNECT, 2, 0), Pkt(wire::ACK, 0, 0), Pkt(wire::DISCONNECT, 2, 0)}));
    EXPECT_EQ(DrainQueue(link), std::vector<Bytes>{Text("hi")});
    EXPECT_EQ(connected_at_event, (std::vector<bool>{true, false})) << "an event is reported after the link changed";
}

// A board on jumbo frames: its reliable DATA of the longest datagram taken is
// queued whole and acknowledged; one byte longer is skipped unanswered.
TEST_F(ReceiverTest, AJumboDataIsQueuedWholeAndALongerOneSkipped) {
    settings.secure_mode = true;
    Client board("127.0.0.1");
    ASSERT_TRUE(board.bound());
    Start();
    board.SendTo(endpoint.port(), Pkt(wire::CONNECT, 0, 0));
    ASSERT_TRUE(log.WaitForEvents(1));
    Bytes payload(wire::kMaxAccepted - wire::kHeaderSize);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 13 + i / 256);
    board.SendTo(endpoint.port(), Pkt(wire::DATA, 1, 0, Bytes(payload.size() + 1, 0x22)));
    board.SendTo(endpoint.port(), Pkt(wire::DATA, 1, 0, payload));
    board.SendTo(endpoint.port(), Pkt(wire::DISCONNECT, 0, 0));
    ASSERT_TRUE(log.WaitForEvents(2));
    EXPECT_EQ(sink.sent(),
              (std::vector<Bytes>{Pkt(wire::CONNECT, 2, 0), Pkt(wire::ACK, 0, 0), Pkt(wire::DISCONNECT, 2, 0)}));
    EXPECT_EQ(DrainQueue(link), std::vector<Bytes>{payload});
}

// A go-back resends the outstanding records in one batch, oldest first; a
// record the socket refuses is passed over and the rest still go; datagrams
// that arrive together are all handled, answers in their order.
TEST_F(ReceiverTest, AGoBackResendsInOneBatchInOrderPassingOverARefusedOne) {
    settings.secure_mode = true;
    Client board("127.0.0.1");
    ASSERT_TRUE(board.bound());
    // Counted from 0 over all the sink is given: the CONNECT answer is 0, records 3 to 6 are 1 to
    // 4, so 5 is record 7.
    sink.refuse = {1 + 4};  // after the CONNECT answer: the fifth record of the go-back
    Start();
    board.SendTo(endpoint.port(), Pkt(wire::CONNECT, 0, 0));
    ASSERT_TRUE(log.WaitForEvents(1));
    std::vector<Bytes> records;
    // The receiver thread is already running, so the records are planted under the link's lock,
    // and after the CONNECT so that its handling cannot touch them.
    link.Inspect([&](LinkCore& core) {
        for (std::uint16_t seq = 0; seq < 10; ++seq) {
            records.push_back(Pkt(wire::DATA, seq == 9 ? 1 : 0, seq, Text("p" + std::to_string(seq))));
            SentPacket r;
            std::copy(records.back().begin(), records.back().end(), r.data.begin());
            r.type = wire::DATA;
            r.seq = seq;
            r.length = static_cast<std::int32_t>(records.back().size());
            core.unacked_list.push_back(r);
        }
        // The next number to send: 0 to 9 are outstanding, so a RESEND of 3 names a record the
        // link holds.
        core.send_seq = 10;
    });
    board.SendTo(endpoint.port(), Pkt(wire::RESEND, 0, 3));
    ASSERT_TRUE(log.WaitForEvents(2));

    std::vector<Bytes> expected{Pkt(wire::CONNECT, 2, 0)};
    for (std::size_t seq = 3; seq < 10; ++seq)
        if (seq != 7) expected.push_back(records[seq]);
    EXPECT_EQ(sink.sent(), expected);
    const std::vector<std::size_t> batches = sink.batch_sizes();
    ASSERT_GE(batches.size(), 2u);
    EXPECT_EQ(batches[0], 1u);
    // Records 3 to 9 make 7; the refused one counts in the batch although it is missing from
    // sent().
    EXPECT_EQ(batches[1], 7u) << "the whole go-back is one batch";
    EXPECT_EQ(log.events().back(), Ev(EventKind::kResendRequested, 3));
    // RESEND 3 also acknowledges 0 to 2, leaving 10 - 3 = 7. The refused record 7 stays among
    // them, so the board can ask for it again.
    EXPECT_EQ(Snap(link).unacked.size(), 7u);
}

// No datagram is sent here, so the receive has nothing but Stop to end it.
TEST_F(ReceiverTest, StopWakesABlockedReceiveAndLeavesTheSocketForSending) {
    Start();
    receiver->Stop();
    EXPECT_TRUE(receiver->Finished());
    const Bytes d = Text("still open");
    EXPECT_EQ(endpoint.SendRawDatagram(d.data(), d.size()), static_cast<ssize_t>(d.size()));
}

}  // namespace
