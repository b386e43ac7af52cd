// What the PC may send, checked action by action against its own state: the
// properties that need no board. Used by the simulator and by the PC's fuzz
// target, whose "board" is arbitrary bytes.
//
//   - A DATA sent again is a record the PC held when the action began, byte for
//     byte as first sent, and only because a RESEND asked for it; or, after a
//     CONNECT, every record of a transfer nothing of which was acknowledged,
//     renumbered from 0 in order (the rest of each datagram unchanged), and
//     from then on asked for under the new numbers. Only the whole run counts
//     as a renumbering.
//   - The new DATA of an action are its last ones, as many as carry the bytes
//     by which the file's stamped count grew (or the text): the same file sent
//     again repeats its bytes, so content alone cannot tell new from resent.
//   - New DATA continue the numbering (consecutive, ending at send_seq - 1),
//     carry the next bytes of the file (or the text), and flag 1 where the
//     protocol says: every block_size-th packet, the one that fills the window,
//     the file's last; none elsewhere.
//   - New DATA never make the unacknowledged records exceed the window.
//   - CONNECT and DISCONNECT carry send_seq when the PC asks, 0 when it answers;
//     ACK and RESEND only answer what arrived, except the one RESEND of the
//     expected number with which a save that made room asks the board to resume.
//   - Bytes past the header only between ends that announced the extensions:
//     a block after an answering CONNECT or DISCONNECT only in answer to a
//     batch that carried one, after a DISCONNECT request only in a connection
//     that uses them (naming its tags), a selective list after a RESEND only
//     there; flag 3 only on the file's last DATA there. A board that
//     announces nothing gets exactly the plain protocol's datagrams.
//   - The records are consecutive numbers ending at send_seq - 1, at most
//     32,768 of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "reliable/pc_link.h"

namespace sim {

// kSave: datagrams leave the receive queue (the saver, the clear button).
enum class PcAction : std::uint8_t { kReceive, kConnect, kDisconnect, kText, kSenderStep, kSave, kOther };

class PcSendCheck {
public:
    PcSendCheck() : first_sent_(65536, 0) {}

    // A file transfer starts: its stamps must carry these bytes (kept by the caller).
    void BeginFile(std::span<const std::uint8_t> file, std::int64_t block_size);
    // The transfer ended: no more file stamps are expected.
    void EndFile() { file_running_ = false; }
    // The settings changed block_size during the transfer: its flags are no longer exactly predictable.
    void BlockSizeChanged() { block_rule_exact_ = false; }

    // Before an action of the PC. `asks_resend`: a receive batch that holds a
    // RESEND; `has_connect`: one that holds a CONNECT; `announces`: one that
    // holds a CONNECT or DISCONNECT with a block of the extensions.
    void Before(const PcLink& link, PcAction action, bool asks_resend = false, std::span<const std::uint8_t> text = {},
                bool has_connect = false, bool announces = false);
    // Each datagram the PC sends during the action, in order. A text the
    // socket refused is taken back (it keeps no number), so it is not counted.
    void Sent(std::span<const std::uint8_t> datagram, bool refused) {
        if (refused && action_ == PcAction::kText) return;
        sent_.emplace_back(datagram.begin(), datagram.end());
    }
    // After the action: what was wrong with it, if anything.
    std::optional<std::string> After(const PcLink& link);

    // The datagrams of the last action (for a caller that forwards them).
    const std::vector<std::vector<std::uint8_t>>& sent() const { return sent_; }
    // Payload bytes of the file stamped so far.
    std::size_t file_stamped() const { return file_offset_; }

private:
    struct State {
        bool connected = false;
        std::uint16_t send_seq = 0;
        std::uint16_t recv_seq = 0;
        std::uint16_t front = 0;
        std::size_t records = 0;
        bool consecutive = true;
        std::uint16_t back = 0;
        std::size_t window = 0;
        bool staging = false;
        std::int64_t block_size = 0;
        TransferId owner = 0;      // the transfer whose payloads are staged
        std::int64_t stamped = 0;  // its payload bytes stamped so far
        bool extensions = false;   // the connection uses the extensions
        std::uint32_t own_tag = 0;
        std::uint32_t board_tag = 0;
        bool marks_awaited = false;  // the board restarted: it marks its DATA once it has the accept
        std::size_t board_max_datagram = 0;
    };
    static State Read(const PcLink& link, bool full);
    static std::uint64_t Hash(std::span<const std::uint8_t> bytes);
    // The datagram's hash with its number left out.
    static std::uint64_t HashWithoutSeq(std::span<const std::uint8_t> bytes);

    std::vector<std::uint64_t> first_sent_;  // per number: the hash of its first send
    std::vector<std::vector<std::uint8_t>> sent_;
    State before_;
    PcAction action_ = PcAction::kOther;
    bool asks_resend_ = false;
    bool announces_ = false;
    // Before a batch with a CONNECT: each record's HashWithoutSeq, oldest first.
    std::vector<std::uint64_t> renumber_hashes_;
    std::vector<std::uint8_t> text_;

    bool file_running_ = false;
    std::span<const std::uint8_t> file_;
    std::size_t file_offset_ = 0;
    std::uint64_t file_packets_ = 0;
    std::int64_t block_size_ = 0;
    bool block_rule_exact_ = true;
    std::uint64_t actions_ = 0;
};

}  // namespace sim
