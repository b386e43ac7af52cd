// The receiver's decisions, fed datagram by datagram with no socket: every row
// of the connected-state table, the not-connected rule, plain mode, and the
// rule that only the board's address is listened to.
#include "reliable/protocol_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "link_test_util.h"

namespace {

using namespace linktest;

const std::uint32_t kBoard = Ip("10.203.0.2");
const std::uint32_t kStranger = Ip("10.203.0.9");

struct Step {
    Bytes datagram;
    std::vector<Bytes> sent;         // what the engine answers, in order
    std::optional<Event> event;      // the history line, if any
    bool clear_queue_first = false;  // the user empties the queue before it arrives
};

struct Scenario {
    const char* name;
    EngineSettings settings;
    LinkSnapshot before;
    std::vector<Step> steps;
    LinkSnapshot after;
    std::vector<Bytes> queued;  // queue content at the end, oldest first
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

constexpr EngineSettings kSecure{true, 100};
constexpr EngineSettings kPlain2{false, 2};

LinkSnapshot Connected(std::uint16_t send_seq, std::uint16_t recv_seq, std::vector<std::uint16_t> unacked = {}) {
    return {true, false, false, send_seq, recv_seq, std::move(unacked)};
}
LinkSnapshot NotConnected(std::uint16_t send_seq, std::uint16_t recv_seq, std::vector<std::uint16_t> unacked = {}) {
    return {false, false, false, send_seq, recv_seq, std::move(unacked)};
}
LinkSnapshot With(LinkSnapshot s, bool connect_pending, bool disconnect_pending) {
    s.connect_pending = connect_pending;
    s.disconnect_pending = disconnect_pending;
    return s;
}

Bytes Pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return b;
}

Event Resend(std::uint16_t seq) { return Ev(EventKind::kResendRequested, seq); }
const Event kQueueFull = Ev(EventKind::kQueueFull);
// Reliable mode holds the board back rather than dropping what it sends.
const Event kQueueFullHeld = Ev(EventKind::kQueueFullHeld);
const Event kConnectedByPc = Ev(EventKind::kConnectedByPc);
const Event kConnectedByBoard = Ev(EventKind::kConnectedByBoard);
const Event kDisconnectedByPc = Ev(EventKind::kDisconnectedByPc);
const Event kDisconnectedByBoard = Ev(EventKind::kDisconnectedByBoard);

const std::vector<Scenario> kScenarios = {
    // ---- connected ----
    // Records numbered before the restart would be matched against the new numbering.
    {"ConnectWhileConnectedZeroesCountersAndDropsRecords",
     kSecure,
     Connected(7, 9, {3, 4}),
     {{Pkt(wire::CONNECT, 0, 77), {}, std::nullopt}},
     Connected(0, 0),
     {}},
    {"AckRemovesItsPacketAndOlder",
     kSecure,
     Connected(7, 0, {3, 4, 5, 6}),
     {{Pkt(wire::ACK, 0, 4), {}, std::nullopt}},
     Connected(7, 0, {5, 6}),
     {}},
    {"AckOfOldestRemovesOnlyIt",
     kSecure,
     Connected(7, 0, {5, 6}),
     {{Pkt(wire::ACK, 0, 5), {}, std::nullopt}},
     Connected(7, 0, {6}),
     {}},
    {"AckOfTheNextNumberToBeSentEmptiesTheList",
     kSecure,
     Connected(7, 0, {5, 6}),
     {{Pkt(wire::ACK, 0, 7), {}, std::nullopt}},
     Connected(7, 0, {}),
     {}},
    {"AckOfANumberAlreadyAcknowledgedIsIgnored",
     kSecure,
     Connected(7, 0, {5, 6}),
     {{Pkt(wire::ACK, 0, 4), {}, std::nullopt}, {Pkt(wire::ACK, 0, 0), {}, std::nullopt}},
     Connected(7, 0, {5, 6}),
     {}},
    {"AckOfANumberNeverSentIsIgnored",
     kSecure,
     Connected(7, 0, {5, 6}),
     {{Pkt(wire::ACK, 0, 8), {}, std::nullopt}, {Pkt(wire::ACK, 0, 40000), {}, std::nullopt}},
     Connected(7, 0, {5, 6}),
     {}},
    // 20 packets out; ACK 4 arrives twice and the first copy of DATA 6 was lost.
    // The second ACK 4 must not pass for "everything arrived".
    {"DuplicatedAckThenResendOfTheLostPacket",
     kSecure,
     Connected(20, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}),
     {{Pkt(wire::ACK, 0, 4), {}, std::nullopt},
      {Pkt(wire::ACK, 0, 4), {}, std::nullopt},
      {Pkt(wire::RESEND, 0, 6),
       {RecordBytes(6), RecordBytes(7), RecordBytes(8), RecordBytes(9), RecordBytes(10), RecordBytes(11),
        RecordBytes(12), RecordBytes(13), RecordBytes(14), RecordBytes(15), RecordBytes(16), RecordBytes(17),
        RecordBytes(18), RecordBytes(19)},
       Resend(6)}},
     Connected(20, 0, {6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}),
     {}},
    {"AckAndResendAcrossTheWrap",
     kSecure,
     Connected(2, 0, {65534, 65535, 0, 1}),
     {{Pkt(wire::ACK, 0, 65535), {}, std::nullopt},
      {Pkt(wire::ACK, 0, 65534), {}, std::nullopt},
      {Pkt(wire::RESEND, 0, 1), {RecordBytes(1)}, Resend(1)}},
     Connected(2, 0, {1}),
     {}},
    {"InOrderDataAckedOnlyWhenFlagIsExactlyOne",
     kSecure,
     Connected(0, 0),
     {{Pkt(wire::DATA, 0, 0, Text("ab")), {}, std::nullopt},
      {Pkt(wire::DATA, 1, 1, Text("cd")), {Pkt(wire::ACK, 0, 1)}, std::nullopt},
      {Pkt(wire::DATA, 2, 2, Text("ef")), {}, std::nullopt}},
     Connected(0, 3),
     {Text("ab"), Text("cd"), Text("ef")}},
    {"HeaderOnlyDataQueuesEmptyDatagram",
     kSecure,
     Connected(0, 0),
     {{Pkt(wire::DATA, 0, 0), {}, std::nullopt}},
     Connected(0, 1),
     {Bytes{}}},
    {"DataOf1499BytesQueuesAll1495PayloadBytes",
     kSecure,
     Connected(0, 0),
     {{Pkt(wire::DATA, 0, 0, Pattern(1495)), {}, std::nullopt}},
     Connected(0, 1),
     {Pattern(1495)}},
    // A full queue holds the board back: the DATA is neither taken nor
    // acknowledged, so the board sends it again; the line comes once per episode.
    // The DATA past it draw no RESEND while the queue is full: each would make
    // the board resend into the full queue.
    {"InOrderDataIntoFullQueueIsNeitherTakenNorAcknowledged",
     {true, 1},
     Connected(0, 0),
     {{Pkt(wire::DATA, 0, 0, Text("a")), {}, std::nullopt},
      {Pkt(wire::DATA, 1, 1, Text("b")), {}, kQueueFullHeld},
      {Pkt(wire::DATA, 0, 2, Text("c")), {}, std::nullopt},
      {Pkt(wire::DATA, 1, 1, Text("b")), {}, std::nullopt},
      {Pkt(wire::DATA, 1, 1, Text("b")), {Pkt(wire::ACK, 0, 1)}, std::nullopt, true},
      {Pkt(wire::DATA, 1, 2, Text("c")), {}, kQueueFullHeld}},
     Connected(0, 2),
     {Text("b")}},
    {"DataAheadAsksForResendEveryTimeAndBehindIsDropped",
     kSecure,
     Connected(0, 5),
     {{Pkt(wire::DATA, 1, 7, Text("x")), {Pkt(wire::RESEND, 0, 5)}, std::nullopt},
      {Pkt(wire::DATA, 0, 8, Text("y")), {Pkt(wire::RESEND, 0, 5)}, std::nullopt},
      {Pkt(wire::DATA, 1, 4, Text("z")), {}, std::nullopt}},
     Connected(0, 5),
     {}},
    // Serial arithmetic over half the space: 1 to 32767 ahead asks for a resend,
    // 32768 and more away counts as behind.
    {"DataZeroAfter65535IsAheadAndAsksForTheMissingOne",
     kSecure,
     Connected(0, 65535),
     {{Pkt(wire::DATA, 1, 0, Text("x")), {Pkt(wire::RESEND, 0, 65535)}, std::nullopt}},
     Connected(0, 65535),
     {}},
    {"DataJustBeforeTheExpectedAcrossTheWrapIsBehind",
     kSecure,
     Connected(0, 0),
     {{Pkt(wire::DATA, 1, 65535, Text("x")), {}, std::nullopt}},
     Connected(0, 0),
     {}},
    {"Data32767AheadAsksForResendAnd32768AwayIsBehind",
     kSecure,
     Connected(0, 0),
     {{Pkt(wire::DATA, 1, 32767, Text("x")), {Pkt(wire::RESEND, 0, 0)}, std::nullopt},
      {Pkt(wire::DATA, 1, 32768, Text("y")), {}, std::nullopt}},
     Connected(0, 0),
     {}},
    {"SameDistancesAcrossTheWrap",
     kSecure,
     Connected(0, 40000),
     {{Pkt(wire::DATA, 1, 7231, Text("x")), {Pkt(wire::RESEND, 0, 40000)}, std::nullopt},
      {Pkt(wire::DATA, 1, 7232, Text("y")), {}, std::nullopt}},
     Connected(0, 40000),
     {}},
    {"InOrderDataAt65535WrapsRecvSeq",
     kSecure,
     Connected(0, 65535),
     {{Pkt(wire::DATA, 1, 65535, Text("x")), {Pkt(wire::ACK, 0, 65535)}, std::nullopt}},
     Connected(0, 0),
     {Text("x")}},
    {"DisconnectAnsweringPcRequest",
     kSecure,
     With(Connected(4, 2, {3}), false, true),
     {{Pkt(wire::DISCONNECT, 1, 99), {}, kDisconnectedByPc}},
     NotConnected(4, 2, {3}),
     {}},
    {"DisconnectFromBoardIsAnswered",
     kSecure,
     Connected(4, 2, {3}),
     {{Pkt(wire::DISCONNECT, 0, 99), {Pkt(wire::DISCONNECT, 2, 0)}, kDisconnectedByBoard}},
     NotConnected(4, 2, {3}),
     {}},
    {"ResendOfOldestResendsAllInOrder",
     kSecure,
     Connected(7, 0, {5, 6}),
     {{Pkt(wire::RESEND, 0, 5), {RecordBytes(5), RecordBytes(6)}, Resend(5)}},
     Connected(7, 0, {5, 6}),
     {}},
    {"ResendDropsOlderRecords",
     kSecure,
     Connected(7, 0, {5, 6}),
     {{Pkt(wire::RESEND, 0, 6), {RecordBytes(6)}, Resend(6)}},
     Connected(7, 0, {6}),
     {}},
    {"ResendOfTheNextNumberToBeSentEmptiesAndSendsNothing",
     kSecure,
     Connected(7, 0, {5, 6}),
     {{Pkt(wire::RESEND, 0, 7), {}, Resend(7)}},
     Connected(7, 0, {}),
     {}},
    // A RESEND that resends nothing and changes nothing leaves no line.
    {"StaleOrUnknownResendIsIgnoredWithoutALine",
     kSecure,
     Connected(7, 0, {5, 6}),
     {{Pkt(wire::RESEND, 0, 4), {}, std::nullopt},
      {Pkt(wire::RESEND, 0, 2), {}, std::nullopt},
      {Pkt(wire::RESEND, 0, 9), {}, std::nullopt}},
     Connected(7, 0, {5, 6}),
     {}},
    {"ProbeOfAnIdleLinkLeavesNoLine",
     kSecure,
     Connected(7, 3),
     {{Pkt(wire::RESEND, 0, 7), {}, std::nullopt}, {Pkt(wire::RESEND, 0, 7), {}, std::nullopt}},
     Connected(7, 3),
     {}},
    {"UnknownTypeIgnored",
     kSecure,
     Connected(7, 3, {5}),
     {{Pkt(0x42, 1, 3, Text("x")), {}, std::nullopt}},
     Connected(7, 3, {5}),
     {}},
    {"ShortDatagramIgnoredWhileConnected",
     kSecure,
     Connected(7, 0, {5}),
     {{Bytes{wire::DATA, 1, 0}, {}, std::nullopt}},
     Connected(7, 0, {5}),
     {}},

