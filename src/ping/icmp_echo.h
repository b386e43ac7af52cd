// The ICMP echo exchange of the connection test: the 8-byte request, the
// Internet checksum and the check of a received reply.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

// Identifier of our echo requests: the value 13, low byte first on the wire.
inline constexpr std::uint8_t kEchoIdByte0 = 0x0D;
inline constexpr std::uint8_t kEchoIdByte1 = 0x00;

inline constexpr std::uint8_t kIcmpEchoRequest = 8;
inline constexpr std::uint8_t kIcmpEchoReply = 0;
inline constexpr std::size_t kEchoRequestBytes = 8;

// Internet checksum (RFC 1071) of `length` bytes at `data`: 16-bit words taken
// high byte first, a trailing odd byte as the high byte of a last word, carries
// folded back in. Store the result high byte first (bytes 2 and 3 of an ICMP header).
std::uint16_t IcmpChecksum(const std::uint8_t* data, std::size_t length);

// The echo request to send for sequence number `seq` (the low 16 bits of the
// request counter): type 8, code 0, checksum, identifier 0D 00, `seq` low byte first.
std::array<std::uint8_t, kEchoRequestBytes> BuildEchoRequest(std::uint16_t seq);

// A reply that the test accepts.
struct EchoReply {
    std::uint16_t seq = 0;  // from the reply, low byte first
    int ttl = 0;            // the IP time-to-live it arrived with
};

// For a datagram read from a raw ICMP socket (IP header, then the ICMP message at
// 4 * IHL). Returns the reply when it is an echo reply with our identifier and
// sequence number `echo_seq`; nullopt for anything else, including a datagram too
// short to hold both headers. Code, checksum and sender are not looked at.
std::optional<EchoReply> AcceptRawEchoReply(std::span<const std::uint8_t> datagram, std::uint32_t echo_seq);

// The same for an ICMP datagram socket, which delivers the ICMP message alone;
// `ttl` is the value of its IP_TTL control message.
std::optional<EchoReply> AcceptDgramEchoReply(std::span<const std::uint8_t> icmp, int ttl, std::uint32_t echo_seq);
