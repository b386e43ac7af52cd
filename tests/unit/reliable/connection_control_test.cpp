// The connection state machine, walked step by step: the link's controls on
// one side, the board's packets through the link's receiver step on the other.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "app/application.h"
#include "link_test_util.h"
#include "reliable/link.h"
#include "reliable/reliable_file_sender.h"

// Found by argument-dependent lookup, so it lives beside the type.
void PrintTo(const ConnectButtons& b, std::ostream* os) {
    *os << "{connect " << (b.connect_enabled ? "on" : "off") << ", disconnect " << (b.disconnect_enabled ? "on" : "off")
        << "}";
}

namespace {

using namespace linktest;

const std::uint32_t kBoard = Ip("10.203.0.2");

// The part of the link's state that the walks follow, with a defaulted comparison so that one
// check covers all three flags.
struct Flags {
    bool connected = false;
    bool connect_pending = false;
    bool disconnect_pending = false;
    bool operator==(const Flags&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Flags& f) {
    return os << "{connected=" << f.connected << " connect_pending=" << f.connect_pending
              << " disconnect_pending=" << f.disconnect_pending << "}";
}

const Flags kDisconnected{false, false, false};
const Flags kConnectRequested{false, true, false};
const Flags kConnected{true, false, false};
// The connection still counts as up after the disconnect request, until the board answers.
const Flags kDisconnectRequested{true, false, true};
// Reached by asking to disconnect when there is no connection: the request is sent and stays
// pending.
const Flags kDisconnectedDisconnectPending{false, false, true};

Flags FlagsOf(const LinkCore& core) { return {core.connected, core.pc_connect_pending, core.pc_disconnect_pending}; }

struct Harness {
    Settings settings;
    Link link;
    RecordingSink sink;
    std::optional<Event> event;
    std::vector<Event> text_ends;  // the texts' ends (no history line), in order

    Harness() { settings.secure_mode = true; }
    // The board's datagram, handled as the receiver handles it.
    void Board(const Bytes& d) {
        const BatchReport report = HandleAsReceiver(link, {settings.secure_mode.load(), 100}, kBoard, sink, {d});
        std::vector<Event> lines;
        for (const Event& e : report.events) (TextEndOf(e) ? text_ends : lines).push_back(e);
        EXPECT_LE(lines.size(), 1u);
        if (!lines.empty()) event = lines.front();
    }
    Flags flags() {
        return link.Inspect([](const LinkCore& core) { return FlagsOf(core); });
    }
};

// `pc_sends` lists only what goes out during this step, and an empty `event` means that no history
// line may appear.
struct Step {
    const char* what;
    std::function<void(Harness&)> act;
    std::vector<Bytes> pc_sends;
    Flags after;
    std::optional<EventKind> event;  // the history line, if any
};

// Runs the steps in order.
void Walk(Harness& h, const std::vector<Step>& steps) {
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // The sink keeps all packets since the start; the count taken here separates this step's
        // packets from the earlier ones.
        const std::size_t before = h.sink.count();
        // Without this, an event from an earlier step would pass for one of this step.
        h.event.reset();
        step.act(h);
        const std::vector<Bytes> all = h.sink.sent();
        EXPECT_EQ(std::vector<Bytes>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), step.pc_sends);
        EXPECT_EQ(h.flags(), step.after);
        EXPECT_EQ(h.event ? std::optional<EventKind>(h.event->kind) : std::nullopt, step.event);
    }
}

auto Board(Bytes d) {
    // The packet is copied into the closure because the step runs later, when the argument is
    // gone.
    return [d](Harness& h) { h.Board(d); };
}
void Connect(Harness& h) { h.link.RequestConnection(h.sink); }
void Disconnect(Harness& h) { h.link.RequestDisconnection(h.sink); }
void SetSendSeq(Harness& h, std::uint16_t v) {
    h.link.Inspect([v](LinkCore& core) { core.send_seq = v; });
}
std::uint16_t SendSeq(Harness& h) { return Snap(h.link).send_seq; }

// The Cancel button's effect on the link and the sender (Application::CancelSend).
void CancelTransfer(Link& link, ReliableFileSender& sender) {
    link.DropConnection();
    sender.Terminate();
}

