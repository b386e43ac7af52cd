#include "plain_engine.h"

#include <algorithm>
#include <utility>

namespace boardsim {

PlainEngine::PlainEngine(PlainConfig config, DeliverFn deliver, LogFn log)
    : config_(config), deliver_(std::move(deliver)), log_(std::move(log)) {}

bool PlainEngine::HasJob() const { return config_.has_send || config_.expect_bytes || config_.expect_datagrams; }

bool PlainEngine::JobComplete() const {
    if (!HasJob() || !SendDone()) return false;
    if (config_.expect_bytes && stats_.rx_bytes < *config_.expect_bytes) return false;
    if (config_.expect_datagrams && stats_.rx_datagrams < *config_.expect_datagrams) return false;
    return true;
}

void PlainEngine::OnDatagram(Millis now, std::span<const std::uint8_t> datagram, Outbox& out) {
    ++stats_.rx_datagrams;
    stats_.rx_bytes += datagram.size();
    if (deliver_) deliver_(datagram);
    if (config_.echo) {
        out.emplace_back(datagram.begin(), datagram.end());
        ++stats_.tx_datagrams;
        stats_.tx_bytes += datagram.size();
    }
    if (log_) log_(now, "received " + std::to_string(datagram.size()) + " bytes" + (config_.echo ? ", echoed" : ""));
}

void PlainEngine::OnTimer(Millis now, Outbox& out) {
    std::size_t sent = 0;
    while (!SendDone() && now >= next_send_at_ && sent < kBurstDatagrams) {
        const std::size_t length = std::min(config_.length_bytes, config_.send_data.size() - offset_);
        const auto piece = config_.send_data.subspan(offset_, length);
        out.emplace_back(piece.begin(), piece.end());
        offset_ += length;
        ++sent;
        ++stats_.tx_datagrams;
        stats_.tx_bytes += length;
        if (config_.pause_ms.count() > 0) {
            next_send_at_ = now + config_.pause_ms;
            break;
        }
    }
    if (sent > 0 && log_)
        log_(now, "sent " + std::to_string(sent) + " datagrams, " + std::to_string(offset_) + " bytes so far");
}

std::optional<Millis> PlainEngine::NextTimer() const {
    if (SendDone()) return std::nullopt;
    return next_send_at_;
}

}  // namespace boardsim
