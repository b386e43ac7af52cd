// The packet senders: header bytes, numbering, what is recorded for a resend,
// and that a failed send is still recorded.
#include "reliable/packet_sender.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <set>
#include <string>

#include "link_test_util.h"
#include "reliable/pending_datagrams.h"

namespace {

using namespace linktest;

// SendStamped on the state itself (the engine's callers), SendReply, and the
// typed text through the link (the application's thread).
enum class Variant { Stamped, Reply, LinkText };

ssize_t Call(Variant v, DatagramSink& sink, Link& link, std::uint8_t type, std::uint8_t flag, std::uint16_t reply_seq,
             const Bytes& payload) {
    switch (v) {
        case Variant::Stamped:
            return link.Inspect(
                [&](LinkCore& core) { return SendStamped(sink, core, type, flag, payload.data(), payload.size()); });
        case Variant::Reply:
            SendReply(sink, type, flag, reply_seq, payload.data(), payload.size());
            return 0;
        case Variant::LinkText:
            return link.SendData(sink, payload.data(), payload.size());
    }
    return 0;
}

struct SenderCase {
    const char* name;
    Variant variant;
    std::uint8_t type;
    std::uint8_t flag;
    std::uint16_t send_seq_before;
    std::uint16_t reply_seq;
    Bytes payload;
    Bytes datagram;  // exactly what goes out
    std::uint16_t send_seq_after;
    bool recorded;  // appended to unacked_list
};

void PrintTo(const SenderCase& c, std::ostream* os) { *os << c.name; }

const SenderCase kCases[] = {
    {"SendStampedDataStampsAndAdvances",
     Variant::Stamped,
     wire::DATA,
     1,
     258,
     0,
     Text("xyz"),
     {0xCC, 0x01, 0x01, 0x02, 'x', 'y', 'z'},
     259,
     true},
    {"SendStampedEmptyDataIsAHeaderOnly", Variant::Stamped, wire::DATA, 1, 3, 0, {}, {0xCC, 0x01, 0x00, 0x03}, 4, true},
    {"SendStampedDataWrapsAt65535",
     Variant::Stamped,
     wire::DATA,
     1,
     65535,
     0,
     Text("a"),
     {0xCC, 0x01, 0xFF, 0xFF, 'a'},
     0,
     true},
    {"SendStampedConnectKeepsSendSeq",
     Variant::Stamped,
     wire::CONNECT,
     0,
     12,
     0,
     {},
     {0xAA, 0x00, 0x00, 0x0C},
     12,
     false},
    {"SendStampedDisconnectKeepsSendSeq",
     Variant::Stamped,
     wire::DISCONNECT,
     2,
     12,
     0,
     {},
     {0xDD, 0x02, 0x00, 0x0C},
     12,
     false},
    {"SendReplyAckUsesGivenSeq", Variant::Reply, wire::ACK, 0, 12, 0x0102, {}, {0xBB, 0x00, 0x01, 0x02}, 12, false},
    {"SendReplyResendUsesGivenSeq",
     Variant::Reply,
     wire::RESEND,
     0,
     12,
     65535,
     {},
     {0xEE, 0x00, 0xFF, 0xFF},
     12,
     false},
    {"SendReplyConnectAnswer", Variant::Reply, wire::CONNECT, 2, 12, 0, {}, {0xAA, 0x02, 0x00, 0x00}, 12, false},
    {"TypedTextIsDataAskingForAnAck",
     Variant::LinkText,
     wire::DATA,
     1,
     7,
     0,
     Text("hi"),
     {0xCC, 0x01, 0x00, 0x07, 'h', 'i'},
     8,
     true},
};

class SenderTable : public ::testing::TestWithParam<SenderCase> {};

TEST_P(SenderTable, SendsStampsAndRecords) {
    const SenderCase& c = GetParam();
    Link link;
    link.Inspect([&](LinkCore& core) { core.send_seq = c.send_seq_before; });
    RecordingSink sink;
    Call(c.variant, sink, link, c.type, c.flag, c.reply_seq, c.payload);

    EXPECT_EQ(sink.sent(), std::vector<Bytes>{c.datagram});
    const LinkCore core = link.Inspect([](const LinkCore& state) { return state; });
    EXPECT_EQ(core.send_seq, c.send_seq_after);
    ASSERT_EQ(core.unacked_list.size(), c.recorded ? 1u : 0u);
    if (c.recorded) {
        const SentPacket& r = core.unacked_list.front();
        EXPECT_EQ(r.length, static_cast<std::int32_t>(c.datagram.size()));
        EXPECT_EQ(Bytes(r.data.begin(), r.data.begin() + r.length), c.datagram);
        EXPECT_EQ(r.type, c.type);
        EXPECT_EQ(r.flag, c.flag);
        EXPECT_EQ(r.seq, static_cast<std::uint16_t>((c.datagram[2] << 8) | c.datagram[3]));
    }
}

INSTANTIATE_TEST_SUITE_P(Senders, SenderTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A stamped DATA the socket refused is still recorded: the board asks for it
// by its number, as for one lost on the way. A typed text the socket refused
// is reported as not sent, so it keeps no number: nothing may deliver it later.
TEST(PacketSender, FailedSendIsStillRecordedAndReported) {
    LinkCore link;
    RecordingSink sink;
    sink.result = -1;
    EXPECT_EQ(SendStamped(sink, link, wire::DATA, 1, nullptr, 0), -1);
    EXPECT_EQ(link.send_seq, 1);
    ASSERT_EQ(link.unacked_list.size(), 1u);
    EXPECT_EQ(link.unacked_list.front().seq, 0);

    Link text_link;
    EXPECT_EQ(text_link.SendData(sink, Text("ahoj").data(), 4), -1);
    EXPECT_EQ(Snap(text_link).send_seq, 0);
    EXPECT_TRUE(Snap(text_link).unacked.empty());
    sink.result = 0;
    EXPECT_EQ(text_link.SendData(sink, Text("ahoj").data(), 4), 0);
    EXPECT_EQ(Snap(text_link).unacked, std::vector<std::uint16_t>{0}) << "the next text takes the number";
}

TEST(PacketSender, ReturnsWhatTheSinkSent) {
    LinkCore link;
    RecordingSink sink;
    sink.result = 7;
    EXPECT_EQ(SendStamped(sink, link, wire::DATA, 1, Text("xyz").data(), 3), 7);
    Link whole;
    EXPECT_EQ(whole.SendData(sink, Text("xyz").data(), 3), 7);
    EXPECT_EQ(whole.RequestConnection(sink), 7);
    EXPECT_EQ(whole.RequestDisconnection(sink), 7);
}

TEST(PacketSender, RecordsAppendInSendingOrder) {
    LinkCore link;
    RecordingSink sink;
    for (int i = 0; i < 3; ++i) SendStamped(sink, link, wire::DATA, 0, nullptr, 0);
    SendStamped(sink, link, wire::CONNECT, 0, nullptr, 0);
    EXPECT_EQ(Snap(link).unacked, (std::vector<std::uint16_t>{0, 1, 2}));
}

// 1496 payload bytes fill the 1500-byte datagram; one more would overrun it.
TEST(PacketSender, PayloadBeyond1496BytesIsRefusedByEveryVariant) {
    for (Variant v : {Variant::Stamped, Variant::Reply, Variant::LinkText}) {
        SCOPED_TRACE(static_cast<int>(v));
        Link link;
        RecordingSink sink;
        const Bytes fits(wire::kMaxPayload, 0xAB);
        const Bytes too_long(wire::kMaxPayload + 1, 0xAB);
        const std::size_t recorded = v == Variant::Reply ? 0 : 1;
        Call(v, sink, link, wire::DATA, 0, 0, fits);
        ASSERT_EQ(sink.count(), 1u);
        EXPECT_EQ(sink.sent()[0].size(), wire::kMaxDatagram);
        const LinkSnapshot before = Snap(link);
        EXPECT_EQ(before.unacked.size(), recorded);
        const ssize_t r = Call(v, sink, link, wire::DATA, 0, 0, too_long);
        EXPECT_EQ(sink.count(), 1u);
        EXPECT_EQ(Snap(link), before) << "nothing recorded or advanced";
        if (v != Variant::Reply) {
            EXPECT_EQ(r, -1);
        }
    }
}

// The staged payloads of a file go out stamped with the next numbers, each
// recorded, and the batch handed back points at the records' own bytes.
TEST(PacketSender, StagedPayloadsAreStampedRecordedAndBatched) {
    LinkCore link;
    link.send_seq = 65534;  // the numbers wrap inside the batch
    link.unacked_list.push_back(Record(65533));
    StagedPayloads& st = link.staged;
    st.bytes.assign(4 * wire::kMaxPayload, 0);
    st.entries.assign(4, {});
    st.window = 3;  // room for two behind the record already out
    st.block_size = 0;
    st.head = 3;  // the run wraps round the end of the ring
    for (std::size_t i = 0; i < 3; ++i) {
        const std::size_t slot = (st.head + i) % 4;
        st.payload(slot)[0] = static_cast<std::uint8_t>(0x10 + i);
        st.entries[slot] = {1, i == 2};
    }
    st.count = 3;
    std::vector<OutgoingDatagram> batch;

    EXPECT_EQ(StampStagedPackets(link, batch), 0u) << "nothing goes while no transfer owns the ring";
    EXPECT_TRUE(batch.empty());
    st.owner = 5;
    EXPECT_EQ(StampStagedPackets(link, batch), 2u);
    ASSERT_EQ(batch.size(), 2u);
    const std::vector<Bytes> expected{Pkt(wire::DATA, wire::FLAG_NONE, 65534, {0x10}),
                                      Pkt(wire::DATA, wire::FLAG_ACK_REQUEST, 65535, {0x11})};  // fills the window
    ASSERT_EQ(link.unacked_list.size(), 3u);
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const SentPacket& r = link.unacked_list[i + 1];
        EXPECT_EQ(batch[i].data, r.data.data()) << "the batch points into the record";
        const auto* bytes = static_cast<const std::uint8_t*>(batch[i].data);
        EXPECT_EQ(Bytes(bytes, bytes + batch[i].len), expected[i]);
        EXPECT_EQ(r.seq, static_cast<std::uint16_t>(65534 + i));
    }
    EXPECT_EQ(link.send_seq, 0);
    EXPECT_EQ(st.count, 1u);
    EXPECT_EQ(st.head, 1u);
    EXPECT_EQ(st.bytes_stamped, 2);
    EXPECT_TRUE(link.transfer.numbered);

    // The last payload of the file asks for an ACK; a stopped transfer sends nothing.
    link.unacked_list.clear();
    link.transfer.phase = RunPhase::kStopped;
    link.transfer.stop = TransferStop::kConnectionClosed;
    batch.clear();
    EXPECT_EQ(StampStagedPackets(link, batch), 0u);
    link.transfer.phase = RunPhase::kRunning;
    link.transfer.stop = TransferStop::kNone;
    EXPECT_EQ(StampStagedPackets(link, batch), 1u);
    ASSERT_EQ(batch.size(), 1u);
    const auto* last = static_cast<const std::uint8_t*>(batch[0].data);
    EXPECT_EQ(Bytes(last, last + batch[0].len), Pkt(wire::DATA, wire::FLAG_ACK_REQUEST, 0, {0x12}));
}

Bytes PatternBytes(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 % 251);
    return b;
}