TEST(ConnectionWalk, PcOpensAndClosesTheConnection) {
    Harness h;
    SetSendSeq(h, 5);  // left over from before the last connection
    Walk(h,
         {
             {"connect button", Connect, {Pkt(wire::CONNECT, 0, 5)}, kConnectRequested, std::nullopt},
             {"connect button again", Connect, {Pkt(wire::CONNECT, 0, 5)}, kConnectRequested, std::nullopt},
             {"board answers with any flag",
              Board(Pkt(wire::CONNECT, 1, 321)),
              {},
              kConnected,
              EventKind::kConnectedByPc},
             {"three typed texts",
              [](Harness& x) {
                  for (int i = 0; i < 3; ++i) x.link.SendData(x.sink, nullptr, 0);
              },
              {Pkt(wire::DATA, 1, 0), Pkt(wire::DATA, 1, 1), Pkt(wire::DATA, 1, 2)},
              kConnected,
              std::nullopt},
             {"disconnect button", Disconnect, {Pkt(wire::DISCONNECT, 2, 3)}, kDisconnectRequested, std::nullopt},
             {"board's CONNECT while connected",
              Board(Pkt(wire::CONNECT, 0, 0)),
              {},
              kDisconnectRequested,
              std::nullopt},
             {"disconnect button again", Disconnect, {Pkt(wire::DISCONNECT, 2, 0)}, kDisconnectRequested, std::nullopt},
             {"board answers", Board(Pkt(wire::DISCONNECT, 0, 9)), {}, kDisconnected, EventKind::kDisconnectedByPc},
         });
    EXPECT_EQ(ConnectButtonStates(true, h.link.connected()), (ConnectButtons{true, false}));
    // The board's CONNECT took the three texts' records unacknowledged: each
    // ends once, there, and the later DISCONNECT has none left to end.
    EXPECT_EQ(h.text_ends, (std::vector<Event>{TextEndEvent(1, TextEnd::kConnectionRestarted),
                                               TextEndEvent(2, TextEnd::kConnectionRestarted),
                                               TextEndEvent(3, TextEnd::kConnectionRestarted)}));
}

// What the link tells of each typed text that left: its ACK, or, where none
// can come, why, at once or when the connection changes; never twice, and
// nothing for a text the socket refused.
TEST(LinkText, EachTextThatLeftEndsOnceWithItsAckOrWhyNoneCanCome) {
    Harness h;
    const Bytes a = Text("a");
    // Not connected: only a CONNECT is heard, and it clears the records.
    SentText t = h.link.SendText(h.sink, a.data(), a.size());
    EXPECT_GE(t.sent, 0);
    EXPECT_EQ(t.id, 1u);
    EXPECT_EQ(t.ended, TextEnd::kNotConnected);
    Connect(h);
    h.Board(Pkt(wire::CONNECT, 0, 0));
    ASSERT_TRUE(h.link.connected());
    // The cancel button drops the connection under a waiting text.
    t = h.link.SendText(h.sink, a.data(), a.size());
    EXPECT_EQ(t.ended, std::nullopt);
    EXPECT_EQ(h.link.DropConnection(), std::vector<Event>{TextEndEvent(t.id, TextEnd::kConnectionDropped)});
    EXPECT_TRUE(h.link.DropConnection().empty()) << "told twice";
    h.Board(Pkt(wire::CONNECT, 0, 0));  // the board connects: the dropped text's record goes, unmentioned
    // The board's ACK of its number.
    t = h.link.SendText(h.sink, a.data(), a.size());
    const Bytes text_datagram = h.sink.sent().back();
    h.Board(Pkt(wire::ACK, 0, 0));
    EXPECT_EQ(h.text_ends, std::vector<Event>{TextEndEvent(t.id, TextEnd::kAcknowledged)});
    // A board that echoes: the waiting text ends when its copy comes back, and
    // a text sent later ends as it leaves, its ACK being ignored.
    h.text_ends.clear();
    h.Board(Pkt(wire::CONNECT, 0, 0));  // both numberings start again at 0
    t = h.link.SendText(h.sink, a.data(), a.size());
    h.Board(h.sink.sent().back());
    EXPECT_EQ(h.text_ends, std::vector<Event>{TextEndEvent(t.id, TextEnd::kBoardEchoes)});
    t = h.link.SendText(h.sink, a.data(), a.size());
    EXPECT_EQ(t.ended, TextEnd::kBoardEchoes);
    EXPECT_EQ(text_datagram, Pkt(wire::DATA, wire::FLAG_ACK_REQUEST, 0, a));
    // Refused by the socket: no number, no record, no end to wait for.
    h.sink.result = -1;
    const std::uint64_t next_id = t.id + 1;
    t = h.link.SendText(h.sink, a.data(), a.size());
    EXPECT_LT(t.sent, 0);
    EXPECT_EQ(t.id, 0u);
    EXPECT_EQ(t.ended, std::nullopt);
    h.sink.result = 0;
    EXPECT_EQ(h.link.SendText(h.sink, a.data(), a.size()).id, next_id);
}