    // ---- not connected ----
    {"ConnectAnsweringPcRequest",
     kSecure,
     With(NotConnected(12, 3, {1}), true, false),
     {{Pkt(wire::CONNECT, 2, 0), {}, kConnectedByPc}},
     Connected(0, 0),
     {}},
    {"StaleConnectPendingTakesBoardRequestAsAnswer",
     kSecure,
     With(NotConnected(0, 0), true, false),
     {{Pkt(wire::CONNECT, 0, 40), {}, kConnectedByPc}},
     Connected(0, 0),
     {}},
    {"ConnectFromBoardIsAnswered",
     kSecure,
     NotConnected(12, 3),
     {{Pkt(wire::CONNECT, 0, 40), {Pkt(wire::CONNECT, 2, 0)}, kConnectedByBoard}},
     Connected(0, 0),
     {}},
    {"ConnectFromBoardKeepsDisconnectPendingAfterCancel",
     kSecure,
     With(NotConnected(12, 3), false, true),
     {{Pkt(wire::CONNECT, 0, 0), {Pkt(wire::CONNECT, 2, 0)}, kConnectedByBoard}},
     With(Connected(0, 0), false, true),
     {}},
    {"NotConnectedIgnoresAllButConnect",
     kSecure,
     With(NotConnected(3, 0, {5, 6}), false, true),
     {{Pkt(wire::DATA, 1, 0, Text("x")), {}, std::nullopt},
      {Pkt(wire::ACK, 0, 6), {}, std::nullopt},
      {Pkt(wire::RESEND, 0, 5), {}, std::nullopt},
      {Pkt(wire::DISCONNECT, 0, 0), {}, std::nullopt},
      {Bytes{wire::CONNECT}, {}, std::nullopt}},
     With(NotConnected(3, 0, {5, 6}), false, true),
     {}},