// A record holds every length a DATA may have: up to 1500 bytes in itself, a
// longer one in a block of its own, and its bytes survive copies and moves
// between the two kinds (a copy of the list is how tests and the simulator
// keep a state; ASan sees a block freed twice or lost).
TEST(SentRecord, KeepsEveryLengthThroughCopiesAndMoves) {
    const std::size_t lengths[] = {wire::kHeaderSize + 1, 850, wire::kMaxDatagram, wire::kMaxDatagram + 1,
                                   wire::kMaxSentDatagram};
    for (const std::size_t len : lengths) {
        for (const std::size_t other_len : lengths) {
            SCOPED_TRACE(testing::Message() << len << " over " << other_len);
            const Bytes bytes = PatternBytes(len, static_cast<std::uint8_t>(len));
            const auto fill = [](DatagramBytes& d, const Bytes& b) {
                std::copy(b.begin(), b.end(), d.Reserve(b.size()));
            };
            const auto holds = [](const DatagramBytes& d, const Bytes& b) {
                return Bytes(d.data(), d.data() + b.size()) == b;
            };
            DatagramBytes d;
            fill(d, bytes);
            EXPECT_EQ(d.on_heap(), len > wire::kMaxDatagram) << "a standard datagram needs no block";
            EXPECT_GE(d.capacity(), len);
            DatagramBytes copy(d);
            EXPECT_TRUE(holds(copy, bytes));
            EXPECT_NE(copy.data(), d.data()) << "a copy has bytes of its own";
            DatagramBytes assigned;
            fill(assigned, PatternBytes(other_len, 3));
            assigned = d;
            EXPECT_TRUE(holds(assigned, bytes));
            DatagramBytes moved(std::move(copy));
            EXPECT_TRUE(holds(moved, bytes));
            DatagramBytes move_assigned;
            fill(move_assigned, PatternBytes(other_len, 5));
            move_assigned = std::move(moved);
            EXPECT_TRUE(holds(move_assigned, bytes));
            EXPECT_TRUE(holds(d, bytes)) << "the original is untouched";
            // Reused for another length, as a record never is but could be.
            fill(d, PatternBytes(other_len, 7));
            EXPECT_TRUE(holds(d, PatternBytes(other_len, 7)));
        }
    }
    // A list of both kinds, trimmed from the front as ACKs do and copied whole.
    std::deque<SentPacket> list;
    for (std::size_t i = 0; i < 6; ++i) {
        SentPacket& r = list.emplace_back();
        const Bytes b = PatternBytes(i % 2 == 0 ? 1000 : 9000, static_cast<std::uint8_t>(i));
        std::copy(b.begin(), b.end(), r.data.Reserve(b.size()));
        r.length = static_cast<std::int32_t>(b.size());
    }
    std::deque<SentPacket> kept = list;
    list.erase(list.begin(), list.begin() + 3);
    list.clear();
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const Bytes b = PatternBytes(i % 2 == 0 ? 1000 : 9000, static_cast<std::uint8_t>(i));
        EXPECT_EQ(Bytes(kept[i].data.data(), kept[i].data.data() + kept[i].length), b) << i;
    }
}

