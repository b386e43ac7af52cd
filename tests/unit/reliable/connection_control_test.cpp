// The connection state machine, walked event by event: the window's controls
// on one side, the board's packets through the receiver's engine on the other.
#include "reliable/connection_control.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "link_test_util.h"
#include "reliable/packet_sender.h"
#include "reliable/protocol_engine.h"
#include "reliable/receiver.h"
#include "reliable/reliable_file_sender.h"
#include "reliable/texts.h"

namespace {

using namespace linktest;

const std::uint32_t kBoard = Ip("10.203.0.2");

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
const Flags kDisconnectRequested{true, false, true};
const Flags kDisconnectedDisconnectPending{false, false, true};

struct Harness {
    Settings settings;
    LinkState link;
    RecordingSink sink;
    ProtocolEngine engine;
    std::optional<std::string> status;

    Harness() { settings.secure_mode = true; }
    void Board(const Bytes& d) {
        std::lock_guard lock(link.link_lock);
        const EngineOutput out = engine.HandleDatagram(link, {settings.secure_mode.load(), 100}, d, kBoard, kBoard);
        for (const Bytes& s : out.send) sink.Send(s.data(), s.size());
        status = out.status;
    }
    Flags flags() const { return {link.connected, link.pc_connect_pending, link.pc_disconnect_pending}; }
};

struct Event {
    const char* what;
    std::function<void(Harness&)> act;
    std::vector<Bytes> pc_sends;
    Flags after;
    std::optional<std::string> log;
};

// Runs the events in order; a logged event also sets the buttons, as the
// receiver's LogStatus does.
void Walk(Harness& h, const std::vector<Event>& events) {
    for (const Event& e : events) {
        SCOPED_TRACE(e.what);
        const std::size_t before = h.sink.count();
        h.status.reset();
        e.act(h);
        const std::vector<Bytes> all = h.sink.sent();
        EXPECT_EQ(std::vector<Bytes>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), e.pc_sends);
        EXPECT_EQ(h.flags(), e.after);
        EXPECT_EQ(h.status, e.log);
    }
}

auto Board(Bytes d) {
    return [d](Harness& h) { h.Board(d); };
}
void Connect(Harness& h) { RequestConnection(h.link, h.sink); }
void Disconnect(Harness& h) { RequestDisconnection(h.link, h.sink); }
void SetSendSeq(Harness& h, std::uint16_t v) {
    std::lock_guard lock(h.link.link_lock);
    h.link.send_seq = v;
}
std::uint16_t SendSeq(Harness& h) {
    std::lock_guard lock(h.link.link_lock);
    return h.link.send_seq;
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
              link_text::kConnectedByPc},
             {"three typed texts",
              [](Harness& x) {
                  for (int i = 0; i < 3; ++i) SendPacket(x.sink, x.link, wire::DATA, 1, nullptr, 0);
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
             {"board answers", Board(Pkt(wire::DISCONNECT, 0, 9)), {}, kDisconnected, link_text::kDisconnectedByPc},
         });
    EXPECT_EQ(ConnectButtonStates(true, h.link.connected), (ConnectButtons{true, false}));
}

TEST(ConnectionWalk, BoardOpensAndClosesTheConnection) {
    Harness h;
    SetSendSeq(h, 7);
    Walk(h, {
                {"board connects",
                 Board(Pkt(wire::CONNECT, 0, 3)),
                 {Pkt(wire::CONNECT, 2, 0)},
                 kConnected,
                 link_text::kConnectedByBoard},
                {"board disconnects",
                 Board(Pkt(wire::DISCONNECT, 0, 3)),
                 {Pkt(wire::DISCONNECT, 2, 0)},
                 kDisconnected,
                 link_text::kDisconnectedByBoard},
                {"anything but CONNECT is ignored now",
                 Board(Pkt(wire::DISCONNECT, 0, 0)),
                 {},
                 kDisconnected,
                 std::nullopt},
            });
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
              link_text::kConnectedByBoard}});
    sender = std::make_unique<ReliableFileSender>(log.env(), h.settings, h.sink, h.link, path.string());
    sender->Start(log.on_finished());
    ASSERT_TRUE(log.WaitForLines(1));
    Walk(h, {
                {"cancel",
                 [&](Harness& x) { EXPECT_TRUE(CancelReliableTransfer(x.link, sender.get())); },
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
                 link_text::kConnectedByBoard},
                {"board's DISCONNECT taken as the answer",
                 Board(Pkt(wire::DISCONNECT, 0, 0)),
                 {},
                 kDisconnected,
                 link_text::kDisconnectedByPc},
            });
    ASSERT_TRUE(log.WaitFinished());
    EXPECT_EQ(log.lines().back(), link_text::kSendFailed);
    EXPECT_FALSE(CancelReliableTransfer(h.link, sender.get())) << "a finished sender is left alone";
    EXPECT_FALSE(CancelReliableTransfer(h.link, nullptr));
    sender.reset();
}

TEST(ConnectionWalk, ConnectInPlainModeLeavesTheRequestPending) {
    Harness h;
    h.settings.secure_mode = false;
    Walk(h, {
                {"connect button", Connect, {Pkt(wire::CONNECT, 0, 0)}, kConnectRequested, std::nullopt},
                {"board's answer", Board(Pkt(wire::CONNECT, 0, 0)), {}, kConnectRequested, std::nullopt},
            });
    EXPECT_EQ(DrainQueue(h.link), std::vector<Bytes>{Pkt(wire::CONNECT, 0, 0)}) << "queued as plain data";
    EXPECT_EQ(ConnectButtonStates(false, h.link.connected), (ConnectButtons{false, false}));
}

// An answer may come back before the send call returns; it must already find its flag.
TEST(ConnectionControl, PendingFlagIsSetBeforeTheRequestLeaves) {
    Harness h;
    std::vector<Flags> at_send;
    h.sink.on_send = [&](const Bytes&) { at_send.push_back(h.flags()); };
    RequestConnection(h.link, h.sink);
    h.link.connected = true;
    h.link.pc_connect_pending = false;
    RequestDisconnection(h.link, h.sink);
    EXPECT_EQ(at_send, (std::vector<Flags>{kConnectRequested, kDisconnectRequested}));
}

TEST(ConnectionControl, ShutdownDisconnectsOnlyWhileConnected) {
    struct Case {
        const char* state;
        Flags before;
        bool sends;
    };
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
        Load(h.link, {c.before.connected, c.before.connect_pending, c.before.disconnect_pending, 4, 0, {}});
        EXPECT_EQ(DisconnectAtShutdown(h.link, h.sink), c.sends);
        EXPECT_EQ(h.sink.sent(), c.sends ? std::vector<Bytes>{Pkt(wire::DISCONNECT, 2, 4)} : std::vector<Bytes>{});
        EXPECT_EQ(h.link.pc_disconnect_pending, c.before.disconnect_pending || c.sends);
    }
}

}  // namespace
