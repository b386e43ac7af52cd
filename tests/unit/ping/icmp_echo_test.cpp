/*
 * Checks the ICMP echo helpers on fixed bytes, without a socket: the checksum, the layout of a
 * request, and which replies count as an answer. One table of replies goes through both acceptance
 * functions, once behind an IP header made by RawDatagram and once as bare ICMP with the TTL
 * passed separately, so both paths have to decide alike.
 */
#include "ping/icmp_echo.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

struct ChecksumCase {
    const char* name;
    Bytes data;
    std::uint16_t expected;
};

TEST(IcmpChecksum, MatchesKnownVectors) {
    // The sum runs over big-endian 16-bit words and is inverted at the end. 0xFFFF + 0x0001 =
    // 0x10000 folds to 0x0001, which inverts to 0xFFFE; a lone 0xAB counts as 0xAB00 and gives
    // 0x54FF.
    const ChecksumCase cases[] = {
        {"RFC 1071 worked example", {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7}, 0x220D},
        {"odd length: last byte is the high half of a word", {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6}, 0x2304},
        {"single byte", {0xAB}, 0x54FF},
        {"carry out of 16 bits folds back in", {0xFF, 0xFF, 0x00, 0x01}, 0xFFFE},
        {"all ones sum to negative zero", {0xFF, 0xFF, 0xFF, 0xFF}, 0x0000},
        {"nothing", {}, 0xFFFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IcmpChecksum(c.data.data(), c.data.size()), c.expected);
    }
}

// For sequence 0 the words 0x0800 + 0x0D00 make 0x1500, inverted 0xEAFF. Sequence 258 adds 0x0201,
// as its bytes are swapped on the wire: 0x1701, inverted 0xE8FE.
TEST(EchoRequest, BytesForSequenceZeroAnd258) {
    const auto r0 = BuildEchoRequest(0);
    EXPECT_EQ(Bytes(r0.begin(), r0.end()), (Bytes{0x08, 0x00, 0xEA, 0xFF, 0x0D, 0x00, 0x00, 0x00}));
    // 258 = 0x0102 goes out low byte first.
    const auto r258 = BuildEchoRequest(258);
    EXPECT_EQ(Bytes(r258.begin(), r258.end()), (Bytes{0x08, 0x00, 0xE8, 0xFE, 0x0D, 0x00, 0x02, 0x01}));
}

// The step 257 is 0x0101, so both sequence bytes change together and the last value is exactly
// 0xFFFF. The counter has 32 bits because a 16-bit one would wrap and the loop would not end.
TEST(EchoRequest, ChecksumVerifiesForEverySequence) {
    // A receiver sums the whole message including the checksum and expects zero.
    for (std::uint32_t seq = 0; seq <= 0xFFFF; seq += 257) {
        const auto r = BuildEchoRequest(static_cast<std::uint16_t>(seq));
        ASSERT_EQ(IcmpChecksum(r.data(), r.size()), 0) << "seq " << seq;
    }
}

// An echo reply as a raw socket reads it: an IP header of `ihl` words, then ICMP.
Bytes RawDatagram(Bytes icmp, std::uint8_t ttl, int ihl = 5) {
    // IHL counts 32-bit words: 5 gives a 20-byte header, 7 gives 28 bytes with options. Fields not
    // set below stay zero.
    Bytes d(4 * ihl, 0);
    d[0] = static_cast<std::uint8_t>(0x40 | ihl);
    d[8] = ttl;
    d[9] = 1;  // protocol ICMP
    d.insert(d.end(), icmp.begin(), icmp.end());
    return d;
}

struct ReplyCase {
    const char* name;
    Bytes icmp;
    // The sequence being waited for, which the refused rows may contradict in their bytes.
    std::uint32_t echo_seq;
    bool accepted;
};