    // ---- plain mode ----
    {"PlainQueueFullReportedOnceAndRearmedAfterAQueuedDatagram",
     kPlain2,
     NotConnected(0, 0),
     {{Text("d1"), {}, std::nullopt},
      {Text("d2"), {}, std::nullopt},
      {Text("d3"), {}, kQueueFull},
      {Text("d4"), {}, std::nullopt},
      {Text("d5"), {}, std::nullopt, true},
      {Text("d6"), {}, std::nullopt},
      {Text("d7"), {}, kQueueFull}},
     NotConnected(0, 0),
     {Text("d5"), Text("d6")}},
    {"PlainModeWhileConnectedQueuesHeadersRaw",
     {false, 100},
     Connected(3, 0, {2}),
     {{Pkt(wire::DATA, 1, 0, Text("x")), {}, std::nullopt},
      {Pkt(wire::DISCONNECT, 0, 0), {}, std::nullopt},
      {Bytes{0x01}, {}, std::nullopt}},
     Connected(3, 0, {2}),
     {Pkt(wire::DATA, 1, 0, Text("x")), Pkt(wire::DISCONNECT, 0, 0), Bytes{0x01}}},
    {"PlainZeroCapacityQueuesNothing",
     {false, 0},
     NotConnected(0, 0),
     {{Text("a"), {}, kQueueFull}, {Text("b"), {}, std::nullopt}},
     NotConnected(0, 0),
     {}},
};

class EngineTable : public ::testing::TestWithParam<Scenario> {};

TEST_P(EngineTable, StepsSendLogAndLeaveState) {
    const Scenario& sc = GetParam();
    LinkCore link;
    Load(link, sc.before);
    ProtocolEngine engine;
    for (std::size_t i = 0; i < sc.steps.size(); ++i) {
        const Step& step = sc.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        if (step.clear_queue_first) link.receive_queue.Clear();
        const EngineOutput out = engine.HandleDatagram(link, sc.settings, step.datagram, kBoard, kBoard);
        EXPECT_EQ(out.send, step.sent);
        EXPECT_EQ(out.event, step.event);
    }
    EXPECT_EQ(Snap(link), sc.after);
    EXPECT_EQ(DrainQueue(link), sc.queued);
}

