#include "hdl_engine.h"

#include <algorithm>

namespace hdlboard {
namespace {

// Application bytes queued ahead of the core's stream, at least: more than
// its buffer holds at the usual windows, so it never waits for the loop,
// little enough to stay cheap.
constexpr std::size_t kFeedAheadBytes = 1 << 18;
// Plain datagrams per call, so the socket loop gets to read in between.
constexpr std::size_t kPlainBurstDatagrams = 64;
// Longest idle stretch clocked tick by tick; beyond it the core's timers have
// long saturated, so the rest of the time passes without cycles.
constexpr std::int64_t kMaxAdvanceMs = 10'000;

}  // namespace

CoreBuild BuildFor(const boardsim::Options& o) {
    return o.jumbo_length_bytes > 0 ? CoreBuild::kJumbo : CoreBuild::kStandard;
}

std::size_t LongestDatagram(const boardsim::Options& o) { return BuildFor(o) == CoreBuild::kJumbo ? 9000 : 1500; }

CoreConfig ConfigFor(const boardsim::Options& o) {
    CoreConfig c;
    c.reliable = o.mode == boardsim::Mode::kReliable;
    const bool jumbo = BuildFor(o) == CoreBuild::kJumbo;
    c.length = static_cast<std::uint16_t>(
        std::clamp<std::size_t>(jumbo ? o.jumbo_length_bytes : o.length_bytes, 1,
                                jumbo ? CoreModel::kJumboMaxPayload : CoreModel::kMaxPayload));
    c.window = static_cast<std::uint16_t>(std::clamp<std::size_t>(o.window_packets, 1, CoreModel::kSlots));
    c.block = static_cast<std::uint16_t>(std::min<std::uint64_t>(o.block_packets, 0xFFFF));
    c.timer_ticks = static_cast<std::uint32_t>(std::max<long long>(o.probe_ms.count(), 1)) * kTicksPerMs;
    // A repeated CONNECT waits longer than any round trip (docs/protocol.md).
    c.connect_retry_ticks = std::max<std::uint32_t>(c.timer_ticks, 1000 * kTicksPerMs);
    return c;
}

HdlEngine::HdlEngine(const boardsim::Options& options, std::span<const std::uint8_t> send, bool has_send,
                     boardsim::DeliverFn deliver, boardsim::LogFn log)
    : options_(options),
      send_(send),
      has_send_(has_send),
      deliver_(std::move(deliver)),
      log_(std::move(log)),
      model_(ConfigFor(options), BuildFor(options)),
      length_(ConfigFor(options).length),
      // Twice the window's worth of DATA (a jumbo build's is 2.3 MB).
      feed_ahead_(std::max(kFeedAheadBytes, 2 * std::size_t{ConfigFor(options).window} * length_)) {}

void HdlEngine::Log(Millis now, const std::string& text) const {
    if (log_) log_(now, text);
}

void HdlEngine::AdvanceTo(Millis now) {
    if (now <= model_now_) return;
    const std::int64_t ms = std::min<std::int64_t>((now - model_now_).count(), kMaxAdvanceMs);
    for (std::int64_t i = 0; i < ms * kTicksPerMs; ++i) model_.Cycle(true);
    model_now_ = now;
}

void HdlEngine::Collect(Millis now, boardsim::Outbox& out) {
    for (auto& d : model_.TakeDatagrams()) {
        ++stats_.tx_datagrams;
        if (!Reliable()) stats_.tx_bytes += d.size();
        if (log_ && Reliable() && d.size() >= 4 && d[0] != 0xCC)
            Log(now, std::string(d[0] == 0xAA   ? "CONNECT"
                                 : d[0] == 0xBB ? "ACK"
                                 : d[0] == 0xDD ? "DISCONNECT"
                                                : "RESEND") +
                         " " + std::to_string((d[2] << 8) | d[3]));
        out.push_back(std::move(d));
    }
    const Bytes got = model_.TakeAppBytes();
    if (!got.empty()) {
        stats_.rx_bytes += got.size();
        if (deliver_) deliver_(got);
    }
    const CoreCounters c = model_.Counters();
    stats_.retransmitted = c.data_resent;
    stats_.resend_asked = c.resend_asked;
    stats_.resend_served = c.resend_served;
    stats_.gobacks = c.gobacks;
    stats_.acks_sent = c.acks_sent;
    stats_.duplicates_dropped = c.duplicates;

    const LinkState state = model_.State();
    if (state != last_state_) {
        if (state == LinkState::kConnected) {
            ever_connected_ = true;
            Log(now, "connected");
        } else if (state == LinkState::kIdle && (last_state_ == LinkState::kDisconnecting || disconnect_asked_)) {
            // Seen between two looks, DISCONNECTING may have come and gone: after our
            // request, idle is the end of our disconnect (answered unless the core gave up).
            closing_ = model_.CloseUnanswered() ? Closing::kUnconfirmed : Closing::kConfirmed;
            Log(now, closing_ == Closing::kConfirmed ? "disconnect confirmed by the PC"
                                                     : "gave up waiting for the PC's DISCONNECT");
        } else if (state == LinkState::kIdle && last_state_ == LinkState::kConnected) {
            Log(now, "PC disconnected");
        }
        last_state_ = state;
    }
}

void HdlEngine::Settle(Millis now, boardsim::Outbox& out) {
    for (int round = 0; round < 4; ++round) {
        Pump(now);
        model_.RunUntilQuiet();
        Collect(now, out);
    }
    Pump(now);
}

bool HdlEngine::HasJob() const {
    return has_send_ || options_.expect_bytes || options_.disconnect_after_bytes || options_.expect_datagrams;
}

bool HdlEngine::ReceiveIncomplete() const {
    if (options_.expect_bytes && stats_.rx_bytes < *options_.expect_bytes) return true;
    if (options_.disconnect_after_bytes && stats_.rx_bytes < *options_.disconnect_after_bytes) return true;
    if (options_.expect_datagrams && stats_.rx_datagrams < *options_.expect_datagrams) return true;
    return false;
}

bool HdlEngine::SendDone() const {
    if (!has_send_) return true;
    if (!Reliable()) return fed_ == send_.size() && model_.TxEmpty();
    return ever_connected_ && fed_ == send_.size() && model_.TxEmpty();
}

bool HdlEngine::WantsDisconnect() const {
    return Reliable() && (options_.disconnect_after_bytes.has_value() || (has_send_ && !options_.keep_connection));
}

void HdlEngine::Pump(Millis now) {
    const bool connected = model_.State() == LinkState::kConnected;
    if (has_send_ && fed_ < send_.size() && (connected || !Reliable())) {
        std::size_t room = feed_ahead_ - std::min(feed_ahead_, model_.AppBytesWaiting());
        if (!Reliable()) room = model_.AppBytesWaiting() == 0 ? kPlainBurstDatagrams * options_.length_bytes : 0;
        // --pause: one packet, then the pause (the application's pace, not the core's).
        const bool paced = options_.pause_ms.count() > 0;
        if (paced) room = now >= next_feed_at_ && model_.AppBytesWaiting() == 0 ? length_ : 0;
        const std::size_t n = std::min(room, send_.size() - fed_);
        if (paced && n > 0) next_feed_at_ = now + options_.pause_ms;
        if (n > 0) {
            // Plain: each datagram its own stream packet of --length bytes.
            if (!Reliable()) {
                for (std::size_t at = 0; at < n; at += options_.length_bytes)
                    model_.PushAppBytes(send_.subspan(fed_ + at, std::min(options_.length_bytes, n - at)), true);
            } else {
                model_.PushAppBytes(send_.subspan(fed_, n), fed_ + n == send_.size());
                stats_.tx_bytes += n;
            }
            fed_ += n;
        }
    }
    const bool receive_incomplete = ReceiveIncomplete();
    model_.SetProbing(receive_incomplete ? Probing::kExpecting
                      : complete_at_     ? Probing::kUntilClosed
                                         : Probing::kAfterData);
    const bool parts_done = SendDone() && !receive_incomplete;
    if (connected && WantsDisconnect() && !disconnect_asked_ && parts_done) {
        model_.RequestDisconnect();
        disconnect_asked_ = true;
        Log(now, "DISCONNECT sent");
    }
    if (!complete_at_ && HasJob() && parts_done && (!WantsDisconnect() || closing_ != Closing::kNone)) {
        complete_at_ = now;
        Log(now, "job complete");
    }
}

void HdlEngine::OnDatagram(Millis now, std::span<const std::uint8_t> datagram, boardsim::Outbox& out) {
    AdvanceTo(now);
    ++stats_.rx_datagrams;
    // Past what the link carries (main.cpp reads one byte more) the datagram is cut: a bad frame.
    model_.PushDatagram(datagram, Reliable() && datagram.size() > LongestDatagram(options_));
    Settle(now, out);
}

void HdlEngine::OnTimer(Millis now, boardsim::Outbox& out) {
    AdvanceTo(now);
    if (options_.connect && !started_ && Reliable()) {
        started_ = true;
        model_.RequestConnect();
        Log(now, "CONNECT sent");
    }
    Settle(now, out);
}

std::optional<Millis> HdlEngine::NextTimer() const {
    // The core keeps its own timers; the loop clocks it every millisecond it is
    // connected or busy, and less often when nothing can happen.
    std::optional<Millis> next;
    if (options_.connect && !started_) return model_now_;
    if (complete_at_ && !(WantsDisconnect() && closing_ != Closing::kNone)) next = *complete_at_ + options_.linger_ms;
    const Millis step =
        model_.State() == LinkState::kIdle && (Reliable() || fed_ == send_.size()) ? Millis(50) : Millis(1);
    Millis t = model_now_ + step;
    if (has_send_ && fed_ < send_.size() && options_.pause_ms.count() > 0) t = std::max(t, next_feed_at_);
    if (!next || t < *next) next = t;
    return next;
}

bool HdlEngine::Finished(Millis now) const {
    if (!complete_at_) return false;
    if (WantsDisconnect() && closing_ != Closing::kNone) return true;
    return now >= *complete_at_ + options_.linger_ms;
}

std::string HdlEngine::DisconnectState() const {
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

}  // namespace hdlboard
