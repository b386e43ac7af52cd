// One direction of the simulated network between the PC and the board, in
// virtual time: every datagram may be lost, copied, delayed past later ones
// (reordered) or held up by jitter (which keeps their order), with seeded
// decisions, and the path may go dark for a while (an outage: everything sent
// then is lost). CONNECT and
// DISCONNECT meet the same faults only when the run says so, because a copied
// or late one restarts or ends the connection by design: the run then knows
// that a failure may be the network's doing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "sim_random.h"
#include "sim_trace.h"

namespace sim {

using Bytes = std::vector<std::uint8_t>;

struct PathFaults {
    double drop_percent = 0;
    double dup_percent = 0;
    double reorder_percent = 0;
    Millis latency{1};         // every datagram takes this long
    Millis jitter{0};          // and up to this much more
    Millis reorder_delay{30};  // a reordered one up to this much more again
    bool control_faults = false;
    // Everything sent in [first, second) is lost.
    std::vector<std::pair<Millis, Millis>> outages;
};

class Path {
public:
    Path(Side from, PathFaults faults, std::uint64_t seed, Trace& trace)
        : from_(from), faults_(std::move(faults)), rng_(seed), trace_(trace) {}

    // The datagram leaves its sender now.
    void Submit(Millis now, Bytes datagram);
    // A datagram is due at the other end by `now`.
    bool HasDue(Millis now) const { return !queue_.empty() && queue_.begin()->first.first <= now.count(); }
    // The next datagram due by `now`, in arrival order (HasDue first).
    Bytes TakeDue(Millis now);
    // When the next datagram arrives; nullopt while none is on its way.
    std::optional<Millis> NextDue() const;
    bool empty() const { return queue_.empty(); }

    // A CONNECT or DISCONNECT was lost, copied or delayed on this path.
    bool control_faulted() const { return control_faulted_; }
    // One was copied or delayed: a copy that arrives late restarts the numbering
    // on one side after datagrams of the old numbering left, and nothing in a
    // datagram tells the two numberings apart.
    bool control_copied() const { return control_copied_; }
    // The path delivers from here on (the end of its last outage).
    Millis delivers_from() const;
    const PathFaults& faults() const { return faults_; }

private:
    void Enqueue(Millis due, Bytes datagram);

    Side from_;
    PathFaults faults_;
    Rng rng_;
    Trace& trace_;
    std::map<std::pair<std::int64_t, std::uint64_t>, Bytes> queue_;  // by arrival time, then by order sent
    std::uint64_t order_ = 0;
    bool control_faulted_ = false;
    bool control_copied_ = false;
    Millis last_in_order_{0};
};

}  // namespace sim