INSTANTIATE_TEST_SUITE_P(Receiver, EngineTable, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

// A datagram whose source is not the board changes nothing and answers nothing,
// in either mode and in every connection state, even one that would otherwise
// connect, acknowledge, resend, disconnect or report a full queue.
TEST(EngineSource, ForeignDatagramsAreIgnoredInEveryState) {
    struct State {
        const char* name;
        EngineSettings settings;
        LinkSnapshot link;
    };
    const State states[] = {
        {"plain, queue has room", {false, 100}, NotConnected(1, 1, {5, 6})},
        {"plain, queue full", {false, 0}, NotConnected(1, 1, {5, 6})},
        {"disconnected", kSecure, NotConnected(1, 1, {5, 6})},
        {"connect requested", kSecure, With(NotConnected(1, 1, {5, 6}), true, false)},
        {"connected", kSecure, Connected(1, 1, {5, 6})},
        {"disconnect requested", kSecure, With(Connected(1, 1, {5, 6}), false, true)},
    };
    const Bytes datagrams[] = {Pkt(wire::CONNECT, 0, 0),         Pkt(wire::ACK, 0, 6),
                               Pkt(wire::DATA, 1, 1, Text("x")), Pkt(wire::DATA, 1, 9, Text("x")),
                               Pkt(wire::DISCONNECT, 0, 0),      Pkt(wire::RESEND, 0, 5)};
    for (const State& st : states) {
        for (const Bytes& d : datagrams) {
            SCOPED_TRACE(std::string(st.name) + ", type " + std::to_string(d[0]));
            LinkCore link;
            Load(link, st.link);
            ProtocolEngine engine;
            const EngineOutput out = engine.HandleDatagram(link, st.settings, d, kStranger, kBoard);
            EXPECT_TRUE(out.send.empty());
            EXPECT_FALSE(out.event.has_value());
            EXPECT_TRUE(link.receive_queue.empty());
            EXPECT_FALSE(link.receive_hold.full_reported);
            EXPECT_EQ(Snap(link), st.link);
        }
    }
}

TEST(EngineSource, NothingIsAcceptedWhileTheTargetIsUnresolved) {
    LinkCore link;
    ProtocolEngine engine;
    const EngineOutput out = engine.HandleDatagram(link, kSecure, Pkt(wire::CONNECT, 0, 0), 0, 0);
    EXPECT_TRUE(out.send.empty());
    EXPECT_FALSE(link.connected);
}

// The file sender sleeps until it is woken; a step that frees records, or that
// changes the connection, must ask the receiver to wake it.
TEST(EngineNotify, StepsThatFreeRecordsAskToWakeTheSender) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> datagram;
        bool wake;
        std::vector<std::uint16_t> unacked_after;
    };
    const Case cases[] = {
        {"ACK frees records", Pkt(wire::ACK, 0, 0), true, {1, 2}},
        {"RESEND drops older records", Pkt(wire::RESEND, 0, 1), true, {1, 2}},
        {"RESEND of the oldest frees nothing", Pkt(wire::RESEND, 0, 0), false, {0, 1, 2}},
        {"DISCONNECT ends the link", Pkt(wire::DISCONNECT, 0, 0), true, {0, 1, 2}},
        {"DATA leaves the list alone", Pkt(wire::DATA, 0, 0), false, {0, 1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LinkCore link;
        Load(link, Connected(0, 0, {0, 1, 2}));
        ProtocolEngine engine;
        const EngineOutput out = engine.HandleDatagram(link, kSecure, c.datagram, kBoard, kBoard);
        EXPECT_EQ(out.wake_sender, c.wake);
        EXPECT_EQ(Snap(link).unacked, c.unacked_after);
    }
}

// A connection that ends or restarts under a running file transfer stops it;
// the sender is told to stop at once and may log once the receiver's line is out.
TEST(EngineTransferStop, ConnectionEndOrRestartStopsARunningTransfer) {
    struct Case {
        const char* name;
        LinkSnapshot before;
        Bytes datagram;
        TransferStop stop;  // kNone: the transfer, if any, goes on
    };
    auto running = [](LinkSnapshot s, bool numbered, bool acknowledged = true) {
        s.transfer_running = true;
        s.transfer_numbered = numbered;
        s.transfer_acknowledged = numbered && acknowledged;
        return s;
    };
    const Case cases[] = {
        {"DISCONNECT from the board", running(Connected(4, 0, {2, 3}), true), Pkt(wire::DISCONNECT, 0, 0),
         TransferStop::kConnectionClosed},
        {"DISCONNECT answering the PC", running(With(Connected(4, 0, {2, 3}), false, true), true),
         Pkt(wire::DISCONNECT, 2, 0), TransferStop::kConnectionClosed},
        {"DISCONNECT before the first packet", running(Connected(0, 0), false), Pkt(wire::DISCONNECT, 0, 0),
         TransferStop::kConnectionClosed},
        {"CONNECT with records unacknowledged", running(Connected(4, 0, {2, 3}), true), Pkt(wire::CONNECT, 0, 0),
         TransferStop::kConnectionRestarted},
        {"CONNECT after every packet so far was acknowledged", running(Connected(4, 0), true), Pkt(wire::CONNECT, 0, 0),
         TransferStop::kConnectionRestarted},
        {"CONNECT before the first packet", running(Connected(0, 0), false), Pkt(wire::CONNECT, 0, 0),
         TransferStop::kNone},
        {"CONNECT before anything of the transfer was acknowledged", running(Connected(4, 0, {2, 3}), true, false),
         Pkt(wire::CONNECT, 0, 0), TransferStop::kNone},
        {"CONNECT with no transfer running", Connected(4, 0, {2, 3}), Pkt(wire::CONNECT, 0, 0), TransferStop::kNone},
        {"DISCONNECT with no transfer running", Connected(4, 0, {2, 3}), Pkt(wire::DISCONNECT, 0, 0),
         TransferStop::kNone},
        {"ACK and DATA leave the transfer alone", running(Connected(4, 0, {2, 3}), true), Pkt(wire::ACK, 0, 2),
         TransferStop::kNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool stopped = c.stop != TransferStop::kNone;
        {
            LinkCore link;
            Load(link, c.before);
            ProtocolEngine engine;
            const EngineOutput out = engine.HandleDatagram(link, kSecure, c.datagram, kBoard, kBoard);
            EXPECT_EQ(out.transfer_stopped, stopped);
            EXPECT_EQ(link.transfer.stop, c.stop);
            if (stopped) {
                EXPECT_TRUE(out.wake_sender) << "the waiting sender must be woken";
            }
            EXPECT_NE(link.transfer.phase, RunPhase::kStopReported);
        }
        // The same through the link, as the receiver sees it: the sender may
        // report its end only once the receiver has reported the event.
        Link link;
        Load(link, c.before);
        RecordingSink sink;
        BatchReport report;
        const std::vector<ReceivedDatagram> batch{{c.datagram, kBoard}};
        link.HandleBatch(batch, kSecure, kBoard, sink, report);
        EXPECT_EQ(report.transfer_stopped, stopped);
        EXPECT_EQ(Snap(link).transfer_stop, c.stop);
        EXPECT_FALSE(Snap(link).transfer_stop_reported);
        if (report.transfer_stopped) link.TransferStopReported();
        EXPECT_EQ(Snap(link).transfer_stop_reported, stopped);
    }
}

// A CONNECT before the board acknowledged anything of the running transfer
// (it repeats a CONNECT whose answer it never had, or restarted at once): the
// records are renumbered from 0 and sent again at once, the same bytes and
// flags, and the transfer goes on. Once something was acknowledged, the next
// CONNECT stops it.
TEST(EngineTransferStop, AConnectBeforeAnyAckRenumbersTheTransfer) {
    LinkCore link;
    LinkSnapshot s = Connected(4, 3, {2, 3});  // a text 0..1 went before the file's 2 and 3
    s.transfer_running = true;
    s.transfer_numbered = true;
    Load(link, s);
    ProtocolEngine engine;
    const EngineOutput out = engine.HandleDatagram(link, kSecure, Pkt(wire::CONNECT, 0, 0), kBoard, kBoard);
    EXPECT_FALSE(out.transfer_stopped);
    EXPECT_EQ(link.transfer.stop, TransferStop::kNone);
    const auto renumbered = [](std::uint16_t from, std::uint16_t to) {
        Bytes b = RecordBytes(from);
        b[2] = static_cast<std::uint8_t>(to >> 8);
        b[3] = static_cast<std::uint8_t>(to & 0xFF);
        return b;
    };
    EXPECT_EQ(out.send, (std::vector<Bytes>{renumbered(2, 0), renumbered(3, 1)}));
    LinkSnapshot expect = s;
    expect.send_seq = 2;
    expect.recv_seq = 0;
    expect.unacked = {0, 1};
    EXPECT_EQ(Snap(link), expect);
    // A RESEND under the new numbers serves the renumbered records as they now are.
    const EngineOutput resend = engine.HandleDatagram(link, kSecure, Pkt(wire::RESEND, 0, 1), kBoard, kBoard);
    EXPECT_EQ(resend.send, (std::vector<Bytes>{renumbered(3, 1)}));
    EXPECT_TRUE(link.transfer.acknowledged) << "the RESEND took record 0 as delivered";
    const EngineOutput again = engine.HandleDatagram(link, kSecure, Pkt(wire::CONNECT, 0, 0), kBoard, kBoard);
    EXPECT_TRUE(again.transfer_stopped);
    EXPECT_EQ(link.transfer.stop, TransferStop::kConnectionRestarted);
    EXPECT_TRUE(again.send.empty());
}

// The first reason stands: a CONNECT after the board's DISCONNECT does not
// rewrite why the transfer ended.
TEST(EngineTransferStop, TheFirstReasonStands) {
    LinkCore link;
    LinkSnapshot s = Connected(4, 0, {2, 3});
    s.transfer_running = true;
    s.transfer_numbered = true;
    Load(link, s);
    ProtocolEngine engine;
    EXPECT_TRUE(engine.HandleDatagram(link, kSecure, Pkt(wire::DISCONNECT, 0, 0), kBoard, kBoard).transfer_stopped);
    EXPECT_FALSE(engine.HandleDatagram(link, kSecure, Pkt(wire::CONNECT, 0, 0), kBoard, kBoard).transfer_stopped);
    EXPECT_EQ(link.transfer.stop, TransferStop::kConnectionClosed);
    EXPECT_TRUE(link.unacked_list.empty()) << "the new connection starts with nothing outstanding";
}

}  // namespace

namespace {

// A file transfer with `count` payloads staged behind a window of 4 that holds
// records 0 to 3; each payload is {its staging index, 0xA5}.
void StageTransfer(LinkCore& link, std::size_t count, bool end_staged) {
    Load(link, Connected(4, 0, {0, 1, 2, 3}));
    link.transfer.phase = RunPhase::kRunning;
    link.transfer.numbered = true;
    StagedPayloads& st = link.staged;
    st.bytes.assign(8 * wire::kMaxPayload, 0);
    st.entries.assign(8, {});
    st.owner = 1;
    st.window = 4;
    st.block_size = 3;
    st.block_counter = 2;  // the next packet ends a block
    st.head = 6;           // the ring wraps inside the staged run
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t slot = (st.head + i) % 8;
        st.payload(slot)[0] = static_cast<std::uint8_t>(i);
        st.payload(slot)[1] = 0xA5;
        st.entries[slot] = {2, end_staged && i + 1 == count};
    }
    st.count = count;
    st.end_staged = end_staged;
}

Bytes StagedPacket(std::uint8_t flag, std::uint16_t seq, std::uint8_t index) {
    return Pkt(wire::DATA, flag, seq, {index, 0xA5});
}

}  // namespace