// A jumbo transfer's ring: each staged payload of up to 8996 bytes goes out
// whole in one record, the batch pointing at it, the short last one as well.
TEST(PacketSender, JumboStagedPayloadsAreRecordedWhole) {
    LinkCore link;
    StagedPayloads& st = link.staged;
    st.slot_bytes = wire::kMaxSentPayload;
    st.bytes.assign(3 * st.slot_bytes, 0);
    st.entries.assign(3, {});
    st.window = 10;
    st.block_size = 0;
    st.owner = 1;
    const std::vector<Bytes> payloads{PatternBytes(wire::kMaxSentPayload, 1), PatternBytes(wire::kMaxPayload + 1, 2),
                                      PatternBytes(7, 3)};
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        std::copy(payloads[i].begin(), payloads[i].end(), st.payload(i));
        st.entries[i] = {static_cast<std::uint16_t>(payloads[i].size()), i + 1 == payloads.size()};
    }
    st.count = payloads.size();
    std::vector<OutgoingDatagram> batch;
    ASSERT_EQ(StampStagedPackets(link, batch), payloads.size());
    ASSERT_EQ(link.unacked_list.size(), payloads.size());
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        SCOPED_TRACE(i);
        const SentPacket& r = link.unacked_list[i];
        const Bytes expected = Pkt(wire::DATA, i + 1 == payloads.size() ? wire::FLAG_ACK_REQUEST : wire::FLAG_NONE,
                                   static_cast<std::uint16_t>(i), payloads[i]);
        EXPECT_EQ(r.length, static_cast<std::int32_t>(expected.size()));
        EXPECT_EQ(batch[i].data, r.data.data());
        const auto* bytes = static_cast<const std::uint8_t*>(batch[i].data);
        EXPECT_EQ(Bytes(bytes, bytes + batch[i].len), expected);
    }
    EXPECT_EQ(link.unacked_list[0].length, static_cast<std::int32_t>(wire::kMaxSentDatagram));
}

