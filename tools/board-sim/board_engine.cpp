#include "board_engine.h"

#include <algorithm>
#include <random>
#include <stdexcept>
#include <utility>

namespace boardsim {
namespace {

// Keeps the low 32 bits, so the value wraps after about 49.7 days.
std::uint32_t Ms32(Millis t) { return static_cast<std::uint32_t>(t.count()); }

// Serial-number distance: positive when `a` is ahead of `b` (RFC 1982 style).
std::int16_t SeqDiff(std::uint16_t a, std::uint16_t b) {
    // The signed result survives the wrap: a = 2 and b = 65535 give 3, the reverse gives -3.
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(a - b));
}

// A type without a name is shown as "?", since building a std::string from a null pointer is
// undefined.
std::string Describe(const wire::Header& h) {
    const char* name = wire::TypeName(h.type);
    return std::string(name != nullptr ? name : "?") + " " + std::to_string(h.seq);
}

}  // namespace

BoardEngine::BoardEngine(ReliableConfig config, DeliverFn deliver, LogFn log)
    : config_(config), deliver_(std::move(deliver)), log_(std::move(log)) {
    const auto window = static_cast<std::uint16_t>(std::min<std::size_t>(config_.window_packets, BK_MAX_WINDOW));
    const bool ext = config_.extensions;
    const auto payload = static_cast<std::uint16_t>(
        ext ? std::clamp<std::size_t>(std::max(config_.length_bytes, config_.jumbo_length_bytes), 1, BK_EXT_MAX_PAYLOAD)
            : std::clamp<std::size_t>(config_.length_bytes, 1, BK_MAX_PAYLOAD));
    const auto queue = static_cast<std::uint16_t>(std::min<std::size_t>(config_.queue_packets, BK_MAX_QUEUE));
    const auto receive = std::clamp<std::size_t>(config_.receive_bytes, BK_HEADER_BYTES + 1, BK_EXT_MAX_DATAGRAM);
    const auto keep = static_cast<std::uint16_t>(ext ? std::min<std::size_t>(config_.keep_packets, BK_MAX_WINDOW) : 0);
    buffer_.resize(ext ? BK_EXT_BUFFER_BYTES(window, queue, payload) : BK_BUFFER_BYTES(window, queue, payload));
    keep_buffer_.resize(keep > 0 ? BK_KEEP_BYTES(keep, receive) : 0);
    bk_config c{};
    c.output = &BoardEngine::OutputThunk;
    c.deliver = &BoardEngine::DeliverThunk;
    c.event = &BoardEngine::EventThunk;
    c.output_context = this;
    c.app_context = this;
    c.buffer = buffer_.data();
    c.buffer_bytes = buffer_.size();
    // Its socket's slots hold more than the PC sends, so it takes everything the PC may send.
    c.receive_bytes = ext ? receive : BK_MAX_PC_DATAGRAM;
    c.extensions = ext ? 1 : 0;
    // Drawn at random, as a board would at power-up, unless the config gives
    // a start (a simulator, so that a seed replays): a restarted board-sim
    // must not take its old tag again, or the PC takes its new connection for
    // a repeat of the old one. The engine's address was no such draw: without
    // address randomization (ASan's heap, a debugger) both lives got one.
    c.tag_seed = config_.tag_seed != 0 ? config_.tag_seed : std::random_device{}();
    c.keep = keep;
    c.keep_buffer = keep > 0 ? keep_buffer_.data() : nullptr;
    c.keep_bytes = keep_buffer_.size();
    c.window = window;
    c.queue = queue;
    c.max_payload = payload;
    // Every block-th packet of the connection; the library counts from the connection on.
    c.block = static_cast<std::uint16_t>(std::min<std::uint64_t>(config_.block_packets, 0xFFFF));
    c.probe_ms = static_cast<std::uint16_t>(std::clamp<long long>(config_.probe_ms.count(), 1, 0xFFFF));
    c.disconnect_tries = static_cast<std::uint8_t>(std::clamp(config_.disconnect_tries, 0, 0xFF));
    c.idle_probes = kIdleProbeLimit;
    // Every value above is clamped into range and the buffer sized for it, so a refusal is a bug here.
    if (bk_init(&link_, &c) != BK_INIT_OK) throw std::logic_error("the board kit refused board-sim's link config");
}

// ---------------------------------------------------------------- the library's callbacks

void BoardEngine::OutputThunk(void* self, const std::uint8_t* head, std::size_t head_len, const std::uint8_t* body,
                              std::size_t body_len) {
    auto* e = static_cast<BoardEngine*>(self);
    if (head_len < wire::kHeaderSize) return;  // the reliable mode always has its header
    // The number travels high byte first: 0x12, 0x34 becomes 0x1234. It is rebuilt here because
    // Emit may change it before writing the header again.
    e->Emit(head[0], head[1], static_cast<std::uint16_t>((head[2] << 8) | head[3]),
            std::span<const std::uint8_t>(body, body_len));
}