// Room freed by an ACK or RESEND is filled from the staged payloads in the same
// step, after its own answers, and the file sender is woken only when it has
// to read more (below half its queue) or when the last record of a fully
// staged file has left: an ordinary ACK round must not wake it.
TEST(EngineStaged, FreedRoomIsFilledAndTheSenderWokenOnlyWhenNeeded) {
    constexpr std::uint8_t F = wire::FLAG_ACK_REQUEST;
    struct Case {
        const char* name;
        std::size_t staged;
        bool end_staged;
        Bytes datagram;
        std::vector<Bytes> sent;
        bool wake;
        std::vector<std::uint16_t> unacked_after;
        std::uint16_t send_seq_after;
    };
    const Case cases[] = {
        {"ACK; the queue stays at half",
         6,
         false,
         Pkt(wire::ACK, 0, 1),
         {StagedPacket(F, 4, 0), StagedPacket(F, 5, 1)},
         false,
         {2, 3, 4, 5},
         6},
        {"ACK; the queue drops below half",
         5,
         false,
         Pkt(wire::ACK, 0, 1),
         {StagedPacket(F, 4, 0), StagedPacket(F, 5, 1)},
         true,
         {2, 3, 4, 5},
         6},
        {"ACK of all; flags on the block's end and on the packet filling the window",
         6,
         false,
         Pkt(wire::ACK, 0, 3),
         {StagedPacket(F, 4, 0), StagedPacket(0, 5, 1), StagedPacket(0, 6, 2), StagedPacket(F, 7, 3)},
         true,
         {4, 5, 6, 7},
         8},
        {"ACK; the file's last packet goes, not yet acknowledged",
         1,
         true,
         Pkt(wire::ACK, 0, 3),
         {StagedPacket(F, 4, 0)},
         false,
         {4},
         5},
        {"ACK of the last record of a fully staged file", 0, true, Pkt(wire::ACK, 0, 3), {}, true, {}, 4},
        {"RESEND: the go-back first, then the new packets",
         6,
         false,
         Pkt(wire::RESEND, 0, 2),
         {RecordBytes(2), RecordBytes(3), StagedPacket(F, 4, 0), StagedPacket(F, 5, 1)},
         false,
         {2, 3, 4, 5},
         6},
        {"RESEND of the oldest frees nothing and sends nothing new",
         6,
         false,
         Pkt(wire::RESEND, 0, 0),
         {RecordBytes(0), RecordBytes(1), RecordBytes(2), RecordBytes(3)},
         false,
         {0, 1, 2, 3},
         4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinkCore link;
        StageTransfer(link, c.staged, c.end_staged);
        ProtocolEngine engine;
        const EngineOutput out = engine.HandleDatagram(link, kSecure, c.datagram, kBoard, kBoard);
        EXPECT_EQ(out.send, c.sent);
        EXPECT_EQ(out.wake_sender, c.wake);
        EXPECT_EQ(Snap(link).unacked, c.unacked_after);
        EXPECT_EQ(link.send_seq, c.send_seq_after);
        // The transfer's progress counts what went out, two bytes a payload.
        EXPECT_EQ(link.staged.bytes_stamped, 2 * (c.send_seq_after - 4));
    }
}

// A transfer that ends with payloads staged: nothing of them goes out later,
// and the stop counts them as outstanding, so the run does not pass for done.
TEST(EngineStaged, AStopDropsTheStagedPayloads) {
    for (const Bytes& event : {Pkt(wire::DISCONNECT, 0, 0), Pkt(wire::CONNECT, 0, 0)}) {
        SCOPED_TRACE(wire::TypeName(event[0]));
        LinkCore link;
        StageTransfer(link, 3, true);
        link.unacked_list.clear();  // everything sent so far arrived
        link.transfer.acknowledged = true;
        ProtocolEngine engine;
        const EngineOutput out = engine.HandleDatagram(link, kSecure, event, kBoard, kBoard);
        EXPECT_TRUE(out.transfer_stopped);
        EXPECT_TRUE(out.wake_sender);
        EXPECT_TRUE(link.transfer.stop_outstanding) << "staged payloads were never delivered";
        EXPECT_EQ(link.staged.count, 0u);
        // Room under the new numbering: still nothing may leave.
        link.connected = true;
        link.unacked_list.push_back(Record(link.send_seq));
        ++link.send_seq;
        const EngineOutput later = engine.HandleDatagram(
            link, kSecure, Pkt(wire::ACK, 0, static_cast<std::uint16_t>(link.send_seq - 1)), kBoard, kBoard);
        EXPECT_TRUE(later.send.empty());
    }
}

namespace {

// A CONNECT while connected after the board's data: the two connections' data
// must not pass for one stream. Said once, with the old connection's bytes, and
// where the queue was cut; before any data (a late copy of the answer) nothing
// is cut and nothing is said.
TEST(EngineReconnect, AConnectAfterDataSaysHowMuchCameBeforeAndWhereTheQueueIsCut) {
    struct Step {
        Bytes datagram;
        std::optional<Event> event;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::optional<QueueRestart> restart;  // first_new, bytes_before
    };
    const Event connected_by_board = Ev(EventKind::kConnectedByBoard);
    const auto reconnected = [](std::int64_t bytes) {
        return Event{.kind = EventKind::kBoardReconnected, .count = bytes};
    };
    const Case cases[] = {
        {"a late copy of the answer before any data",
         {{Pkt(wire::CONNECT, 0, 0), std::nullopt}, {Pkt(wire::DATA, 1, 0, Text("abc")), std::nullopt}},
         std::nullopt},
        {"a restart after data",
         {{Pkt(wire::DATA, 0, 0, Text("abc")), std::nullopt},
          {Pkt(wire::DATA, 1, 1, Text("de")), std::nullopt},
          {Pkt(wire::CONNECT, 0, 0), reconnected(5)},
          {Pkt(wire::DATA, 1, 0, Text("xyz")), std::nullopt}},
         QueueRestart{2, 5}},
        {"two restarts: each says its bytes, the queue keeps the first cut",
         {{Pkt(wire::DATA, 1, 0, Text("abc")), std::nullopt},
          {Pkt(wire::CONNECT, 0, 0), reconnected(3)},
          {Pkt(wire::DATA, 1, 0, Text("wxyz")), std::nullopt},
          {Pkt(wire::CONNECT, 0, 0), reconnected(4)},
          {Pkt(wire::CONNECT, 0, 0), std::nullopt}},
         QueueRestart{1, 3}},
        {"DATA held back by a number gap counts nothing",
         {{Pkt(wire::DATA, 1, 1, Text("abc")), std::nullopt}, {Pkt(wire::CONNECT, 0, 0), std::nullopt}},
         std::nullopt},
        {"a new connection after a DISCONNECT is no restart",
         {{Pkt(wire::DATA, 1, 0, Text("abc")), std::nullopt},
          {Pkt(wire::DISCONNECT, 0, 0), Ev(EventKind::kDisconnectedByBoard)},
          {Pkt(wire::CONNECT, 0, 0), connected_by_board},
          {Pkt(wire::CONNECT, 0, 0), std::nullopt}},
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinkCore link;
        Load(link, Connected(0, 0));
        ProtocolEngine engine;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const EngineOutput out = engine.HandleDatagram(link, kSecure, c.steps[i].datagram, kBoard, kBoard);
            EXPECT_EQ(out.event, c.steps[i].event);
        }
        ASSERT_EQ(link.queue_restart.has_value(), c.restart.has_value());
        if (c.restart) {
            EXPECT_EQ(link.queue_restart->first_new, c.restart->first_new);
            EXPECT_EQ(link.queue_restart->bytes_before, c.restart->bytes_before);
        }
    }
}

// A reader that keeps connections apart takes the old one's datagrams, then
// learns of the restart, and only then the new one's; a cut whose old data has
// gone (the queue was cleared) is forgotten.
TEST(LinkReconnect, TheOldConnectionsDataIsTakenUpToTheCutThenTheRestartIsSaid) {
    Link link;
    Load(link, Connected(0, 0));
    DiscardingSink sink;
    HandleAsReceiver(link, kSecure, kBoard, sink,
                     {Pkt(wire::DATA, 0, 0, Text("a")), Pkt(wire::DATA, 0, 1, Text("b")), Pkt(wire::CONNECT, 0, 0),
                      Pkt(wire::DATA, 0, 0, Text("c"))});
    std::vector<QueuedDatagram> got;
    EXPECT_FALSE(link.TakeQueuedUntilRestart(got, 1));
    EXPECT_FALSE(link.TakeQueuedUntilRestart(got, 16));
    ASSERT_EQ(got.size(), 2u) << "the old connection's two datagrams, not the new one's";
    EXPECT_EQ(got[1].data, Text("b"));
    const std::optional<QueueRestart> restart = link.TakeQueuedUntilRestart(got, 16);
    ASSERT_TRUE(restart);
    EXPECT_EQ(restart->bytes_before, 2u);
    EXPECT_EQ(got.size(), 2u);
    EXPECT_FALSE(link.TakeQueuedUntilRestart(got, 16)) << "said once";
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2].data, Text("c"));

    HandleAsReceiver(link, kSecure, kBoard, sink, {Pkt(wire::CONNECT, 0, 0), Pkt(wire::DATA, 0, 0, Text("d"))});
    link.ClearQueue();
    link.ForgetPassedRestart();
    HandleAsReceiver(link, kSecure, kBoard, sink, {Pkt(wire::DATA, 0, 1, Text("e"))});
    got.clear();
    EXPECT_FALSE(link.TakeQueuedUntilRestart(got, 16)) << "the cleared data's cut is gone with it";
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, Text("e"));
}

