#include "board_engine.h"

#include <algorithm>
#include <utility>

namespace boardsim {
namespace {

// Serial-number distance: positive when `a` is ahead of `b` (RFC 1982 style).
std::int16_t SeqDiff(std::uint16_t a, std::uint16_t b) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(a - b));
}

}  // namespace

BoardEngine::BoardEngine(ReliableConfig config, DeliverFn deliver, LogFn log)
    : config_(config), deliver_(std::move(deliver)), log_(std::move(log)) {
    if (config_.connect) link_ = Link::kConnecting;
}

void BoardEngine::Emit(Outbox& out, std::uint8_t type, std::uint8_t flag, std::uint16_t seq,
                       std::span<const std::uint8_t> payload) {
    if (Broken(BrokenRule::kSilent)) return;
    out.push_back(wire::BuildDatagram(wire::Header{type, flag, seq}, payload));
    ++stats_.tx_datagrams;
}

void BoardEngine::Log(Millis now, const std::string& text) const {
    if (log_) log_(now, text);
}

bool BoardEngine::HasJob() const { return config_.has_send || config_.expect_bytes || config_.disconnect_after_bytes; }

bool BoardEngine::ReceiveIncomplete() const {
    if (config_.expect_bytes && stats_.rx_bytes < *config_.expect_bytes) return true;
    if (config_.disconnect_after_bytes && stats_.rx_bytes < *config_.disconnect_after_bytes) return true;
    return false;
}

bool BoardEngine::SendDone() const {
    if (!config_.has_send) return true;
    return ever_connected_ && tx_acked_offset_ == config_.send_data.size();
}

bool BoardEngine::WantsDisconnect() const {
    return config_.disconnect_after_bytes.has_value() || (config_.has_send && !config_.keep_connection);
}

bool BoardEngine::CanSendNew() const {
    return link_ == Link::kConnected && config_.has_send && tx_offset_ < config_.send_data.size() &&
           unacked_.size() < config_.window_packets;
}

bool BoardEngine::Finished(Millis now) const {
    if (!complete_at_) return false;
    // After its own disconnect there is nobody left to answer.
    if (WantsDisconnect() && closing_ != Closing::kNone) return true;
    return now >= *complete_at_ + config_.linger_ms;
}

std::string BoardEngine::DisconnectState() const {
    switch (closing_) {
        case Closing::kConfirmed:
            return "confirmed";
        case Closing::kUnconfirmed:
            return "unconfirmed";
        case Closing::kNone:
            break;
    }
    return "none";
}

void BoardEngine::BecomeConnected(Millis now, const std::string& why) {
    link_ = Link::kConnected;
    ever_connected_ = true;
    rx_expected_ = 0;
    gap_open_ = false;
    progress_since_resend_ = false;
    rx_any_data_ = false;
    idle_probes_ = 0;
    last_progress_ = now;
    last_resend_ = now;
    last_data_arrival_ = now;
    tx_next_seq_ = Broken(BrokenRule::kDataFromOne) ? 1 : 0;
    tx_packet_index_ = 0;
    // Whatever the PC had not acknowledged goes again under the new numbers.
    tx_offset_ = tx_acked_offset_;
    unacked_.clear();
    flagged_unacked_ = 0;
    next_new_send_at_ = now;
    last_served_resend_.reset();
    Log(now, "connected: " + why);
}

void BoardEngine::OnDatagram(Millis now, std::span<const std::uint8_t> datagram, Outbox& out) {
    ++stats_.rx_datagrams;
    const auto h = wire::DecodeHeader(datagram);
    if (!h) {
        Log(now, "ignored a datagram of " + std::to_string(datagram.size()) + " bytes (no header)");
        return;
    }
    const auto payload = datagram.subspan(wire::kHeaderSize);
    switch (h->type) {
        case wire::CONNECT:
            HandleConnect(now, *h, out);
            break;
        case wire::DISCONNECT:
            HandleDisconnect(now, out);
            break;
        case wire::DATA:
        case wire::ACK:
        case wire::RESEND:
            // Anything numbered from the PC while we wait proves it took our
            // CONNECT: a connected PC answers a repeated CONNECT with silence.
            if (link_ == Link::kConnecting) BecomeConnected(now, "PC answered with numbered traffic");
            if (link_ != Link::kConnected) {
                Log(now, "ignored type " + std::to_string(h->type) + " seq " + std::to_string(h->seq) +
                             " while not connected");
                break;
            }
            if (h->type == wire::DATA)
                HandleData(now, *h, payload, out);
            else if (h->type == wire::ACK)
                HandleAck(now, h->seq);
            else
                HandleResend(now, h->seq, out);
            break;
        default:
            Log(now, "ignored unknown type " + std::to_string(h->type));
            break;
    }
    Pump(now, out);
}