// The typed text's limit in reliable mode: 1496 bytes to any board, however
// long a datagram it announced; less when it announced less. A text past the
// limit leaves nothing behind: no datagram, no record, no number.
TEST(PcLinkText, TheLimitIs1496UnlessTheBoardAnnouncedLess) {
    struct Case {
        const char* name;
        bool in_use;
        std::size_t board_max_datagram;
        std::size_t limit;
    };
    const Case cases[] = {
        {"a board of the protocol", false, 0, wire::kMaxPayload},
        {"extensions without a max", true, 0, wire::kMaxPayload},
        {"a jumbo board", true, wire::kMaxSentDatagram, wire::kMaxPayload},
        {"a board of 1000 bytes", true, 1000, 996},
        {"a max not in use", false, 1000, wire::kMaxPayload},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PcLink link;
        link.state_for_test().connected = true;
        link.state_for_test().extensions.in_use = c.in_use;
        link.state_for_test().extensions.board_max_datagram = c.board_max_datagram;
        EXPECT_EQ(link.text_limit(), c.limit);
        RecordingSink sink;
        const Bytes too_long(c.limit + 1, 'x');
        EXPECT_LT(link.SendText(sink, too_long.data(), too_long.size()).sent, 0);
        EXPECT_EQ(sink.count(), 0u);
        EXPECT_TRUE(link.state_for_test().unacked_list.empty());
        EXPECT_EQ(link.state_for_test().send_seq, 0);
        const Bytes fits(c.limit, 'y');
        EXPECT_GE(link.SendText(sink, fits.data(), fits.size()).sent, 0);
        ASSERT_EQ(sink.count(), 1u);
        EXPECT_EQ(sink.sent()[0], Pkt(wire::DATA, wire::FLAG_ACK_REQUEST, 0, fits));
    }
}

}  // namespace