// A board in plain mode with echo, met in the reliable mode: its first copy of
// the PC's own DATA is recognised, neither queued nor acknowledged, and from
// then on nothing it sends acknowledges or resends anything, until a CONNECT.
TEST(EngineEcho, ThePcsOwnDataComingBackIsRecognisedAndNothingOfItIsTaken) {
    LinkCore link;
    LinkSnapshot before = Connected(3, 0, {0, 1, 2});
    before.transfer_running = true;
    before.transfer_numbered = true;
    Load(link, before);
    ProtocolEngine engine;
    EngineOutput out = engine.HandleDatagram(link, kSecure, RecordBytes(0), kBoard, kBoard);
    EXPECT_EQ(out.event, Ev(EventKind::kBoardEchoes));
    EXPECT_TRUE(out.send.empty()) << "no ACK, no RESEND for the PC's own datagram";
    EXPECT_TRUE(out.transfer_stopped);
    EXPECT_EQ(link.transfer.stop, TransferStop::kBoardEchoes);
    for (const Bytes& echo : {RecordBytes(1), RecordBytes(2), Pkt(wire::ACK, 0, 1), Pkt(wire::RESEND, 0, 0),
                              Pkt(wire::DATA, 1, 5, Text("x"))}) {
        SCOPED_TRACE(wire::Describe(echo));
        out = engine.HandleDatagram(link, kSecure, echo, kBoard, kBoard);
        EXPECT_TRUE(out.send.empty());
        EXPECT_FALSE(out.event) << "said once";
    }
    EXPECT_TRUE(link.receive_queue.empty());
    EXPECT_EQ(link.recv_seq, 0);
    EXPECT_EQ(link.unacked_list.size(), 3u) << "the echo of the PC's ACK acknowledged the PC's own DATA";
    // The user sends again on the same connection: its first DATA back ends it
    // too (at its own number, the expected one having stood still), and says so.
    link.unacked_list.push_back(Record(3));
    link.transfer = FileTransferRun{.phase = RunPhase::kRunning, .numbered = true};
    out = engine.HandleDatagram(link, kSecure, RecordBytes(3), kBoard, kBoard);
    EXPECT_EQ(out.event, Ev(EventKind::kBoardEchoes));
    EXPECT_EQ(link.transfer.stop, TransferStop::kBoardEchoes);
    EXPECT_TRUE(out.send.empty());
    // The board set to the reliable mode opens the connection again: it is heard afresh.
    engine.HandleDatagram(link, kSecure, Pkt(wire::CONNECT, 0, 0), kBoard, kBoard);
    out = engine.HandleDatagram(link, kSecure, Pkt(wire::DATA, 1, 0, Text("ok")), kBoard, kBoard);
    EXPECT_EQ(out.send, std::vector<Bytes>{Pkt(wire::ACK, 0, 0)});
    EXPECT_EQ(DrainQueue(link), std::vector<Bytes>{Text("ok")});
}

