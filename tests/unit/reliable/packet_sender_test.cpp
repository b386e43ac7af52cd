// The three packet senders: header bytes, numbering, what is recorded for a
// resend, and that a failed send is still recorded.
#include "reliable/packet_sender.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "link_test_util.h"

namespace {

using namespace linktest;

enum class Variant { Packet, Reply, Data };

// Calls one sender the way its thread would (the receiver and file sender hold the lock).
ssize_t Call(Variant v, DatagramSink& sink, LinkState& link, std::uint8_t type, std::uint8_t flag,
             std::uint16_t reply_seq, const Bytes& payload) {
    switch (v) {
        case Variant::Packet:
            return SendPacket(sink, link, type, flag, payload.data(), payload.size());
        case Variant::Reply: {
            std::lock_guard lock(link.link_lock);
            SendReply(sink, link, type, flag, reply_seq, payload.data(), payload.size());
            return 0;
        }
        case Variant::Data: {
            std::lock_guard lock(link.link_lock);
            SendDataPacket(sink, link, type, flag, payload.data(), payload.size());
            return 0;
        }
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
    {"SendPacketDataStampsAndAdvances",
     Variant::Packet,
     wire::DATA,
     1,
     258,
     0,
     Text("xyz"),
     {0xCC, 0x01, 0x01, 0x02, 'x', 'y', 'z'},
     259,
     true},
    {"SendPacketEmptyDataIsAHeaderOnly", Variant::Packet, wire::DATA, 1, 3, 0, {}, {0xCC, 0x01, 0x00, 0x03}, 4, true},
    {"SendPacketDataWrapsAt65535",
     Variant::Packet,
     wire::DATA,
     1,
     65535,
     0,
     Text("a"),
     {0xCC, 0x01, 0xFF, 0xFF, 'a'},
     0,
     true},
    {"SendPacketConnectKeepsSendSeq",
     Variant::Packet,
     wire::CONNECT,
     0,
     12,
     0,
     {},
     {0xAA, 0x00, 0x00, 0x0C},
     12,
     false},
    {"SendPacketDisconnectKeepsSendSeq",
     Variant::Packet,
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
    {"SendDataPacketStampsWithoutAdvancing",
     Variant::Data,
     wire::DATA,
     0,
     7,
     0,
     Text("hi"),
     {0xCC, 0x00, 0x00, 0x07, 'h', 'i'},
     7,
     true},
};

class SenderTable : public ::testing::TestWithParam<SenderCase> {};

TEST_P(SenderTable, SendsStampsAndRecords) {
    const SenderCase& c = GetParam();
    LinkState link;
    link.send_seq = c.send_seq_before;
    RecordingSink sink;
    Call(c.variant, sink, link, c.type, c.flag, c.reply_seq, c.payload);

    EXPECT_EQ(sink.sent(), std::vector<Bytes>{c.datagram});
    EXPECT_EQ(link.send_seq, c.send_seq_after);
    ASSERT_EQ(link.unacked_list.size(), c.recorded ? 1u : 0u);
    if (c.recorded) {
        const SentPacket& r = link.unacked_list.front();
        EXPECT_EQ(r.length, static_cast<std::int32_t>(c.datagram.size()));
        EXPECT_EQ(Bytes(r.data.begin(), r.data.begin() + r.length), c.datagram);
        EXPECT_EQ(r.type, c.type);
        EXPECT_EQ(r.flag, c.flag);
        EXPECT_EQ(r.seq, static_cast<std::uint16_t>((c.datagram[2] << 8) | c.datagram[3]));
    }
}

INSTANTIATE_TEST_SUITE_P(Senders, SenderTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PacketSender, FailedSendIsStillRecordedAndReported) {
    LinkState link;
    RecordingSink sink;
    sink.result = -1;
    EXPECT_EQ(SendPacket(sink, link, wire::DATA, 1, nullptr, 0), -1);
    EXPECT_EQ(link.send_seq, 1);
    ASSERT_EQ(link.unacked_list.size(), 1u);
    EXPECT_EQ(link.unacked_list.front().seq, 0);
}

TEST(PacketSender, ReturnsWhatTheSinkSent) {
    LinkState link;
    RecordingSink sink;
    sink.result = 7;
    EXPECT_EQ(SendPacket(sink, link, wire::DATA, 1, Text("xyz").data(), 3), 7);
}

TEST(PacketSender, RecordsAppendInSendingOrder) {
    LinkState link;
    RecordingSink sink;
    for (int i = 0; i < 3; ++i) SendPacket(sink, link, wire::DATA, 0, nullptr, 0);
    SendPacket(sink, link, wire::CONNECT, 0, nullptr, 0);
    EXPECT_EQ(Snap(link).unacked, (std::vector<std::uint16_t>{0, 1, 2}));
}

// 1496 payload bytes fill the 1500-byte datagram; one more would overrun it.
TEST(PacketSender, PayloadBeyond1496BytesIsRefusedByEveryVariant) {
    for (Variant v : {Variant::Packet, Variant::Reply, Variant::Data}) {
        SCOPED_TRACE(static_cast<int>(v));
        LinkState link;
        RecordingSink sink;
        const Bytes fits(wire::kMaxPayload, 0xAB);
        const Bytes too_long(wire::kMaxPayload + 1, 0xAB);
        Call(v, sink, link, wire::DATA, 0, 0, fits);
        ASSERT_EQ(sink.count(), 1u);
        EXPECT_EQ(sink.sent()[0].size(), wire::kMaxDatagram);
        const std::uint16_t seq_before = link.send_seq;
        const ssize_t r = Call(v, sink, link, wire::DATA, 0, 0, too_long);
        EXPECT_EQ(sink.count(), 1u);
        EXPECT_EQ(link.unacked_list.size(), 1u);
        EXPECT_EQ(link.send_seq, seq_before);
        if (v == Variant::Packet) {
            EXPECT_EQ(r, -1);
        }
    }
}

}  // namespace