TEST(ConnectionWalk, BoardOpensAndClosesTheConnection) {
    Harness h;
    // The answer to the board carries 0 and not 7, so the reset happens before the answer is
    // built. The board's own number, 3, is not echoed.
    SetSendSeq(h, 7);
    Walk(h, {
                {"board connects",
                 Board(Pkt(wire::CONNECT, 0, 3)),
                 {Pkt(wire::CONNECT, 2, 0)},
                 kConnected,
                 EventKind::kConnectedByBoard},
                {"board disconnects",
                 Board(Pkt(wire::DISCONNECT, 0, 3)),
                 {Pkt(wire::DISCONNECT, 2, 0)},
                 kDisconnected,
                 EventKind::kDisconnectedByBoard},
                {"anything but CONNECT is ignored now",
                 Board(Pkt(wire::DISCONNECT, 0, 0)),
                 {},
                 kDisconnected,
                 std::nullopt},
            });
    // Neither of the two answers advanced the number.
    EXPECT_EQ(SendSeq(h), 0);
}

// Cancel drops the connection on the PC only: the board is not told, and from
// then on only a CONNECT from the board is heard.
TEST(ConnectionWalk, CancelDropsTheConnectionSilently) {
    Harness h;
    h.settings.buffer_size = 0;  // the transfer waits for room until cancelled
    h.settings.packet_length = 9;
    const TempDir dir;
    const auto path = dir / "data.bin";
    std::ofstream(path) << "some bytes";
    LogRecorder log;
    std::unique_ptr<ReliableFileSender> sender;

    Walk(h, {{"board connects",
              Board(Pkt(wire::CONNECT, 0, 0)),
              {Pkt(wire::CONNECT, 2, 0)},
              kConnected,
              EventKind::kConnectedByBoard}});
    // Created only now, because the transfer needs the connection made in the first walk.
    sender = std::make_unique<ReliableFileSender>(log.env(), h.settings, h.sink, h.link, path.string());
    sender->Start(log.on_finished());
    // Waits for the sender's first report, so that the cancel hits a transfer already under way.
    ASSERT_TRUE(log.WaitForEvents(1));
    // Continues from the connected state. The disconnect request made after the cancel gets no
    // valid answer, as the board's DISCONNECT is ignored while disconnected, so its flag survives
    // the reconnection. The next DISCONNECT is then taken as the late answer: nothing is sent
    // back, and the PC is named as the side that disconnected.
    Walk(h, {
                {"cancel",
                 [&](Harness& x) {
                     CancelTransfer(x.link, *sender);
                     EXPECT_FALSE(x.link.connected()) << "the buttons offer connect at once";
                 },
                 {},
                 kDisconnected,
                 std::nullopt},
                {"board's ACK ignored", Board(Pkt(wire::ACK, 0, 0)), {}, kDisconnected, std::nullopt},
                {"board's RESEND ignored", Board(Pkt(wire::RESEND, 0, 0)), {}, kDisconnected, std::nullopt},
                {"disconnect button",
                 Disconnect,
                 {Pkt(wire::DISCONNECT, 2, 0)},
                 kDisconnectedDisconnectPending,
                 std::nullopt},
                {"board's answer ignored",
                 Board(Pkt(wire::DISCONNECT, 0, 0)),
                 {},
                 kDisconnectedDisconnectPending,
                 std::nullopt},
                {"board reconnects",
                 Board(Pkt(wire::CONNECT, 0, 0)),
                 {Pkt(wire::CONNECT, 2, 0)},
                 kDisconnectRequested,
                 EventKind::kConnectedByBoard},
                {"board's DISCONNECT taken as the answer",
                 Board(Pkt(wire::DISCONNECT, 0, 0)),
                 {},
                 kDisconnected,
                 EventKind::kDisconnectedByPc},
            });
    // The last event and the outcome are final only once the sender has finished.
    ASSERT_TRUE(log.WaitFinished());
    EXPECT_EQ(log.kinds().back(), EventKind::kSendFailed);
    // The history shows a plain failure; only the outcome tells a cancel from other failures.
    EXPECT_EQ(sender->outcome(), TransferOutcome::kCancelled);
    sender.reset();
}

