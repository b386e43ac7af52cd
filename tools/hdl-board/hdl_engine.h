// board-sim's job (send these bytes, expect so many, open or close the
// connection, linger) around the Verilog core instead of the board kit: the
// socket loop in main.cpp feeds it datagrams and the time, and it clocks the
// model so that one timer tick is one millisecond of that time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "engine.h"
#include "hdl_model.h"
#include "options.h"

namespace hdlboard {

using boardsim::Millis;

// Ticks per millisecond of the socket loop's time: the board kit's clock. Idle
// time is clocked tick by tick, so a finer one would cost a cycle per tick.
inline constexpr std::uint32_t kTicksPerMs = 1;

// --jumbo-length picks the core's jumbo build, whose DATA toward the PC are
// that long; without it the standard build and --length.
CoreBuild BuildFor(const boardsim::Options& options);
// Returns the core's configuration for board-sim's options.
CoreConfig ConfigFor(const boardsim::Options& options);
// The longest datagram the board's link carries whole in reliable mode: a
// 1500-byte frame's, or a jumbo frame's for the jumbo build. A longer one
// arrives cut (main.cpp reads no more) and reaches the core as a bad frame.
std::size_t LongestDatagram(const boardsim::Options& options);

class HdlEngine : public boardsim::Engine {
public:
    // `send` must outlive the engine; `deliver` gets the bytes in order; `log` may be empty.
    HdlEngine(const boardsim::Options& options, std::span<const std::uint8_t> send, bool has_send,
              boardsim::DeliverFn deliver, boardsim::LogFn log);

    void OnDatagram(Millis now, std::span<const std::uint8_t> datagram, boardsim::Outbox& out) override;
    void OnTimer(Millis now, boardsim::Outbox& out) override;
    std::optional<Millis> NextTimer() const override;
    bool HasJob() const override;
    bool JobComplete() const override { return complete_at_.has_value(); }
    bool Finished(Millis now) const override;
    bool Failed() const override { return options_.connect && !ever_connected_; }
    std::string DisconnectState() const override;

    const CoreModel& model() const { return model_; }

private:
    enum class Closing { kNone, kConfirmed, kUnconfirmed };

    bool Reliable() const { return options_.mode == boardsim::Mode::kReliable; }
    // Clocks the model up to `now`, one tick per millisecond.
    void AdvanceTo(Millis now);
    // Runs the model until it is quiet and passes on what it sent and delivered.
    void Settle(Millis now, boardsim::Outbox& out);
    void Collect(Millis now, boardsim::Outbox& out);
    // The job's part: new bytes for the core, the disconnect, completion.
    void Pump(Millis now);
    bool ReceiveIncomplete() const;
    bool SendDone() const;
    bool WantsDisconnect() const;
    void Log(Millis now, const std::string& text) const;

    const boardsim::Options& options_;
    std::span<const std::uint8_t> send_;
    bool has_send_;
    boardsim::DeliverFn deliver_;
    boardsim::LogFn log_;
    CoreModel model_;
    std::size_t length_;      // payload bytes per DATA, as the core was configured
    std::size_t feed_ahead_;  // application bytes queued ahead of the core's stream
    Millis model_now_{0};
    std::size_t fed_ = 0;  // bytes of the send job handed to the core
    Millis next_feed_at_{0};
    bool started_ = false;
    bool ever_connected_ = false;
    LinkState last_state_ = LinkState::kIdle;
    Closing closing_ = Closing::kNone;
    bool disconnect_asked_ = false;
    std::optional<Millis> complete_at_;
};

}  // namespace hdlboard