// A typed text ends once: when an ACK (or an ACK or RESEND naming send_seq)
// takes its record, or when nothing can acknowledge it any more. File packets
// around it end nothing. Records 3 to 6 wait, 4 and 6 are texts 11 and 12,
// send_seq is 7 and the board's next DATA is 3.
TEST(EngineTextEnd, ATextEndsWhenItsRecordIsAcknowledgedOrCanNoLongerBe) {
    struct Case {
        const char* name;
        Bytes datagram;
        std::vector<Event> ends;
        std::size_t records_left;
    };
    const Event ack11 = TextEndEvent(11, TextEnd::kAcknowledged);
    const Event ack12 = TextEndEvent(12, TextEnd::kAcknowledged);
    const Case cases[] = {
        {"AckOfAnOlderFilePacket", Pkt(wire::ACK, 0, 3), {}, 3},
        {"AckOfTheTextsOwnNumber", Pkt(wire::ACK, 0, 4), {ack11}, 2},
        {"AckOfALaterFilePacket", Pkt(wire::ACK, 0, 5), {ack11}, 1},
        {"AckOfSendSeqMeansEverything", Pkt(wire::ACK, 0, 7), {ack11, ack12}, 0},
        {"AckOfANumberNeverSent", Pkt(wire::ACK, 0, 100), {}, 4},
        {"ResendOfTheTextsOwnNumberSendsItAgain", Pkt(wire::RESEND, 0, 4), {}, 3},
        {"ResendOfALaterNumber", Pkt(wire::RESEND, 0, 5), {ack11}, 2},
        {"ResendOfSendSeqMeansEverything", Pkt(wire::RESEND, 0, 7), {ack11, ack12}, 0},
        {"DisconnectKeepsTheRecords",
         Pkt(wire::DISCONNECT, 0, 0),
         {TextEndEvent(11, TextEnd::kConnectionClosed), TextEndEvent(12, TextEnd::kConnectionClosed)},
         4},
        {"ConnectRestartsTheNumbering",
         Pkt(wire::CONNECT, 0, 0),
         {TextEndEvent(11, TextEnd::kConnectionRestarted), TextEndEvent(12, TextEnd::kConnectionRestarted)},
         0},
        {"EchoOfThePcsOwnData",
         RecordBytes(3),
         {TextEndEvent(11, TextEnd::kBoardEchoes), TextEndEvent(12, TextEnd::kBoardEchoes)},
         4},
        {"TheBoardsDataEndsNothing", Pkt(wire::DATA, 1, 3, Text("x")), {}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinkCore link;
        Load(link, Connected(7, 3, {3, 4, 5, 6}));
        link.unacked_list[1].text = 11;
        link.unacked_list[3].text = 12;
        ProtocolEngine engine;
        const EngineOutput out = engine.HandleDatagram(link, kSecure, c.datagram, kBoard, kBoard);
        EXPECT_EQ(out.texts, c.ends);
        EXPECT_EQ(link.unacked_list.size(), c.records_left);
        // Told once: whatever comes next, an ended text is not ended again.
        const std::vector<Bytes> after = {Pkt(wire::ACK, 0, 7), Pkt(wire::DISCONNECT, 0, 0), Pkt(wire::CONNECT, 0, 0),
                                          Pkt(wire::CONNECT, 0, 0), Pkt(wire::ACK, 0, 0)};
        std::vector<Event> later;
        for (const Bytes& d : after) {
            const EngineOutput next = engine.HandleDatagram(link, kSecure, d, kBoard, kBoard);
            later.insert(later.end(), next.texts.begin(), next.texts.end());
        }
        for (const Event& e : c.ends) EXPECT_EQ(std::count(later.begin(), later.end(), e), 0) << e;
        // And every text ends: the two of this link, once each, in all.
        std::vector<Event> all = c.ends;
        all.insert(all.end(), later.begin(), later.end());
        for (TextId id : {TextId{11}, TextId{12}})
            EXPECT_EQ(std::count_if(all.begin(), all.end(), [id](const Event& e) { return TextEndOf(e)->id == id; }), 1)
                << "text " << id;
    }
}

// A CONNECT before anything of a transfer was acknowledged renumbers the
// transfer's records and a text waiting before them: the text still waits,
// and the ACK of its new number ends it as acknowledged.
TEST(EngineTextEnd, ARenumberedTextIsAcknowledgedUnderItsNewNumber) {
    LinkCore link;
    LinkSnapshot before = Connected(8, 0, {5, 6, 7});
    before.transfer_running = true;
    before.transfer_numbered = true;
    Load(link, before);
    link.unacked_list.front().text = 4;
    ProtocolEngine engine;
    EngineOutput out = engine.HandleDatagram(link, kSecure, Pkt(wire::CONNECT, 0, 0), kBoard, kBoard);
    ASSERT_EQ(link.unacked_list.size(), 3u) << "the transfer was not renumbered";
    EXPECT_TRUE(out.texts.empty());
    EXPECT_EQ(link.unacked_list.front().seq, 0);
    out = engine.HandleDatagram(link, kSecure, Pkt(wire::ACK, 0, 0), kBoard, kBoard);
    EXPECT_EQ(out.texts, std::vector<Event>{TextEndEvent(4, TextEnd::kAcknowledged)});
}

// A correct board's own DATA is never taken for an echo: only the PC's own
// datagram byte for byte, under a number it still holds, where the PC would
// take it.
TEST(EngineEcho, TheBoardsOwnDataIsNeverTakenForAnEcho) {
    struct Case {
        const char* name;
        LinkSnapshot before;
        Bytes datagram;
    };
    Bytes other_flag = RecordBytes(0);
    other_flag[1] = wire::FLAG_ACK_REQUEST;
    Bytes longer = RecordBytes(0);
    longer.push_back(0);
    const Case cases[] = {
        {"its own payload under the same number", Connected(2, 0, {0, 1}), Pkt(wire::DATA, 0, 0, Text("x"))},
        {"the same payload with another flag", Connected(2, 0, {0, 1}), other_flag},
        {"the same bytes and one more", Connected(2, 0, {0, 1}), longer},
        {"the same bytes, the record already acknowledged", Connected(2, 0, {1}), RecordBytes(0)},
        {"an empty DATA under a number the PC holds", Connected(2, 0, {0, 1}), Pkt(wire::DATA, 0, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinkCore link;
        Load(link, c.before);
        ProtocolEngine engine;
        const EngineOutput out = engine.HandleDatagram(link, kSecure, c.datagram, kBoard, kBoard);
        EXPECT_FALSE(out.event);
        EXPECT_FALSE(link.board_echoes);
        EXPECT_EQ(link.recv_seq, 1) << "taken as the board's DATA 0";
    }
    // The PC's own bytes where the PC would not take them (a number behind or
    // ahead of the one expected) are handled as any DATA there.
    LinkCore link;
    Load(link, Connected(3, 1, {0, 1, 2}));
    ProtocolEngine engine;
    EngineOutput behind = engine.HandleDatagram(link, kSecure, RecordBytes(0), kBoard, kBoard);
    EXPECT_FALSE(behind.event);
    EXPECT_TRUE(behind.send.empty());
    EngineOutput ahead = engine.HandleDatagram(link, kSecure, RecordBytes(2), kBoard, kBoard);
    EXPECT_FALSE(ahead.event);
    EXPECT_EQ(ahead.send, std::vector<Bytes>{Pkt(wire::RESEND, 0, 1)});
    EXPECT_FALSE(link.board_echoes);
}

}  // namespace

namespace {

// --- A full receive queue: silence while it is full, one RESEND when room comes back.

// The board's window meets a full queue: the refused DATA and everything past
// it draw nothing, however often the board's timer sends them again; taking
// from the queue asks for the refused number once, only when half the queue
// is free, and only while connected and not closing.
TEST(EngineFullQueue, SilentWhileFullAndOneResendWhenHalfIsFree) {
    struct Case {
        const char* name;
        std::size_t capacity;
        std::size_t take;         // datagrams the saver takes
        bool disconnect_pending;  // the user is closing the connection
        bool asks;                // a RESEND follows the take
    };
    const Case cases[] = {
        {"HalfOfFourFreed", 4, 2, false, true},     {"LessThanHalfFreed", 4, 1, false, false},
        {"OddCapacityRoundsUp", 3, 2, false, true}, {"OddCapacityOneFreed", 3, 1, false, false},
        {"QueueOfOne", 1, 1, false, true},          {"ClosingAsksForNothing", 4, 4, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinkCore link;
        Load(link, With(Connected(0, 0), false, c.disconnect_pending));
        ProtocolEngine engine;
        const EngineSettings settings{true, c.capacity};
        const std::uint16_t window = static_cast<std::uint16_t>(c.capacity + 8);
        // Three rounds of the board's window: the first original, two timer go-backs.
        std::size_t answers = 0;
        for (int round = 0; round < 3; ++round)
            for (std::uint16_t seq = 0; seq < window; ++seq)
                answers +=
                    engine.HandleDatagram(link, settings, Pkt(wire::DATA, seq % 4 == 3, seq, Text("p")), kBoard, kBoard)
                        .send.size();
        // Only the queued ones' ACKs (every fourth packet asks for one).
        EXPECT_EQ(answers, c.capacity / 4) << "the PC answered DATA that met the full queue";
        EXPECT_EQ(link.recv_seq, c.capacity);
        EXPECT_TRUE(link.receive_hold.held);
        std::array<std::uint8_t, wire::kHeaderSize> resend{};
        EXPECT_FALSE(engine.ResumeWhenRoom(link, resend)) << "nothing left the queue";
        for (std::size_t i = 0; i < c.take; ++i) link.receive_queue.TakeFront();
        EXPECT_EQ(engine.ResumeWhenRoom(link, resend), c.asks);
        if (c.asks) {
            EXPECT_EQ(Bytes(resend.begin(), resend.end()),
                      Pkt(wire::RESEND, 0, static_cast<std::uint16_t>(c.capacity)));
        }
        // Once: a second take asks for nothing more (unless the first one did not ask).
        link.receive_queue.Clear();
        EXPECT_EQ(engine.ResumeWhenRoom(link, resend), !c.asks && !c.disconnect_pending);
        EXPECT_FALSE(engine.ResumeWhenRoom(link, resend));
    }
}

// A queue of no capacity takes nothing and never asks: asking would draw a
// go-back that meets the same full queue, for ever.
TEST(EngineFullQueue, AQueueOfNoCapacityNeverAsks) {
    LinkCore link;
    Load(link, Connected(0, 0));
    ProtocolEngine engine;
    const EngineSettings none{true, 0};
    for (std::uint16_t seq = 0; seq < 5; ++seq)
        EXPECT_TRUE(engine.HandleDatagram(link, none, Pkt(wire::DATA, 1, seq), kBoard, kBoard).send.empty());
    std::array<std::uint8_t, wire::kHeaderSize> resend{};
    link.receive_queue.Clear();
    EXPECT_FALSE(engine.ResumeWhenRoom(link, resend));
}

// Room that comes from a larger queue_size, not from a save: the board's next
// DATA is answered as any other, so a gap is asked for again.
TEST(EngineFullQueue, ALargerQueueSizeEndsTheSilence) {
    LinkCore link;
    Load(link, Connected(0, 0));
    ProtocolEngine engine;
    engine.HandleDatagram(link, {true, 1}, Pkt(wire::DATA, 0, 0), kBoard, kBoard);
    EXPECT_TRUE(engine.HandleDatagram(link, {true, 1}, Pkt(wire::DATA, 0, 1), kBoard, kBoard).send.empty());
    EXPECT_TRUE(engine.HandleDatagram(link, {true, 1}, Pkt(wire::DATA, 0, 2), kBoard, kBoard).send.empty());
    EXPECT_EQ(engine.HandleDatagram(link, {true, 10}, Pkt(wire::DATA, 0, 2), kBoard, kBoard).send,
              std::vector<Bytes>{Pkt(wire::RESEND, 0, 1)});
    EXPECT_FALSE(link.receive_hold.held);
}

// Through the link, as the program runs it: the saver's take sends the one
// RESEND through the resume sink, the clear button and a larger queue_size
// likewise, and what makes no difference (one slot of four, a smaller
// queue_size, a take after the RESEND) sends nothing.
TEST(LinkFullQueue, TakingClearingOrGrowingAsksTheBoardToResumeOnce) {
    enum class Room { kSaver, kClear, kLargerQueue };
    for (const Room room : {Room::kSaver, Room::kClear, Room::kLargerQueue}) {
        SCOPED_TRACE(room == Room::kSaver ? "saver" : room == Room::kClear ? "clear button" : "larger queue_size");
        Link link;
        Load(link, Connected(0, 0));
        RecordingSink replies, resume;
        link.SetResumeSink(&resume);
        BatchReport report;
        std::vector<Bytes> window;
        for (std::uint16_t seq = 0; seq < 6; ++seq) window.push_back(Pkt(wire::DATA, seq == 5, seq, Text("x")));
        std::vector<ReceivedDatagram> batch;
        for (const Bytes& d : window) batch.push_back({d, kBoard});
        const EngineSettings settings{true, 4};
        link.HandleBatch(batch, settings, kBoard, replies, report);
        link.HandleBatch(batch, settings, kBoard, replies, report);  // the board's timer sends it again
        EXPECT_TRUE(replies.sent().empty()) << "DATA that met the full queue were answered";
        std::vector<QueuedDatagram> taken;
        switch (room) {
            case Room::kSaver:
                link.TakeQueued(taken, 1);
                EXPECT_EQ(resume.count(), 0u) << "asked with one slot of four free";
                link.TakeQueued(taken, 1);
                break;
            case Room::kClear:
                link.ClearQueue();
                break;
            case Room::kLargerQueue:
                link.QueueCapacityChanged(3);
                EXPECT_EQ(resume.count(), 0u) << "asked with a smaller queue";
                link.QueueCapacityChanged(8);
                break;
        }
        EXPECT_EQ(resume.sent(), std::vector<Bytes>{Pkt(wire::RESEND, 0, 4)});
        link.TakeQueued(taken, 1);
        EXPECT_EQ(resume.count(), 1u) << "asked again without a new refusal";
    }
}

}  // namespace