TEST(ConnectionWalk, ConnectInPlainModeLeavesTheRequestPending) {
    Harness h;
    // In this mode the board's CONNECT is ordinary data: it lands in the receive queue and leaves
    // the pending flag set.
    h.settings.secure_mode = false;
    Walk(h, {
                {"connect button", Connect, {Pkt(wire::CONNECT, 0, 0)}, kConnectRequested, std::nullopt},
                {"board's answer", Board(Pkt(wire::CONNECT, 0, 0)), {}, kConnectRequested, std::nullopt},
            });
    EXPECT_EQ(DrainQueue(h.link), std::vector<Bytes>{Pkt(wire::CONNECT, 0, 0)}) << "queued as plain data";
    EXPECT_EQ(ConnectButtonStates(false, h.link.connected()), (ConnectButtons{false, false}));
}

// An answer may come back before the send call returns; it must already find its flag.
TEST(ConnectionControl, PendingFlagIsSetBeforeTheRequestLeaves) {
    Harness h;
    std::vector<Flags> at_send;
    LinkCore& held = HeldCore(h.link);
    // Records the flags at the moment of sending. A flag set only after the send would show up
    // here as still false, although it would look right once the request had returned.
    h.sink.on_send = [&](const Bytes&) { at_send.push_back(FlagsOf(held)); };
    h.link.RequestConnection(h.sink);
    // Stands in for the board's answer, so that the second request starts from a connected link.
    h.link.Inspect([](LinkCore& core) {
        core.connected = true;
        core.pc_connect_pending = false;
    });
    h.link.RequestDisconnection(h.sink);
    EXPECT_EQ(at_send, (std::vector<Flags>{kConnectRequested, kDisconnectRequested}));
}

TEST(ConnectionControl, ShutdownDisconnectsOnlyWhileConnected) {
    struct Case {
        const char* state;
        Flags before;
        bool sends;
    };
    // Only `connected` decides. A pending connect request sends nothing, while a disconnect
    // request that is still unanswered is sent again.
    const Case cases[] = {
        {"disconnected", kDisconnected, false},
        {"connect requested", kConnectRequested, false},
        {"disconnected after a cancel", kDisconnectedDisconnectPending, false},
        {"connected", kConnected, true},
        {"disconnect requested", kDisconnectRequested, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        Harness h;
        // The 4 is the send sequence number, which the DISCONNECT expected below has to carry.
        Load(h.link, {c.before.connected, c.before.connect_pending, c.before.disconnect_pending, 4, 0, {}});
        EXPECT_EQ(h.link.DisconnectAtShutdown(h.sink), c.sends);
        EXPECT_EQ(h.sink.sent(), c.sends ? std::vector<Bytes>{Pkt(wire::DISCONNECT, 2, 4)} : std::vector<Bytes>{});
        // Sending sets the flag; without a send it keeps its earlier value, as in the state after
        // a cancel.
        EXPECT_EQ(h.flags().disconnect_pending, c.before.disconnect_pending || c.sends);
    }
}

// The command line's inactivity limit counts from the board's latest datagram:
// only the target's datagrams count, whatever they are, and the time is the
// moment the batch was handled.
TEST(ConnectionControl, TheBoardIsHeardOnlyFromTheTarget) {
    Link link;
    RecordingSink sink;
    EXPECT_EQ(link.board_heard_at(), std::nullopt) << "nothing heard before the first datagram";
    const std::uint32_t stranger = Ip("10.203.0.9");
    const Bytes connect = Pkt(wire::CONNECT, 0, 0);
    BatchReport report;
    const std::vector<ReceivedDatagram> from_stranger{{connect, stranger}};
    link.HandleBatch(from_stranger, {true, 100}, kBoard, sink, report);
    EXPECT_EQ(link.board_heard_at(), std::nullopt) << "a stranger is not the board";
    const SteadyTime before = SteadyNow();
    HandleAsReceiver(link, {true, 100}, kBoard, sink, {Bytes{0x7F}});  // too short to be a packet: still the board
    const std::optional<SteadyTime> heard = link.board_heard_at();
    ASSERT_TRUE(heard.has_value());
    EXPECT_GE(*heard, before);
    EXPECT_LE(*heard, SteadyNow());
}

TEST(ConnectButtonStates, FollowModeAndConnection) {
    struct Case {
        bool secure, connected;
        ConnectButtons expected;
    };
    // Outside secure mode both buttons are off whatever the connection; within it exactly one is
    // on.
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

}  // namespace