void BoardEngine::HandleConnect(Millis now, const wire::Header& h, Outbox& out) {
    if (h.flag == wire::FLAG_PC_CONTROL) {
        // The PC's answer to our CONNECT; a late copy must not reset a running connection.
        if (link_ == Link::kConnecting)
            BecomeConnected(now, "PC answered our CONNECT");
        else
            Log(now, "ignored a CONNECT answer while not connecting");
        return;
    }
    Emit(out, wire::CONNECT, wire::FLAG_NONE, 0);
    BecomeConnected(now, "PC sent CONNECT");
}

void BoardEngine::HandleDisconnect(Millis now, Outbox& out) {
    if (link_ == Link::kDisconnecting) {
        link_ = Link::kIdle;
        closing_ = Closing::kConfirmed;
        Log(now, "disconnect confirmed by the PC");
        return;
    }
    // Answered in every other state: the PC stays connected until it hears one,
    // so a repeated DISCONNECT after a lost answer must be answered again.
    if (!Broken(BrokenRule::kNoDisconnectAnswer)) Emit(out, wire::DISCONNECT, wire::FLAG_NONE, 0);
    if (link_ == Link::kConnected) {
        link_ = Link::kIdle;
        Log(now, "PC disconnected");
    } else {
        Log(now, "answered a DISCONNECT while not connected");
    }
}

void BoardEngine::AskResend(Millis now, Outbox& out, const std::string& why) {
    AskResendOf(now, out, why, rx_expected_);
}

void BoardEngine::AskResendOf(Millis now, Outbox& out, const std::string& why, std::uint16_t seq) {
    if (!Broken(BrokenRule::kNeverResend)) Emit(out, wire::RESEND, wire::FLAG_NONE, seq);
    ++stats_.resend_asked;
    last_resend_ = now;
    progress_since_resend_ = false;
    Log(now, "RESEND " + std::to_string(seq) + " (" + why + ")");
}

void BoardEngine::HandleData(Millis now, const wire::Header& h, std::span<const std::uint8_t> payload, Outbox& out) {
    last_data_arrival_ = now;
    idle_probes_ = 0;
    rx_any_data_ = true;
    const std::int16_t diff = SeqDiff(h.seq, rx_expected_);
    if (diff == 0) {
        if (deliver_) deliver_(payload);
        stats_.rx_bytes += payload.size();
        ++rx_expected_;
        last_progress_ = now;
        progress_since_resend_ = true;
        if (gap_open_ && SeqDiff(rx_expected_, gap_end_) > 0) gap_open_ = false;
        if (h.flag == wire::FLAG_ACK_REQUEST || Broken(BrokenRule::kAckEveryPacket)) {
            Emit(out, wire::ACK, wire::FLAG_NONE, h.seq);
            ++stats_.acks_sent;
            Log(now, "ACK " + std::to_string(h.seq));
        }
        return;
    }
    if (diff < 0) {
        ++stats_.duplicates_dropped;
        Log(now, "dropped duplicate DATA " + std::to_string(h.seq));
        if (Broken(BrokenRule::kAckDuplicate)) Emit(out, wire::ACK, wire::FLAG_NONE, h.seq);
        return;
    }
    if (!gap_open_) {
        gap_open_ = true;
        gap_end_ = h.seq;
        last_past_hole_ = h.seq;
        AskResendOf(now, out, "hole before DATA " + std::to_string(h.seq),
                    Broken(BrokenRule::kResendWrongNumber) ? h.seq : rx_expected_);
        return;
    }
    const bool run_restarted = SeqDiff(h.seq, last_past_hole_) <= 0;
    last_past_hole_ = h.seq;
    if (SeqDiff(h.seq, gap_end_) > 0) {
        // Further originals sent before the PC saw our RESEND.
        gap_end_ = h.seq;
        return;
    }
    // Numbers past the hole started over without the missing one: on an
    // ordered path that is the PC's go-back, whose copy of it was lost. Ask
    // again now rather than after a probe interval (a reordered pair only
    // costs one go-back more).
    if (run_restarted && !progress_since_resend_) {
        AskResend(now, out, "resent run without " + std::to_string(rx_expected_));
        return;
    }
    // Below the highest number seen, after the resent run began arriving: on an
    // ordered path that is a resent packet, so another one of the run was lost.
    if (progress_since_resend_) AskResend(now, out, "hole in the resent run before " + std::to_string(h.seq));
}

std::optional<std::size_t> BoardEngine::FindUnacked(std::uint16_t seq) const {
    if (unacked_.empty()) return std::nullopt;
    const std::int16_t index = SeqDiff(seq, unacked_.front().seq);
    if (index < 0 || static_cast<std::size_t>(index) >= unacked_.size()) return std::nullopt;
    return static_cast<std::size_t>(index);
}