// --- a batch where the kernel cuts the datagrams ------------------------------------------

// Records what reaches the socket: each SendSegments call as one entry, and
// every datagram as the board would see it. Refuses the datagrams whose index
// (counted over all of them) is in `refuse`, as a full socket would.
class SegmentingSink : public DatagramSink {
public:
    ssize_t Send(const void* data, std::size_t len) override {
        if (refuse.count(seen_++) != 0) return -1;
        const auto* b = static_cast<const std::uint8_t*>(data);
        wire.emplace_back(b, b + len);
        return static_cast<ssize_t>(len);
    }
    std::size_t SendBatch(std::span<const OutgoingDatagram> batch) override {
        calls.push_back("batch " + std::to_string(batch.size()));
        std::size_t sent = 0;
        for (const OutgoingDatagram& d : batch) {
            if (Send(d.data, d.len) < 0) return sent;
            ++sent;
        }
        return sent;
    }
    bool SendsBatchesAtOnce() const override { return true; }
    std::size_t SendSegments(const std::uint8_t* data, std::size_t len, std::size_t segment_len) override {
        calls.push_back("segments " + std::to_string((len + segment_len - 1) / segment_len) + "x" +
                        std::to_string(segment_len));
        std::size_t sent = 0;
        for (std::size_t at = 0; at < len; at += segment_len, ++sent)
            if (Send(data + at, std::min(segment_len, len - at)) < 0) return sent;
        return sent;
    }
    bool SendsSegmentsAtOnce() const override { return true; }

    std::set<std::size_t> refuse;
    std::vector<std::string> calls;
    std::vector<Bytes> wire;

private:
    std::size_t seen_ = 0;
};

// Whatever the kernel is handed, the board sees the same datagrams in the same
// order as if each had been sent alone; runs of one length go as one send; a
// datagram the socket refuses is passed over and the rest still go.
TEST(PendingDatagrams, RunsOfOneLengthGoSegmentedAndTheWireStaysTheSame) {
    const auto data = [](std::uint16_t seq, std::size_t payload) {
        return Pkt(wire::DATA, 0, seq, Bytes(payload, static_cast<std::uint8_t>(seq)));
    };
    const auto ack = [](std::uint16_t seq) { return Pkt(wire::ACK, 0, seq); };
    struct Case {
        const char* name;
        std::vector<Bytes> batch;
        std::set<std::size_t> refuse;
        std::vector<std::string> calls;
    } cases[] = {
        {"a window of DATA", {data(0, 100), data(1, 100), data(2, 100)}, {}, {"segments 3x104"}},
        {"the file's short last packet ends the run", {data(0, 100), data(1, 100), data(2, 7)}, {}, {"segments 3x104"}},
        {"answers before a go-back", {ack(5), data(6, 100), data(7, 100)}, {}, {"batch 1", "segments 2x104"}},
        {"answers alone are a run too", {ack(1), ack(2)}, {}, {"segments 2x4"}},
        {"lengths that change", {data(0, 10), data(1, 20), data(2, 30)}, {}, {"batch 3"}},
        {"a refused datagram inside a run",
         {data(0, 100), data(1, 100), data(2, 100), data(3, 100)},
         {1},
         {"segments 4x104", "segments 2x104"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SegmentingSink sink;
        sink.refuse = c.refuse;
        PendingDatagrams pending;
        for (const Bytes& d : c.batch) pending.Send(d.data(), d.size());
        pending.Flush(sink);
        EXPECT_EQ(sink.calls, c.calls);
        std::vector<Bytes> expected;
        for (std::size_t i = 0; i < c.batch.size(); ++i)
            if (c.refuse.count(i) == 0) expected.push_back(c.batch[i]);
        EXPECT_EQ(sink.wire, expected);
        EXPECT_TRUE(pending.empty());
    }
}
