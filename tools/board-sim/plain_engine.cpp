/*
 * Adapts the board kit's C plain mode to the Engine interface. OnDatagram and OnTimer each lend
 * the caller's outbox to out_ for the length of the call, and the kit reaches the engine through
 * two static thunks that get it as their context pointer. Kit output and echoes meet in Emit,
 * which counts them and picks the destination, while offset_ tracks how much of the send job is
 * out.
 */
#include "plain_engine.h"

#include <algorithm>
#include <utility>

namespace boardsim {
namespace {

// Keeps the low 32 bits, so the kit's clock wraps to 0 after 4,294,967,295 ms, about 49.7 days.
std::uint32_t Ms32(Millis t) { return static_cast<std::uint32_t>(t.count()); }

}  // namespace

PlainEngine::PlainEngine(PlainConfig config, DeliverFn deliver, LogFn log)
    : config_(config), deliver_(std::move(deliver)), log_(std::move(log)) {
    // Clamped before narrowing: 70000 ms becomes 65535 instead of wrapping to 4464, and a negative
    // pause becomes 0.
    const auto pause = static_cast<std::uint16_t>(std::clamp<long long>(config_.pause_ms.count(), 0, 0xFFFF));
    bk_plain_init(&plain_, &PlainEngine::OutputThunk, this, &PlainEngine::DeliverThunk, this, pause);
}

// The library's state points back at its engine, so a moved engine points it at itself.
PlainEngine::PlainEngine(PlainEngine&& other) noexcept
    : Engine(other),
      config_(other.config_),
      deliver_(std::move(other.deliver_)),
      log_(std::move(other.log_)),
      sink_(std::move(other.sink_)),
      plain_(other.plain_),
      offset_(other.offset_) {
    plain_.output_context = this;
    plain_.app_context = this;
}

void PlainEngine::OutputThunk(void* self, const std::uint8_t*, std::size_t, const std::uint8_t* body,
                              std::size_t body_len) {
    static_cast<PlainEngine*>(self)->Emit(std::span<const std::uint8_t>(body, body_len));
}

int PlainEngine::DeliverThunk(void* self, const std::uint8_t* data, std::size_t len) {
    auto* e = static_cast<PlainEngine*>(self);
    e->stats_.rx_bytes += len;
    if (e->deliver_) e->deliver_(std::span<const std::uint8_t>(data, len));
    return 1;
}

void PlainEngine::Emit(std::span<const std::uint8_t> datagram) {
    ++stats_.tx_datagrams;
    stats_.tx_bytes += datagram.size();
    // A sink takes precedence over the outbox; with neither, the datagram is counted but goes
    // nowhere.
    if (sink_)
        sink_(datagram);
    else if (out_ != nullptr)
        out_->emplace_back(datagram.begin(), datagram.end());
}

bool PlainEngine::HasJob() const { return config_.has_send || config_.expect_bytes || config_.expect_datagrams; }

bool PlainEngine::JobComplete() const {
    // Without a job this stays false, so an engine that only listens never reports itself
    // finished.
    if (!HasJob() || !SendDone()) return false;
    if (config_.expect_bytes && stats_.rx_bytes < *config_.expect_bytes) return false;
    if (config_.expect_datagrams && stats_.rx_datagrams < *config_.expect_datagrams) return false;
    return true;
}

void PlainEngine::OnDatagram(Millis now, std::span<const std::uint8_t> datagram, Outbox& out) {
    out_ = &out;
    now_ = now;
    ++stats_.rx_datagrams;
    bk_plain_input(&plain_, datagram.data(), datagram.size());
    // The echo is board-sim's own and is not paced.
    if (config_.echo) Emit(datagram);
    if (log_) log_(now, "received " + std::to_string(datagram.size()) + " bytes" + (config_.echo ? ", echoed" : ""));
    out_ = nullptr;
}

void PlainEngine::OnTimer(Millis now, Outbox& out) {
    out_ = &out;
    now_ = now;
    std::size_t sent = 0;
    while (!SendDone() && sent < kBurstDatagrams) {
        // The last piece may be shorter: 2000 bytes at 850 go out as 850, 850 and 300.
        const std::size_t length = std::min(config_.length_bytes, config_.send_data.size() - offset_);
        // On a refusal offset_ stays put, so the next call offers the same piece again.
        if (bk_plain_send(&plain_, Ms32(now), config_.send_data.data() + offset_, length) != length) break;
        offset_ += length;
        ++sent;
    }
    if (sent > 0 && log_)
        log_(now, "sent " + std::to_string(sent) + " datagrams, " + std::to_string(offset_) + " bytes so far");
    out_ = nullptr;
}

std::optional<Millis> PlainEngine::NextTimer() const {
    if (SendDone()) return std::nullopt;
    // The kit's answer is a delay, so it is added to the time of the latest call.
    return now_ + Millis(bk_plain_next_due(&plain_, Ms32(now_)));
}

}  // namespace boardsim