void BoardEngine::DropAcked(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const Unacked& u = unacked_.front();
        tx_acked_offset_ = u.offset + u.length;
        if (u.flag == wire::FLAG_ACK_REQUEST) --flagged_unacked_;
        unacked_.pop_front();
    }
}

void BoardEngine::HandleAck(Millis now, std::uint16_t seq) {
    ++stats_.acks_received;
    const auto index = FindUnacked(seq);
    if (!index) {
        Log(now, "ignored ACK " + std::to_string(seq) + " (not awaiting it)");
        return;
    }
    DropAcked(*index + 1);
    retx_deadline_ = now + config_.probe_ms;
    Log(now, "got ACK " + std::to_string(seq) + ", " + std::to_string(unacked_.size()) + " still unacked");
}

void BoardEngine::HandleResend(Millis now, std::uint16_t seq, Outbox& out) {
    if (seq == tx_next_seq_) {
        // The PC expects what we have not sent yet: it holds everything.
        if (!unacked_.empty()) Log(now, "RESEND " + std::to_string(seq) + " acknowledges everything sent");
        DropAcked(unacked_.size());
        return;
    }
    const auto index = FindUnacked(seq);
    if (!index) {
        Log(now, "ignored RESEND " + std::to_string(seq) + " (not awaiting it)");
        return;
    }
    // The PC holds everything before the number it asks for.
    DropAcked(*index);
    if (counted_resend_seq_ != seq) {
        counted_resend_seq_ = seq;
        resends_since_goback_ = 0;
        stale_resends_left_ = 0;
    }
    ++resends_since_goback_;
    // The PC asks once for every datagram past its hole; one go-back answers
    // them all, unless more ask than what was sent before it can account for.
    const bool recent = last_served_resend_ == seq && now < last_served_at_ + config_.probe_ms;
    if (recent && resends_since_goback_ <= stale_resends_left_) {
        Log(now, "ignored repeated RESEND " + std::to_string(seq));
        return;
    }
    // Each packet past the hole went out once since the go-back before this
    // one and draws at most one RESEND; those beyond the stale ones counted so
    // far came from that go-back's copies, which this go-back replaces.
    const std::uint64_t past_hole = unacked_.size() - 1;
    const std::uint64_t drawn_by_copies = resends_since_goback_ - std::min(resends_since_goback_, stale_resends_left_);
    if (recent) {
        ++stats_.repeat_serves;
        Log(now, "RESEND " + std::to_string(seq) + " drawn by a resent copy: its go-back lost it again");
    }
    stale_resends_left_ = past_hole - std::min(past_hole, drawn_by_copies);
    resends_since_goback_ = 0;
    Log(now, "serving RESEND " + std::to_string(seq) + ": resending " + std::to_string(unacked_.size()));
    Retransmit(out);
    ++stats_.resend_served;
    last_served_resend_ = seq;
    last_served_at_ = now;
    retx_deadline_ = now + config_.probe_ms;
}

void BoardEngine::Retransmit(Outbox& out) {
    for (const Unacked& u : unacked_) {
        Emit(out, wire::DATA, u.flag, u.seq, config_.send_data.subspan(u.offset, u.length));
        ++stats_.retransmitted;
    }
}

void BoardEngine::SendNew(Millis now, Outbox& out, bool force_flag) {
    const std::size_t size = config_.send_data.size();
    const std::size_t length = std::min(config_.length_bytes, size - tx_offset_);
    const std::uint64_t index = tx_packet_index_++;
    const bool last = tx_offset_ + length == size;
    // A full window without a flagged packet would never be acknowledged.
    const bool fills_window = unacked_.size() + 1 >= config_.window_packets;
    const bool flagged = force_flag || last || fills_window || (index + 1) % config_.block_packets == 0;
    const std::uint8_t flag = flagged ? wire::FLAG_ACK_REQUEST : wire::FLAG_NONE;
    Emit(out, wire::DATA, flag, tx_next_seq_, config_.send_data.subspan(tx_offset_, length));
    unacked_.push_back(Unacked{tx_next_seq_, tx_offset_, length, flag});
    if (flagged) {
        ++flagged_unacked_;
        retx_deadline_ = now + config_.probe_ms;
    }
    tx_offset_ += length;
    ++tx_next_seq_;
    stats_.tx_bytes += length;
}

