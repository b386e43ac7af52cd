#include "sim_checks.h"

#include <algorithm>

#include "bk_ext.h"
#include "reliable/link_core.h"
#include "reliable/wire.h"

namespace sim {

namespace {

std::string Num(std::uint64_t n) { return std::to_string(n); }

}  // namespace

// Taken over the whole datagram, header included, so a resend with a changed flag is caught as
// well as changed payload. A slot that is still 0 equals no hash, so resending a number whose
// first send was not seen is reported too.
std::uint64_t PcSendCheck::Hash(std::span<const std::uint8_t> bytes) {
    std::uint64_t h = 0xCBF29CE484222325ULL;  // FNV-1a
    for (const std::uint8_t b : bytes) h = (h ^ b) * 0x100000001B3ULL;
    return h | 1;  // never 0, which marks "never sent"
}

std::uint64_t PcSendCheck::HashWithoutSeq(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
    if (copy.size() >= wire::kHeaderSize) copy[2] = copy[3] = 0;
    // Renumbered into a connection without the extensions, the file's last
    // DATA asks for its ACK with flag 1 instead of 3.
    if (copy.size() >= wire::kHeaderSize && copy[1] == BK_FLAG_LAST) copy[1] = wire::FLAG_ACK_REQUEST;
    return Hash(copy);
}

namespace {

// A block of the extensions after the header, as the PC writes its own: a
// known role, its tag, its max datagram and keep, the reserved bytes 0.
bool PcBlock(std::span<const std::uint8_t> d, bk_ext_block& b) {
    if (d.size() != wire::kHeaderSize + BK_EXT_BLOCK_BYTES || bk_ext_decode_block(d.data(), d.size(), &b) == 0)
        return false;
    if (b.version != BK_EXT_VERSION || b.max_datagram != wire::kMaxAccepted || b.keep != kPcKeep) return false;
    return std::all_of(d.begin() + 22, d.end(), [](std::uint8_t v) { return v == 0; });
}

}  // namespace

PcSendCheck::State PcSendCheck::Read(const PcLink& link, bool full) {
    return link.Inspect([full](const LinkCore& core) {
        State s;
        s.connected = core.connected;
        s.send_seq = core.send_seq;
        s.recv_seq = core.recv_seq;
        s.records = core.unacked_list.size();
        if (s.records > 0) {
            s.front = core.unacked_list.front().seq;
            s.back = core.unacked_list.back().seq;
        }
        // Every record's number, on small lists and now and then on large ones.
        if (full) {
            std::uint16_t expect = s.front;
            for (const SentPacket& r : core.unacked_list) {
                if (r.seq != expect++ || wire::DecodeHeader({r.data.data(), 4})->seq != r.seq) s.consecutive = false;
            }
        }
        s.window = core.staged.window;
        s.staging = core.staged.active();
        s.block_size = core.staged.block_size;
        s.owner = core.staged.owner;
        s.stamped = core.staged.bytes_stamped;
        s.extensions = core.extensions.in_use;
        s.own_tag = core.extensions.own_tag;
        s.board_tag = core.extensions.board_tag;
        s.marks_awaited = core.extensions.marks == LinkExtensions::Marks::kAwaited;
        s.board_max_datagram = core.extensions.board_max_datagram;
        return s;
    });
}

// The first-send hashes are kept, since records from before the transfer may still be held and
// resent.
void PcSendCheck::BeginFile(std::span<const std::uint8_t> file, std::int64_t block_size) {
    file_running_ = true;
    file_ = file;
    file_offset_ = 0;
    file_packets_ = 0;
    block_size_ = block_size;
    block_rule_exact_ = true;
}

void PcSendCheck::Before(const PcLink& link, PcAction action, bool asks_resend, std::span<const std::uint8_t> text,
                         bool has_connect, bool announces) {
    sent_.clear();
    action_ = action;
    asks_resend_ = asks_resend;
    announces_ = announces;
    text_.assign(text.begin(), text.end());
    before_ = Read(link, false);
    renumber_hashes_.clear();
    if (has_connect)
        renumber_hashes_ = link.Inspect([](const LinkCore& core) {
            std::vector<std::uint64_t> hashes;
            for (const SentPacket& r : core.unacked_list)
                hashes.push_back(HashWithoutSeq({r.data.data(), static_cast<std::size_t>(r.length)}));
            return hashes;
        });
}

std::optional<std::string> PcSendCheck::After(const PcLink& link) {
    ++actions_;
    const State& b = before_;
    const State a = Read(link, before_.records <= 256 || actions_ % 64 == 0);
    // New packets go out after every answer and resend of the action, and
    // only they stamp the file's bytes: the last DATA, as many as carry the
    // bytes the stamped count grew by, are the new ones (a text is its action's
    // only DATA). So bytes that repeat (the same file sent again) cannot pass
    // a new packet for a resend or a resend for a new one.
    std::size_t fresh_from = sent_.size();
    if (action_ == PcAction::kText) {
        fresh_from = 0;
    } else {
        const std::int64_t grew = a.owner == 0 ? 0 : a.owner == b.owner ? a.stamped - b.stamped : a.stamped;
        std::int64_t carried = 0;
        while (carried < grew && fresh_from > 0) {
            const std::vector<std::uint8_t>& d = sent_[fresh_from - 1];
            if (d.size() <= wire::kHeaderSize || d[0] != wire::DATA) break;
            carried += static_cast<std::int64_t>(d.size() - wire::kHeaderSize);
            --fresh_from;
        }
        if (carried != grew)
            return "the file's stamped bytes grew by " + Num(static_cast<std::uint64_t>(grew)) +
                   " and the last DATA that went out carry " + Num(static_cast<std::uint64_t>(carried));
    }
    // A renumbering sends every record again, from 0, in order: only such a
    // whole run counts as one.
    std::vector<bool> renumbered(sent_.size(), false);
    const std::size_t n = renumber_hashes_.size();
    for (std::size_t i = 0; n > 0 && i + n <= fresh_from; ++i) {
        std::size_t j = 0;
        for (; j < n; ++j) {
            const std::vector<std::uint8_t>& d = sent_[i + j];
            const std::optional<wire::Header> h = wire::DecodeHeader(d);
            if (!h || h->type != wire::DATA || h->seq != j || renumber_hashes_[j] != HashWithoutSeq(d)) break;
        }
        if (j < n) continue;
        std::fill_n(renumbered.begin() + static_cast<std::ptrdiff_t>(i), n, true);
        i += n - 1;
    }
    std::vector<const std::vector<std::uint8_t>*> fresh;
    bool renumbered_yet = false;
    for (std::size_t index = 0; index < sent_.size(); ++index) {
        const std::vector<std::uint8_t>& d = sent_[index];
        const std::optional<wire::Header> h = wire::DecodeHeader(d);
        if (!h) return "the PC sent a datagram of " + Num(d.size()) + " bytes, shorter than a header";
        const bool answer = action_ == PcAction::kReceive;
        switch (h->type) {
            case wire::CONNECT:
            case wire::DISCONNECT: {
                const bool request =
                    (h->type == wire::CONNECT ? action_ == PcAction::kConnect : action_ == PcAction::kDisconnect) &&
                    h->seq == b.send_seq &&
                    h->flag == (h->type == wire::CONNECT ? wire::FLAG_NONE : wire::FLAG_PC_CONTROL);
                const bool reply = answer && h->seq == 0 && h->flag == wire::FLAG_PC_CONTROL;
                if (!request && !reply)
                    return "the PC sent " + wire::Describe(d) + " where it neither asked nor answered";
                if (d.size() == wire::kHeaderSize) break;
                bk_ext_block blk{};
                const bool block = PcBlock(d, blk);
                // Its own request to close names the connection's tags; its
                // CONNECT request is always bare (it cannot know the board yet).
                const bool own_request = request && h->type == wire::DISCONNECT && block && b.extensions &&
                                         blk.role == BK_EXT_REQUEST && blk.tag == b.own_tag &&
                                         blk.peer_tag == b.board_tag && blk.answered == 0;
                const bool roles = h->type == wire::CONNECT ? blk.role != BK_EXT_REQUEST : blk.role == BK_EXT_ANSWER;
                const bool own_reply = reply && block && announces_ && roles && blk.peer_tag != 0;
                // Its accept again, naming the connection: for an unmarked DATA while the
                // board's marks are awaited, or when a bare go-back says the board lost it.
                const bool accept_again = reply && block && h->type == wire::CONNECT && b.extensions &&
                                          blk.role == BK_EXT_ACCEPT && blk.tag == b.own_tag &&
                                          blk.peer_tag == b.board_tag && blk.answered == 0 &&
                                          (asks_resend_ || (a.extensions && (b.marks_awaited || a.marks_awaited) &&
                                                            blk.tag == a.own_tag && blk.peer_tag == a.board_tag));
                if (!own_request && !own_reply && !accept_again)
                    return "the PC sent " + wire::Describe(d) + " with " + Num(d.size() - wire::kHeaderSize) +
                           " bytes past its header where no block of the extensions was due";
                break;
            }
            case wire::ACK:
            case wire::RESEND: {
                // (Past what it kept beyond a hole, when the save delivered that first.)
                const bool resume = action_ == PcAction::kSave && h->type == wire::RESEND && sent_.size() == 1 &&
                                    b.connected && h->seq == a.recv_seq;
                if ((!answer && !resume) || h->flag != wire::FLAG_NONE)
                    return "the PC sent " + wire::Describe(d) + " that answers nothing";
                if (d.size() == wire::kHeaderSize) break;
                // A selective list only in a connection that uses the extensions,
                // never longer than the board takes.
                std::uint8_t bits = 0;
                const std::uint8_t* list = nullptr;
                std::size_t list_bytes = 0;
                // (A batch that announces may open and end a connection with
                // them between the states seen before and after it.)
                const bool ext = b.extensions || a.extensions || announces_;
                const std::size_t longest =
                    announces_ ? wire::kMaxAccepted : std::max(b.board_max_datagram, a.board_max_datagram);
                if (h->type != wire::RESEND || (!answer && !resume) || !ext ||
                    bk_ext_decode_selective(d.data(), d.size(), &bits, &list, &list_bytes) == 0 || bits != 0 ||
                    list_bytes == 0 || d.size() > longest)
                    return "the PC sent " + wire::Describe(d) + " with " + Num(d.size() - wire::kHeaderSize) +
                           " bytes past its header where no selective list was due";
                break;
            }
            case wire::DATA: {
                if (index >= fresh_from) {
                    fresh.push_back(&d);
                    break;
                }
                // Renumbered from 0 after a CONNECT: the records as they were, in order.
                if (answer && renumbered[index]) {
                    first_sent_[h->seq] = Hash(d);
                    renumbered_yet = true;
                    break;
                }
                // Past a renumbering the records are numbered 0 to n - 1 (a RESEND
                // after the CONNECT asks under those numbers).
                const std::uint16_t front = renumbered_yet ? 0 : b.front;
                const std::size_t records = renumbered_yet ? n : b.records;
                if (records == 0 || wire::SeqAhead(h->seq, front) >= records)
                    return "the PC sent " + wire::Describe(d) + ", which is neither a record it holds nor new";
                if (!answer || !asks_resend_) return "the PC sent its record " + wire::Describe(d) + " again, unasked";
                if (first_sent_[h->seq] != Hash(d))
                    return "the PC resent " + wire::Describe(d) + ", which differs from its first send";
                break;
            }
            default:
                return "the PC sent " + wire::Describe(d);
        }
    }

    const std::size_t k = fresh.size();
    if (k > a.records && action_ != PcAction::kText)
        return Num(k) + " new DATA went out and only " + Num(a.records) + " records are held";
    for (std::size_t i = 0; i < k; ++i) {
        const std::vector<std::uint8_t>& d = *fresh[i];
        const wire::Header h = *wire::DecodeHeader(d);
        const std::uint16_t expect = static_cast<std::uint16_t>(a.send_seq - k + i);
        if (h.seq != expect)
            return "the PC sent " + wire::Describe(d) + " that it does not hold; its next new number was " +
                   Num(expect) + " (send_seq " + Num(a.send_seq) + ")";
        const std::span<const std::uint8_t> payload(d.data() + wire::kHeaderSize, d.size() - wire::kHeaderSize);
        if (action_ == PcAction::kText) {
            if (k != 1 || h.flag != wire::FLAG_ACK_REQUEST ||
                !std::equal(payload.begin(), payload.end(), text_.begin(), text_.end()))
                return "the text went out as " + wire::Describe(d);
        } else {
            if (!file_running_ || (action_ != PcAction::kReceive && action_ != PcAction::kSenderStep))
                return "the PC sent a new " + wire::Describe(d) + " with no file being sent";
            if (payload.empty() || payload.size() > file_.size() - file_offset_ ||
                !std::equal(payload.begin(), payload.end(), file_.begin() + static_cast<std::ptrdiff_t>(file_offset_)))
                return "the PC's " + wire::Describe(d) + " does not carry the file's bytes from offset " +
                       Num(file_offset_);
            file_offset_ += payload.size();
            ++file_packets_;
            if (a.staging && a.block_size != block_size_) block_rule_exact_ = false;
            const bool last = file_offset_ == file_.size();
            const bool fills = a.records - k + i + 1 >= a.window;
            const bool block_end = block_size_ > 0 && file_packets_ % static_cast<std::uint64_t>(block_size_) == 0;
            // Between ends that announced the extensions the file's last says so with flag 3.
            const bool end_flag = h.flag == BK_FLAG_LAST && last && a.extensions;
            const bool flagged = h.flag == wire::FLAG_ACK_REQUEST || end_flag;
            if ((last || fills) && !flagged)
                return "the PC's " + wire::Describe(d) +
                       (last ? " is the file's last" : " fills the window of " + Num(a.window)) +
                       " and asks for no ACK";
            if (block_rule_exact_ && flagged != (last || fills || block_end))
                return "the PC's " + wire::Describe(d) + " is packet " + Num(file_packets_) +
                       " of the file with block size " + Num(static_cast<std::uint64_t>(block_size_)) +
                       (flagged ? ": no ACK is due there" : ": it ends a block and asks for no ACK");
            if (last && a.extensions && !end_flag)
                return "the PC's " + wire::Describe(d) + " is the file's last in a connection with the extensions" +
                       " and does not say so with flag 3";
            if (h.flag != wire::FLAG_NONE && h.flag != wire::FLAG_ACK_REQUEST && !end_flag)
                return "the PC's " + wire::Describe(d) + " carries a flag the protocol does not know";
        }
        first_sent_[h.seq] = Hash(d);
    }
    if (k > 0 && action_ != PcAction::kText && a.records > a.window)
        return "new DATA went out with " + Num(a.records) + " records unacknowledged, past the window of " +
               Num(a.window);
    if (a.records > static_cast<std::size_t>(kMaxWindowPackets))
        return Num(a.records) + " records unacknowledged, past half the number space";
    if (a.records > 0 && (static_cast<std::uint16_t>(a.back + 1) != a.send_seq ||
                          static_cast<std::uint16_t>(a.front + a.records - 1) != a.back || !a.consecutive))
        return "the records are not the numbers " + Num(a.front) + " to send_seq - 1 (send_seq " + Num(a.send_seq) +
               ", " + Num(a.records) + " records, the newest " + Num(a.back) + ")";
    return std::nullopt;
}

}  // namespace sim
