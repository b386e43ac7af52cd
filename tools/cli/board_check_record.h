// Reading the record of an exchange: the header of each datagram, where a
// datagram of a kind is, and one line per datagram as the Wireshark dissector
// writes its Info column. Shared by the scripts, the judges and the report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "board_check.h"
#include "reliable/wire.h"

namespace boardcheck {

// A datagram of the record with its header read.
struct Seen {
    std::uint8_t type = 0;
    std::uint8_t flag = 0;
    std::uint16_t seq = 0;
    std::size_t payload = 0;
    bool from_board = false;
};

// The header of `e`; nullopt below 4 bytes.
std::optional<Seen> Read(const Event& e);

using wire::SeqDiff;

// True when the board's DATA `s` is a probe rather than data: empty, and
// numbered past the next number after `highest` (the highest number of its
// data seen so far), or past 0 when none was. The PC answers it with RESEND,
// which is all it is for (the board kit numbers its probe 32,767 past its
// oldest unacknowledged packet).
bool IsProbe(const Seen& s, std::optional<std::uint16_t> highest);

// "no such datagram"
inline constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Index of the first datagram in [from, to) sent by the board (or the PC) with
// this type (and this number, if given); kNone when there is none or `from` is kNone.
std::size_t Find(const Record& r, bool from_board, std::uint8_t type, std::optional<std::uint16_t> seq,
                 std::size_t from = 0, std::size_t to = kNone);
std::size_t FindPc(const Record& r, std::uint8_t type, std::optional<std::uint16_t> seq, std::size_t from = 0);
std::size_t FindBoard(const Record& r, std::uint8_t type, std::optional<std::uint16_t> seq, std::size_t from,
                      std::size_t to = kNone);

// The PC's first CONNECT: every exchange starts its own conversation there
// (what comes before it resets the board and drains the previous exchange).
std::size_t ExchangeStart(const Record& r);
// The board's CONNECT after the PC's first one; kNone when it never came.
std::size_t ConnectAnswer(const Record& r);
// Where the connection's own traffic starts: after the board's answer to the
// first CONNECT (or after that CONNECT when none came). What the board sent
// before it belongs to the previous connection.
std::size_t AfterAnswer(const Record& r);

// True when the board sent a RESEND in [from, to) naming a DATA number the PC
// had already sent in that connection and the board had not acknowledged: a
// DATA was lost (or overtaken) on its way.
bool BoardMissedData(const Record& r, std::size_t from, std::size_t to = kNone);

// True when the PC's flagged DATA n at `data` went unacknowledged, the board
// then asked for n + 1 (before the PC's next CONNECT), and it acknowledged some
// other DATA in the record: it took DATA n and its ACK was lost on the way.
bool AckLost(const Record& r, std::size_t data);

// True when the board's datagram at `i` repeats one of its datagrams of the last
// few milliseconds byte for byte: a copy the network made, not a retransmission.
bool NetworkCopy(const Record& r, std::size_t i);

// The first datagram of the board that is a byte-for-byte copy of a DATA the
// PC sent before it (a plain-mode echo); kNone when there is none.
std::size_t FindEcho(const Record& r);

// One line for a datagram, as the Wireshark dissector writes its Info column:
// "DATA seq=2 flag=ACK? len=4".
inline std::string DescribeDatagram(std::span<const std::uint8_t> datagram) { return wire::Describe(datagram); }

// "; the board sent <first datagram from `from` on> instead", or "; the board sent nothing".
std::string WhatCame(const Record& r, std::size_t from);

}  // namespace boardcheck