// Bytes 4 and 5 hold the identifier 0x0D 0x00, bytes 6 and 7 the sequence: 0x02 0x01 reads as
// 0x0102 = 258.
const ReplyCase kReplyCases[] = {
    {"echo reply with our id and sequence", {0x00, 0x00, 0x12, 0x34, 0x0D, 0x00, 0x05, 0x00}, 5, true},
    {"code, checksum and payload are not looked at",
     {0x00, 0x07, 0x00, 0x00, 0x0D, 0x00, 0x05, 0x00, 0xAA, 0xBB},
     5,
     true},
    {"sequence read low byte first", {0x00, 0x00, 0, 0, 0x0D, 0x00, 0x02, 0x01}, 258, true},
    {"sequence bytes swapped", {0x00, 0x00, 0, 0, 0x0D, 0x00, 0x01, 0x02}, 258, false},
    {"a late reply to the previous request", {0x00, 0x00, 0, 0, 0x0D, 0x00, 0x04, 0x00}, 5, false},
    {"another program's identifier", {0x00, 0x00, 0, 0, 0x00, 0x0D, 0x05, 0x00}, 5, false},
    {"our own request, seen when pinging this host", {0x08, 0x00, 0, 0, 0x0D, 0x00, 0x05, 0x00}, 5, false},
    {"destination unreachable", {0x03, 0x01, 0, 0, 0x0D, 0x00, 0x05, 0x00}, 5, false},
    {"shorter than an ICMP echo header", {0x00, 0x00, 0, 0, 0x0D, 0x00, 0x05}, 5, false},
};

TEST(EchoReplyCheck, RawDatagramsFindIcmpAfterTheIpHeader) {
    for (const auto& c : kReplyCases) {
        // With IHL 7 the message starts at byte 28; a fixed offset of 20 would read zeros as the
        // identifier and refuse the good replies.
        for (int ihl : {5, 7}) {
            SCOPED_TRACE(std::string(c.name) + ", IHL " + std::to_string(ihl));
            const Bytes d = RawDatagram(c.icmp, 61, ihl);
            const auto reply = AcceptRawEchoReply(d, c.echo_seq);
            ASSERT_EQ(reply.has_value(), c.accepted);
            if (reply) {
                EXPECT_EQ(reply->seq, c.echo_seq);
                EXPECT_EQ(reply->ttl, 61);
            }
        }
    }
}

TEST(EchoReplyCheck, DatagramSocketMessagesAreIcmpOnly) {
    for (const auto& c : kReplyCases) {
        SCOPED_TRACE(c.name);
        const auto reply = AcceptDgramEchoReply(c.icmp, 64, c.echo_seq);
        ASSERT_EQ(reply.has_value(), c.accepted);
        if (reply) {
            EXPECT_EQ(reply->seq, c.echo_seq);
            EXPECT_EQ(reply->ttl, 64);
        }
    }
}

TEST(EchoReplyCheck, RawDatagramTooShortOrWithoutIpHeaderIsDropped) {
    // Matches the sequence 0 asked for below, so each refusal comes from the damage done to the
    // datagram and not from its contents.
    const Bytes ok_icmp{0x00, 0x00, 0, 0, 0x0D, 0x00, 0x00, 0x00};
    Bytes header_only = RawDatagram({}, 64);
    EXPECT_FALSE(AcceptRawEchoReply(header_only, 0));
    Bytes cut = RawDatagram(ok_icmp, 64);
    // Leaves 7 of the 8 bytes of the ICMP header.
    cut.pop_back();
    EXPECT_FALSE(AcceptRawEchoReply(cut, 0));
    Bytes bad_ihl = RawDatagram(ok_icmp, 64);
    bad_ihl[0] = 0x42;  // IHL 2 would put the ICMP message inside the IP header
    EXPECT_FALSE(AcceptRawEchoReply(bad_ihl, 0));
    EXPECT_FALSE(AcceptRawEchoReply({}, 0));
}

}  // namespace
