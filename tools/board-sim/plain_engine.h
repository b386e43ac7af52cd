// The board in plain mode: datagrams are raw bytes without a header. The board
// kit's plain mode (board-kit/) takes in whatever comes and sends the board's
// own data paced by a pause; around it, board-sim optionally echoes what came,
// and the job is complete when the send is out and the expected amount in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "board_kit.h"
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
    static constexpr std::size_t kMaxDatagramBytes = BK_MAX_PLAIN_DATAGRAM;
    // Datagrams per call, so the socket loop gets to read in between.
    static constexpr std::size_t kBurstDatagrams = 64;

    // Where the board's datagrams go instead of the outbox of each call.
    using SinkFn = std::function<void(std::span<const std::uint8_t>)>;

    // `deliver` gets every received datagram's bytes; `log` may be empty.
    PlainEngine(PlainConfig config, DeliverFn deliver, LogFn log = {});
    PlainEngine(const PlainEngine&) = delete;
    PlainEngine& operator=(const PlainEngine&) = delete;
    PlainEngine(PlainEngine&& other) noexcept;

    // Engine interface; engine.h says when to call each.
    void OnDatagram(Millis now, std::span<const std::uint8_t> datagram, Outbox& out) override;
    void OnTimer(Millis now, Outbox& out) override;
    std::optional<Millis> NextTimer() const override;
    bool HasJob() const override;
    bool JobComplete() const override;
    bool Finished(Millis) const override { return JobComplete(); }
    bool Failed() const override { return false; }
    std::string DisconnectState() const override { return "none"; }

    // Sends every datagram to `sink` from now on; the outboxes stay empty.
    void SetSink(SinkFn sink) { sink_ = std::move(sink); }

private:
    static void OutputThunk(void* self, const std::uint8_t* head, std::size_t head_len, const std::uint8_t* body,
                            std::size_t body_len);
    static int DeliverThunk(void* self, const std::uint8_t* data, std::size_t len);
    void Emit(std::span<const std::uint8_t> datagram);

    // Returns true when every byte of the send job is out (or there is none).
    bool SendDone() const { return !config_.has_send || offset_ >= config_.send_data.size(); }

    PlainConfig config_;
    DeliverFn deliver_;
    LogFn log_;
    SinkFn sink_;
    bk_plain plain_{};
    Outbox* out_ = nullptr;  // of the current call
    Millis now_{0};          // of the latest call
    std::size_t offset_ = 0;
};

}  // namespace boardsim
