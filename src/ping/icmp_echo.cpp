/*
 * Builds echo request bytes and decides whether received bytes answer the awaited request.
 * BuildEchoRequest runs IcmpChecksum over its own message, and AcceptRawEchoReply steps over the
 * IP header and leaves the ICMP checks to AcceptDgramEchoReply. The functions share no state, so
 * the caller passes in the awaited sequence number.
 */
#include "ping/icmp_echo.h"

std::uint16_t IcmpChecksum(const std::uint8_t* data, std::size_t length) {
    std::uint32_t sum = 0;
    std::size_t i = 0;
    for (; i + 1 < length; i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
    if (i < length) sum += static_cast<std::uint32_t>(data[i]) << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

std::array<std::uint8_t, kEchoRequestBytes> BuildEchoRequest(std::uint16_t seq) {
    std::array<std::uint8_t, kEchoRequestBytes> r{};
    r[0] = kIcmpEchoRequest;
    r[1] = 0;
    r[4] = kEchoIdByte0;
    r[5] = kEchoIdByte1;
    r[6] = static_cast<std::uint8_t>(seq & 0xFF);
    r[7] = static_cast<std::uint8_t>(seq >> 8);
    // Bytes 2 and 3 must still be zero here. For seq 1 the words 0800, 0000, 0D00 and 0100 sum to
    // 1600, which gives E9FF.
    const std::uint16_t sum = IcmpChecksum(r.data(), r.size());
    r[2] = static_cast<std::uint8_t>(sum >> 8);
    r[3] = static_cast<std::uint8_t>(sum & 0xFF);
    return r;
}

std::optional<EchoReply> AcceptDgramEchoReply(std::span<const std::uint8_t> icmp, int ttl, std::uint32_t echo_seq) {
    if (icmp.size() < kEchoRequestBytes) return std::nullopt;
    if (icmp[4] != kEchoIdByte0 || icmp[5] != kEchoIdByte1 || icmp[0] != kIcmpEchoReply) return std::nullopt;
    const std::uint16_t seq = static_cast<std::uint16_t>(icmp[6] | icmp[7] << 8);
    if (seq != echo_seq) return std::nullopt;
    return EchoReply{seq, ttl};
}

std::optional<EchoReply> AcceptRawEchoReply(std::span<const std::uint8_t> datagram, std::uint32_t echo_seq) {
    constexpr std::size_t kTtlOffset = 8;
    constexpr std::size_t kMinIpHeaderBytes = 20;
    if (datagram.empty()) return std::nullopt;
    // The low nibble counts 4-byte words: 0x45 gives 20, and IP options move the ICMP message
    // further back.
    const std::size_t icmp_offset = 4u * (datagram[0] & 0x0F);
    if (icmp_offset < kMinIpHeaderBytes || datagram.size() < icmp_offset + kEchoRequestBytes) return std::nullopt;
    return AcceptDgramEchoReply(datagram.subspan(icmp_offset), datagram[kTtlOffset], echo_seq);
}
