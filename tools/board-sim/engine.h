// What the two board modes have in common: a deterministic state machine that
// is fed datagrams and the current time and answers with datagrams to send.
// The socket loop in main.cpp is the only place that touches the network or
// the clock, which keeps the protocol logic testable without either.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/steady_time.h"

namespace boardsim {

// The engines count time as Millis since the run started; the socket loop
// turns the steady clock into that, and the board kit takes it as its ticks.
using ::Millis;
using Datagram = std::vector<std::uint8_t>;
using Outbox = std::vector<Datagram>;

// Receives payload bytes in the order the board accepted them.
using DeliverFn = std::function<void(std::span<const std::uint8_t>)>;
// Receives one human-readable event (only wired up with --verbose).
using LogFn = std::function<void(Millis, const std::string&)>;

struct EngineStats {
    std::uint64_t rx_datagrams = 0;   // datagrams handed to the engine
    std::uint64_t rx_bytes = 0;       // payload bytes accepted in order
    std::uint64_t tx_datagrams = 0;   // datagrams the engine emitted
    std::uint64_t tx_bytes = 0;       // payload bytes sent for the first time
    std::uint64_t retransmitted = 0;  // DATA datagrams sent again
    std::uint64_t resend_asked = 0;   // RESENDs the board sent
    std::uint64_t resend_served = 0;  // RESENDs from the PC that made the board go back
    std::uint64_t gobacks = 0;        // go-backs because an ACK did not come in time
    // RESENDs served again at once, before the probe interval, because more of
    // them came than the DATA sent before the last go-back could draw.
    std::uint64_t repeat_serves = 0;
    std::uint64_t acks_sent = 0;
    std::uint64_t acks_received = 0;
    std::uint64_t duplicates_dropped = 0;  // DATA behind the expected number
};

class Engine {
public:
    virtual ~Engine() = default;

    // Call with every datagram that came from the PC; answers go to `out`.
    virtual void OnDatagram(Millis now, std::span<const std::uint8_t> datagram, Outbox& out) = 0;

    // Call at (or after) NextTimer() and after start-up; due sends go to `out`.
    virtual void OnTimer(Millis now, Outbox& out) = 0;

    // Returns when OnTimer next has work; nullopt when only a datagram can wake it.
    virtual std::optional<Millis> NextTimer() const = 0;

    // Returns true when the options gave a job that can complete (else: just serve).
    virtual bool HasJob() const = 0;

    // Returns true once the job is complete (false while only serving).
    virtual bool JobComplete() const = 0;

    // Returns true when the run may end now: job complete and any linger over.
    virtual bool Finished(Millis now) const = 0;

    // Returns true when a serve-only run saw something go wrong (e.g. --connect never answered).
    virtual bool Failed() const = 0;

    // Returns the summary's disconnect field: none, confirmed or unconfirmed.
    virtual std::string DisconnectState() const = 0;

    // Returns the counters for the summary line.
    const EngineStats& Stats() const { return stats_; }

protected:
    EngineStats stats_;
};

}  // namespace boardsim