int BoardEngine::DeliverThunk(void* self, const std::uint8_t* data, std::size_t len) {
    auto* e = static_cast<BoardEngine*>(self);
    const std::span<const std::uint8_t> bytes(data, len);
    if (e->deliver_) e->deliver_(bytes);
    // ReceiveIncomplete compares this count with the job's limits, so it moves the job on as well
    // as feeding the statistics.
    e->stats_.rx_bytes += len;
    // The library acknowledges flagged DATA right after this returns.
    if (e->Broken(BrokenRule::kAckEveryPacket) && e->input_ && e->input_->flag != wire::FLAG_ACK_REQUEST) {
        e->Emit(wire::ACK, wire::FLAG_NONE, e->input_->seq, {});
    }
    return 1;
}

void BoardEngine::EventThunk(void* self, unsigned event) {
    auto* e = static_cast<BoardEngine*>(self);
    switch (event) {
        case BK_EVENT_CONNECTED:
            e->ever_connected_ = true;
            ++e->connections_;
            e->newest_data_.reset();
            // Whatever the PC had not acknowledged goes again under the new numbers.
            e->Log(e->now_, "connected");
            break;
        case BK_EVENT_PC_DISCONNECTED:
            e->Log(e->now_, "PC disconnected");
            break;
        case BK_EVENT_CLOSED:
            e->closing_ = Closing::kConfirmed;
            e->Log(e->now_, "disconnect confirmed by the PC");
            break;
        case BK_EVENT_CLOSE_UNANSWERED:
            e->closing_ = Closing::kUnconfirmed;
            e->Log(e->now_, "gave up waiting for the PC's DISCONNECT");
            break;
        default:
            break;
    }
}

void BoardEngine::Emit(std::uint8_t type, std::uint8_t flag, std::uint16_t seq, std::span<const std::uint8_t> body) {
    if (Broken(BrokenRule::kSilent)) return;
    if (Broken(BrokenRule::kNeverResend) && type == wire::RESEND) return;
    const bool answering_disconnect = input_ && input_->type == wire::DISCONNECT;
    if (Broken(BrokenRule::kNoDisconnectAnswer) && type == wire::DISCONNECT && answering_disconnect) return;
    if (Broken(BrokenRule::kResendWrongNumber) && type == wire::RESEND && input_ && input_->type == wire::DATA &&
        !gap_was_open_ && !hole_resend_seen_) {
        // The RESEND that opens a hole names the packet that arrived.
        hole_resend_seen_ = true;
        seq = input_->seq;
    }
    if (Broken(BrokenRule::kNoReceiveTimer) && type == wire::RESEND && in_tick_) return;
    // The last DATA before the board waits: the one that fills the window or ends the job, also when
    // sent again while still the newest. An empty far-ahead probe is no data.
    if (Broken(BrokenRule::kNoLastFlag) && type == wire::DATA && !body.empty()) {
        if (!newest_data_ || SeqDiff(seq, *newest_data_) > 0) {
            newest_data_ = seq;
            // Sent new, it is the packet at index bk_unacked (after a reconnection the library sends
            // again, under new numbers, what the job had queued).
            const bool ends_job = bk_unacked(&link_) + 1u == bk_queued(&link_) &&
                                  (sending_last_ || queued_offset_ == config_.send_data.size());
            newest_unflagged_ = bk_unacked(&link_) + 1u >= config_.window_packets || ends_job;
        }
        if (seq == *newest_data_ && newest_unflagged_) flag = wire::FLAG_NONE;
    }
    if (Broken(BrokenRule::kDataFromOne) && type == wire::DATA && Connected())
        seq = static_cast<std::uint16_t>(seq + 1);
    ++stats_.tx_datagrams;
    if (log_ && type != wire::DATA) Log(now_, Describe(wire::Header{type, flag, seq}));
    const std::uint8_t header[wire::kHeaderSize] = {type, flag, static_cast<std::uint8_t>(seq >> 8),
                                                    static_cast<std::uint8_t>(seq & 0xFF)};
    if (sink_) {
        sink_(header, body);
        return;
    }
    if (out_ == nullptr) return;
    Datagram d(wire::kHeaderSize + body.size());
    std::copy(std::begin(header), std::end(header), d.begin());
    std::copy(body.begin(), body.end(), d.begin() + wire::kHeaderSize);
    out_->push_back(std::move(d));
}

void BoardEngine::Log(Millis now, const std::string& text) const {
    if (log_) log_(now, text);
}

// ---------------------------------------------------------------- the job