void BoardEngine::Pump(Millis now, Outbox& out) {
    std::size_t sent = 0;
    while (CanSendNew() && now >= next_new_send_at_ && sent < kBurstDatagrams) {
        SendNew(now, out, false);
        ++sent;
        if (config_.pause_ms.count() > 0) {
            next_new_send_at_ = now + config_.pause_ms;
            break;
        }
    }
    if (link_ == Link::kConnected && WantsDisconnect() && closing_ == Closing::kNone && DataPartsDone()) {
        // Tells the PC we hold everything up to here, in case our last ACK got lost.
        if (rx_any_data_) AskResend(now, out, "all received");
        Emit(out, wire::DISCONNECT, wire::FLAG_NONE, 0);
        link_ = Link::kDisconnecting;
        disconnect_sent_ = 1;
        disconnect_next_ = now + config_.probe_ms;
        Log(now, "DISCONNECT sent");
    }
    if (!complete_at_ && HasJob() && DataPartsDone() && (!WantsDisconnect() || closing_ != Closing::kNone)) {
        complete_at_ = now;
        Log(now, "job complete");
    }
}

std::optional<Millis> BoardEngine::ReceiveProbeDue() const {
    if (link_ != Link::kConnected) return std::nullopt;
    if (gap_open_) return std::max(last_progress_, last_resend_) + config_.probe_ms;
    // A completed job keeps probing while it lingers: the PC ignores a probe of
    // an idle link, and one that arrives after a lost last ACK completes its
    // transfer. Only a serve-only board gives up after a few.
    if (!ReceiveIncomplete() && (!rx_any_data_ || (idle_probes_ >= kIdleProbeLimit && !complete_at_)))
        return std::nullopt;
    return std::max(last_data_arrival_, last_resend_) + config_.probe_ms;
}

void BoardEngine::ReceiveRecovery(Millis now, Outbox& out) {
    const auto due = ReceiveProbeDue();
    if (!due || now < *due) return;
    if (gap_open_) {
        AskResend(now, out, "hole still open");
    } else {
        ++idle_probes_;
        AskResend(now, out, "quiet");
    }
}

void BoardEngine::SendRecovery(Millis now, Outbox& out) {
    if (flagged_unacked_ == 0 || now < retx_deadline_) return;
    ++stats_.gobacks;
    Log(now, "no ACK in time: going back to " + std::to_string(unacked_.front().seq));
    Retransmit(out);
    // Whatever was in flight before has long arrived: every RESEND from here on
    // is drawn by these copies.
    resends_since_goback_ = 0;
    stale_resends_left_ = 0;
    // If the PC already has it all, it drops the copies silently; these make it talk.
    if (tx_offset_ >= config_.send_data.size()) {
        // Past the end: nothing will ever be sent under this number in this connection.
        Emit(out, wire::DATA, wire::FLAG_NONE, static_cast<std::uint16_t>(tx_next_seq_ + 1));
    } else if (unacked_.size() >= config_.window_packets) {
        SendNew(now, out, true);
    }
    retx_deadline_ = now + config_.probe_ms;
}

void BoardEngine::OnTimer(Millis now, Outbox& out) {
    switch (link_) {
        case Link::kConnecting:
            if (now >= connect_next_) {
                Emit(out, wire::CONNECT, wire::FLAG_NONE, 0);
                if (connect_attempts_ > 0) Emit(out, wire::DATA, wire::FLAG_NONE, kConnectProbeSeq);
                ++connect_attempts_;
                connect_next_ = now + config_.probe_ms;
                Log(now, "CONNECT sent (attempt " + std::to_string(connect_attempts_) + ")");
            }
            break;
        case Link::kConnected:
            ReceiveRecovery(now, out);
            SendRecovery(now, out);
            break;
        case Link::kDisconnecting:
            if (now >= disconnect_next_) {
                if (disconnect_sent_ < config_.disconnect_tries) {
                    Emit(out, wire::DISCONNECT, wire::FLAG_NONE, 0);
                    ++disconnect_sent_;
                    disconnect_next_ = now + config_.probe_ms;
                    Log(now, "DISCONNECT repeated");
                } else {
                    // A PC that already answered ignores further DISCONNECTs, so
                    // silence is all a lost answer leaves us.
                    link_ = Link::kIdle;
                    closing_ = Closing::kUnconfirmed;
                    Log(now, "gave up waiting for the PC's DISCONNECT");
                }
            }
            break;
        case Link::kIdle:
            break;
    }
    Pump(now, out);
}

std::optional<Millis> BoardEngine::NextTimer() const {
    std::optional<Millis> next;
    auto consider = [&next](Millis t) {
        if (!next || t < *next) next = t;
    };
    switch (link_) {
        case Link::kConnecting:
            consider(connect_next_);
            break;
        case Link::kConnected:
            if (auto due = ReceiveProbeDue()) consider(*due);
            if (flagged_unacked_ > 0) consider(retx_deadline_);
            if (CanSendNew()) consider(next_new_send_at_);
            break;
        case Link::kDisconnecting:
            consider(disconnect_next_);
            break;
        case Link::kIdle:
            break;
    }
    if (complete_at_ && !(WantsDisconnect() && closing_ != Closing::kNone)) {
        consider(*complete_at_ + config_.linger_ms);
    }
    return next;
}

}  // namespace boardsim
