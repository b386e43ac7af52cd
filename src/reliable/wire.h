// The reliable mode's datagram header: type, flag, 16-bit sequence number
// (big-endian), then the payload. Encoded byte by byte, never through a
// packed struct, so the layout does not depend on the compiler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bk_wire.h"  // the numbers, shared with the board kit and the tools

namespace wire {

enum PacketType : std::uint8_t {
    CONNECT = BK_CONNECT,
    ACK = BK_ACK,
    DATA = BK_DATA,
    DISCONNECT = BK_DISCONNECT,
    RESEND = BK_RESEND,
};

inline constexpr std::size_t kHeaderSize = BK_HEADER_BYTES;
// Header and payload are built in a buffer of this many bytes.
inline constexpr std::size_t kMaxDatagram = BK_PC_MAX_DATAGRAM;
inline constexpr std::size_t kMaxPayload = BK_PC_MAX_PAYLOAD;  // 1496
// A board written from the protocol sends at most this many bytes in one
// datagram (the PC of the protocol reads no more).
inline constexpr std::size_t kMaxReceive = BK_PC_MAX_RECEIVE;
// The longest datagram this PC takes, in both modes: a jumbo frame's worth, for
// boards on 10 GbE that know the PC takes them. Longer ones are skipped whole.
inline constexpr std::size_t kMaxAccepted = 9000;
// The longest DATA this PC sends, header included: a jumbo frame's worth, only
// when the user's packet length asks for more than kMaxDatagram (the board must
// then take it) and never past what a board announced it takes.
inline constexpr std::size_t kMaxSentDatagram = 9000;
inline constexpr std::size_t kMaxSentPayload = kMaxSentDatagram - kHeaderSize;  // 8996

inline constexpr std::uint8_t FLAG_NONE = BK_FLAG_NONE;
inline constexpr std::uint8_t FLAG_ACK_REQUEST = BK_FLAG_ACK_REQUEST;  // DATA: answer with ACK
inline constexpr std::uint8_t FLAG_PC_CONTROL = BK_FLAG_PC_CONTROL;    // PC's answers and disconnect

// Distance from `expected` forward to `seq` modulo 65536: 0 is the expected
// number, 1 to 32767 lie ahead, 32768 to 65535 count as behind (serial numbers
// compared over half the space, so the wrap from 65535 to 0 reads as one step).
inline std::uint16_t SeqAhead(std::uint16_t seq, std::uint16_t expected) {
    return static_cast<std::uint16_t>(seq - expected);
}
inline constexpr std::uint16_t kSeqHalfSpace = BK_SEQ_HALF_SPACE;

// The same distance read as a signed number (RFC 1982): positive when `a` is
// ahead of `b`, so 0 is one ahead of 65535.
inline std::int16_t SeqDiff(std::uint16_t a, std::uint16_t b) { return static_cast<std::int16_t>(SeqAhead(a, b)); }

// The packet type's name as logs and captures show it; nullptr for a type the protocol lacks.
inline const char* TypeName(std::uint8_t type) {
    switch (type) {
        case CONNECT:
            return "CONNECT";
        case ACK:
            return "ACK";
        case DATA:
            return "DATA";
        case DISCONNECT:
            return "DISCONNECT";
        case RESEND:
            return "RESEND";
        default:
            return nullptr;
    }
}

struct Header {
    std::uint8_t type = 0;
    std::uint8_t flag = 0;
    std::uint16_t seq = 0;
};

// Writes the four header bytes at out[0..3]. `out` must hold at least 4 bytes.
inline void EncodeHeader(std::uint8_t* out, const Header& h) {
    out[0] = h.type;
    out[1] = h.flag;
    out[2] = static_cast<std::uint8_t>(h.seq >> 8);
    out[3] = static_cast<std::uint8_t>(h.seq & 0xFF);
}

// Reads the header of a received datagram; nullopt when it is shorter than 4 bytes.
inline std::optional<Header> DecodeHeader(std::span<const std::uint8_t> datagram) {
    if (datagram.size() < kHeaderSize) return std::nullopt;
    return Header{datagram[0], datagram[1], static_cast<std::uint16_t>((datagram[2] << 8) | datagram[3])};
}

// One line for a datagram of `length` bytes that starts with `h`, as the
// Wireshark dissector writes its Info column: "DATA seq=2 flag=ACK? len=4".
inline std::string Describe(const Header& h, std::size_t length) {
    std::string info;
    if (const char* name = TypeName(h.type)) {
        info = name;
    } else {
        static constexpr char kHex[] = "0123456789ABCDEF";
        info = std::string("0x") + kHex[h.type >> 4] + kHex[h.type & 0x0F];
    }
    info += " seq=" + std::to_string(h.seq);
    // A board's DATA with the extensions carry its connection's mark in the high four bits.
    const unsigned flag = h.type == DATA ? h.flag & 0x0Fu : h.flag;
    const unsigned mark = h.type == DATA ? h.flag >> 4 : 0u;
    if (flag == FLAG_ACK_REQUEST)
        info += " flag=ACK?";
    else if (flag == FLAG_PC_CONTROL)
        info += " flag=control";
    else if (flag != 0)
        info += " flag=" + std::to_string(flag);
    if (mark != 0) info += " mark=" + std::to_string(mark);
    if (h.type == DATA) info += " len=" + std::to_string(length - kHeaderSize);
    return info;
}

// The same for a whole datagram; one shorter than a header is "Short datagram, N bytes".
inline std::string Describe(std::span<const std::uint8_t> datagram) {
    const std::optional<Header> h = DecodeHeader(datagram);
    if (!h) return "Short datagram, " + std::to_string(datagram.size()) + " bytes";
    return Describe(*h, datagram.size());
}

// Header followed by the payload, as one datagram.
inline std::vector<std::uint8_t> BuildDatagram(const Header& h, std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> out(kHeaderSize + payload.size());
    EncodeHeader(out.data(), h);
    for (std::size_t i = 0; i < payload.size(); ++i) out[kHeaderSize + i] = payload[i];
    return out;
}

}  // namespace wire