bool BoardEngine::HasJob() const { return config_.has_send || config_.expect_bytes || config_.disconnect_after_bytes; }

// When both limits are set, the larger one decides. A limit of zero is met from the start.
bool BoardEngine::ReceiveIncomplete() const {
    if (config_.expect_bytes && stats_.rx_bytes < *config_.expect_bytes) return true;
    if (config_.disconnect_after_bytes && stats_.rx_bytes < *config_.disconnect_after_bytes) return true;
    return false;
}

std::size_t BoardEngine::AckedBytes() const {
    const std::size_t acked_packets = queued_packets_ - bk_queued(&link_);
    return acked_packets == 0 ? 0 : packet_ends_[acked_packets - 1];
}

bool BoardEngine::SendDone() const {
    if (!config_.has_send) return true;
    // Without the connection test an empty send would be done before the link is up, as 0 equals
    // 0.
    return ever_connected_ && AckedBytes() == config_.send_data.size();
}

bool BoardEngine::WantsDisconnect() const {
    return config_.disconnect_after_bytes.has_value() || (config_.has_send && !config_.keep_connection);
}

bool BoardEngine::CanQueue() const {
    return Connected() && config_.has_send && queued_offset_ < config_.send_data.size() && bk_send_room(&link_) > 0;
}

bool BoardEngine::Finished(Millis now) const {
    if (!complete_at_) return false;
    // After its own disconnect there is nobody left to answer.
    if (WantsDisconnect() && closing_ != Closing::kNone) return true;
    // Until the linger time is over the engine still answers the PC, for example when its last ACK
    // was lost.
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

void BoardEngine::UpdateProbing() {
    // A completed job keeps probing while it lingers: a probe that arrives
    // after a lost last ACK completes the PC's transfer.
    unsigned mode = BK_PROBE_AFTER_DATA;
    if (ReceiveIncomplete())
        mode = BK_PROBE_EXPECTING;
    else if (complete_at_)
        mode = BK_PROBE_UNTIL_CLOSED;
    bk_set_probing(&link_, mode);
}

void BoardEngine::Pump(Millis now) {
    std::size_t sent = 0;
    const std::size_t size = config_.send_data.size();
    while (CanQueue() && now >= next_new_send_at_ && sent < kBurstDatagrams) {
        // Longer toward a PC that takes it; one packet per call, so the counts stay packets.
        const std::size_t limit = bk_payload_limit(&link_);
        const std::size_t wanted = config_.jumbo_length_bytes > 0 && limit > BK_MAX_PAYLOAD ? config_.jumbo_length_bytes
                                                                                            : config_.length_bytes;
        const std::size_t length = std::min({wanted, limit, size - queued_offset_});
        const bool last = queued_offset_ + length == size;
        sending_last_ = last;
        bk_send(&link_, Ms32(now), config_.send_data.data() + queued_offset_, length, last ? BK_PUSH : 0u);
        sending_last_ = false;
        queued_offset_ += length;
        ++queued_packets_;
        packet_ends_.push_back(queued_offset_);
        stats_.tx_bytes += length;
        ++sent;
        if (config_.pause_ms.count() > 0) {
            next_new_send_at_ = now + config_.pause_ms;
            break;
        }
    }
    if (Connected() && WantsDisconnect() && closing_ == Closing::kNone && DataPartsDone()) {
        bk_disconnect(&link_, Ms32(now));
        Log(now, "DISCONNECT sent");
    }
    if (!complete_at_ && HasJob() && DataPartsDone() && (!WantsDisconnect() || closing_ != Closing::kNone)) {
        complete_at_ = now;
        Log(now, "job complete");
    }
}

// ---------------------------------------------------------------- the engine interface

void BoardEngine::Begin(Millis now, Outbox& out) {
    // Both are set before any library call, because Emit and the event callback read them.
    out_ = &out;
    now_ = now;
    UpdateProbing();
    // The connection opens on the first call of either kind, ahead of that call's own datagram or
    // tick.
    if (config_.connect && !started_) {
        started_ = true;
        bk_connect(&link_, Ms32(now));
        Log(now, "CONNECT sent");
    }
}

void BoardEngine::End(Millis now) {
    // The breaks that depend on the PC's datagram apply to the answers to it only.
    input_.reset();
    // Pump comes before UpdateProbing because it may complete the job, which changes the probing
    // mode.
    Pump(now);
    UpdateProbing();
    const bk_stats& s = *bk_link_stats(&link_);
    // The library keeps running totals, so these are assigned, not added.
    stats_.retransmitted = s.retransmitted;
    stats_.resend_asked = s.resend_asked;
    stats_.resend_served = s.resend_served;
    stats_.gobacks = s.gobacks;
    stats_.repeat_serves = s.repeat_serves;
    stats_.acks_sent = s.acks_sent;
    stats_.duplicates_dropped = s.duplicates;
    // The outbox belongs to the caller, so no pointer to it is kept beyond the call.
    out_ = nullptr;
}

// Reports what one call caused by comparing totals: retransmitted going from 7 to 10 logs "resent
// 3". A served RESEND takes precedence over going back.
void BoardEngine::LogRecovery(Millis now, const bk_stats& before) {
    if (!log_) return;
    const bk_stats& after = *bk_link_stats(&link_);
    const auto resent = after.retransmitted - before.retransmitted;
    if (after.resend_served != before.resend_served)
        Log(now, "served the PC's RESEND: resent " + std::to_string(resent) +
                     (after.repeat_serves != before.repeat_serves ? " (its resent copy was lost too)" : ""));
    else if (after.gobacks != before.gobacks)
        Log(now, "no ACK in time: went back, resent " + std::to_string(resent));
}

void BoardEngine::OnDatagram(Millis now, std::span<const std::uint8_t> datagram, Outbox& out) {
    const bk_stats before = *bk_link_stats(&link_);
    Begin(now, out);
    ++stats_.rx_datagrams;
    input_ = wire::DecodeHeader(datagram);
    if (!input_) {
        Log(now, "ignored a datagram of " + std::to_string(datagram.size()) + " bytes (no header)");
        End(now);
        return;
    }
    const bool connected = Connected();
    gap_was_open_ = bk_gap_open(&link_);
    hole_resend_seen_ = false;
    const bool duplicate = connected && input_->type == wire::DATA && SeqDiff(input_->seq, bk_expected_seq(&link_)) < 0;
    if (connected && input_->type == wire::ACK) ++stats_.acks_received;
    if (log_ && duplicate) Log(now, "dropped duplicate DATA " + std::to_string(input_->seq));
    if (log_ && input_->type != wire::DATA) Log(now, "got " + Describe(*input_));
    if (Broken(BrokenRule::kResendOnlyOnTimer) && connected && input_->type == wire::RESEND) {
        // What the RESEND tells (the PC holds everything before n) as an ACK of n - 1: the
        // packets stay in flight for the timer's go-back, which then starts at n.
        Datagram as_ack(datagram.begin(), datagram.end());
        const auto seq = static_cast<std::uint16_t>(input_->seq - 1);
        as_ack[0] = wire::ACK;
        as_ack[2] = static_cast<std::uint8_t>(seq >> 8);
        as_ack[3] = static_cast<std::uint8_t>(seq & 0xFF);
        bk_input(&link_, Ms32(now), as_ack.data(), as_ack.size());
    } else if (Broken(BrokenRule::kDataFromOne) && (input_->type == wire::ACK || input_->type == wire::RESEND)) {
        // Its own numbers run one ahead of the library's.
        Datagram shifted(datagram.begin(), datagram.end());
        const auto seq = static_cast<std::uint16_t>(input_->seq - 1);
        shifted[2] = static_cast<std::uint8_t>(seq >> 8);
        shifted[3] = static_cast<std::uint8_t>(seq & 0xFF);
        bk_input(&link_, Ms32(now), shifted.data(), shifted.size());
    } else {
        bk_input(&link_, Ms32(now), datagram.data(), datagram.size());
    }
    if (duplicate && Broken(BrokenRule::kAckDuplicate)) Emit(wire::ACK, wire::FLAG_NONE, input_->seq, {});
    LogRecovery(now, before);
    End(now);
}

void BoardEngine::OnTimer(Millis now, Outbox& out) {
    const bk_stats before = *bk_link_stats(&link_);
    Begin(now, out);
    in_tick_ = true;
    bk_tick(&link_, Ms32(now));
    in_tick_ = false;
    LogRecovery(now, before);
    End(now);
}

// Returns the earliest time at which OnTimer has work, or nothing when no wait is pending. The
// result may already have passed, which means the call is due at once.
std::optional<Millis> BoardEngine::NextTimer() const {
    std::optional<Millis> next;
    auto consider = [&next](Millis t) {
        if (!next || t < *next) next = t;
    };
    // The connection is opened by the first call.
    if (config_.connect && !started_) consider(now_);
    // The library's wait is relative, so it is added to now_, the time of the last call.
    const std::uint32_t wait = bk_next_due(&link_, Ms32(now_));
    if (wait != BK_NO_TIMER) consider(now_ + Millis(wait));
    if (CanQueue()) consider(next_new_send_at_);
    // Mirrors Finished: a job that ended with its own disconnect has no linger time to wait for.
    if (complete_at_ && !(WantsDisconnect() && closing_ != Closing::kNone)) {
        consider(*complete_at_ + config_.linger_ms);
    }
    return next;
}

}  // namespace boardsim
