// The board in plain mode: datagrams are raw bytes without a header. It takes
// in whatever comes, optionally echoes it, and sends its own data paced by a
// pause; the job is complete when the send is out and the expected amount in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "engine.h"

namespace boardsim {

struct PlainConfig {
    std::span<const std::uint8_t> send_data;  // must outlive the engine
    bool has_send = false;
    std::size_t length_bytes = 850;
    Millis pause_ms{0};
    bool echo = false;
    std::optional<std::uint64_t> expect_bytes;
    std::optional<std::uint64_t> expect_datagrams;
};

class PlainEngine : public Engine {
public:
    // The PC reads at most this many bytes of a datagram.
    static constexpr std::size_t kMaxDatagramBytes = 1499;
    // Datagrams per call, so the socket loop gets to read in between.
    static constexpr std::size_t kBurstDatagrams = 64;

    // `deliver` gets every received datagram's bytes; `log` may be empty.
    PlainEngine(PlainConfig config, DeliverFn deliver, LogFn log = {});

    // Engine interface; engine.h says when to call each.
    void OnDatagram(Millis now, std::span<const std::uint8_t> datagram, Outbox& out) override;
    void OnTimer(Millis now, Outbox& out) override;
    std::optional<Millis> NextTimer() const override;
    bool HasJob() const override;
    bool JobComplete() const override;
    bool Finished(Millis) const override { return JobComplete(); }
    bool Failed() const override { return false; }
    std::string DisconnectState() const override { return "none"; }

private:
    // Returns true when every byte of the send job is out (or there is none).
    bool SendDone() const { return !config_.has_send || offset_ >= config_.send_data.size(); }

    PlainConfig config_;
    DeliverFn deliver_;
    LogFn log_;
    std::size_t offset_ = 0;
    Millis next_send_at_{0};
};

}  // namespace boardsim
