#include "sim_path.h"

#include <algorithm>

#include "reliable/wire.h"

namespace sim {

namespace {

bool IsControl(const Bytes& d) {
    return d.size() >= wire::kHeaderSize && (d[0] == wire::CONNECT || d[0] == wire::DISCONNECT);
}

}  // namespace

void Path::Enqueue(Millis due, Bytes datagram) {
    queue_.emplace(std::make_pair(due.count(), order_++), std::move(datagram));
}

void Path::Submit(Millis now, Bytes datagram) {
    trace_.Datagram(now, TraceWhat::kSent, from_, datagram);
    // The same number of draws for every datagram, so one datagram's fate does
    // not shift the fates of those after it.
    const bool drop = rng_.Percent(faults_.drop_percent);
    const bool dup = rng_.Percent(faults_.dup_percent);
    const bool reorder = rng_.Percent(faults_.reorder_percent);
    const Millis jitter{rng_.Between(0, faults_.jitter.count())};
    const Millis late{rng_.Between(1, faults_.reorder_delay.count())};
    const Millis copy_late{rng_.Between(0, faults_.jitter.count() + faults_.reorder_delay.count())};
    // Jitter alone keeps the order, as one link does: a datagram never
    // arrives before one sent ahead of it unless it was reordered.
    const Millis in_order = std::max(now + faults_.latency + jitter, last_in_order_);
    const bool faulted = !IsControl(datagram) || faults_.control_faults;
    bool dark = false;
    for (const auto& [from, to] : faults_.outages) dark = dark || (now >= from && now < to);
    if (faulted && (drop || dark)) {
        trace_.Datagram(now, TraceWhat::kDropped, from_, datagram);
        control_faulted_ = control_faulted_ || IsControl(datagram);
        return;
    }
    if (faulted && reorder) {
        // Held back past those sent after it.
        trace_.Datagram(now, TraceWhat::kDelayed, from_, datagram);
        control_faulted_ = control_faulted_ || IsControl(datagram);
        control_copied_ = control_copied_ || IsControl(datagram);
        if (dup) Enqueue(in_order, datagram);
        Enqueue(in_order + late, std::move(datagram));
        last_in_order_ = in_order;
        return;
    }
    if (faulted && dup) {
        trace_.Datagram(now, TraceWhat::kCopied, from_, datagram);
        control_faulted_ = control_faulted_ || IsControl(datagram);
        control_copied_ = control_copied_ || IsControl(datagram);
        Enqueue(in_order + copy_late, datagram);
    }
    last_in_order_ = in_order;
    Enqueue(in_order, std::move(datagram));
}

Bytes Path::TakeDue(Millis now) {
    Bytes d = std::move(queue_.begin()->second);
    queue_.erase(queue_.begin());
    trace_.Datagram(now, TraceWhat::kArrived, from_, d);
    return d;
}

std::optional<Millis> Path::NextDue() const {
    if (queue_.empty()) return std::nullopt;
    return Millis(queue_.begin()->first.first);
}

Millis Path::delivers_from() const {
    Millis end{0};
    for (const auto& [from, to] : faults_.outages) end = std::max(end, to);
    return end;
}

}  // namespace sim
