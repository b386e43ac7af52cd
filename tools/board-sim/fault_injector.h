// A simulated bad network path for one direction: drops, duplicates, reorders
// and delays datagrams with seeded, repeatable decisions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine.h"
#include "seeded_random.h"

namespace boardsim {

struct FaultSettings {
    double drop_percent = 0.0;
    double dup_percent = 0.0;
    double reorder_percent = 0.0;
    double delay_percent = 100.0;  // share of datagrams that get delay_ms
    Millis delay_ms{0};
    bool data_only = false;  // leave everything but reliable-mode DATA untouched
    // The first this many CONNECT and, counted apart, DISCONNECT datagrams are
    // dropped whatever the rest says: a lost request without chance.
    std::uint64_t drop_first_control = 0;

    // Returns true when any fault can happen with these settings.
    bool Active() const {
        return drop_percent > 0 || dup_percent > 0 || reorder_percent > 0 ||
               (delay_ms.count() > 0 && delay_percent > 0) || drop_first_control > 0;
    }
};

struct FaultCounters {
    std::uint64_t dropped = 0;
    std::uint64_t duplicated = 0;
    std::uint64_t reordered = 0;
    std::uint64_t delayed = 0;
};

class FaultInjector {
public:
    // A reordered datagram waits for the next one to pass, but no longer than this.
    static constexpr Millis kReorderHoldMs{20};

    // `name` prefixes log lines ("out"/"in"); `log` may be empty. The reliable
    // header starts `header_offset` bytes into what passes (42 in an Ethernet
    // frame of an IPv4 datagram), for --fault-data-only and the log.
    FaultInjector(FaultSettings settings, std::uint64_t seed, std::string name = {}, LogFn log = {},
                  std::size_t header_offset = 0);

    // Hands a datagram to the path at `now`; it leaves through Release().
    void Submit(Millis now, Datagram datagram);

    // Appends, in leaving order, every datagram whose time has come.
    void Release(Millis now, Outbox& out);

    // Returns when the next held datagram is due; nullopt when none is held.
    std::optional<Millis> NextRelease() const;

    // Returns true when nothing is held back.
    bool Empty() const { return queue_.empty() && held_.empty(); }

    // Returns true when no fault can happen: what is submitted would pass at once, unchanged.
    bool PassesEverything() const { return !settings_.Active(); }

    // Returns what the path has done so far.
    const FaultCounters& Counters() const { return counters_; }

private:
    // Schedules a datagram to leave at `due`, behind those already due then.
    void Enqueue(Millis due, Datagram datagram);
    // Passes a fault event to the log callback, if any.
    void Log(Millis now, const std::string& what, const Datagram& datagram) const;

    // Returns the reliable header's bytes within `datagram`.
    std::span<const std::uint8_t> Wire(const Datagram& datagram) const;

    FaultSettings settings_;
    Chance chance_;
    std::size_t header_offset_;
    std::string name_;
    LogFn log_;
    // Ordered by due time, then by submission so equal times keep their order.
    std::map<std::pair<Millis, std::uint64_t>, Datagram> queue_;
    std::uint64_t next_order_ = 0;
    std::vector<Datagram> held_;  // reordered: leaves right behind the next datagram
    Millis held_due_{0};          // when the held group would have left unheld
    FaultCounters counters_;
    std::uint64_t connects_seen_ = 0;  // for drop_first_control
    std::uint64_t disconnects_seen_ = 0;
};

}  // namespace boardsim
