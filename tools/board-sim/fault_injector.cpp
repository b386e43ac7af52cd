/*
 * Submit decides each datagram's fate at once and parks the survivors in queue_, or in held_ when
 * they are to be overtaken. Nothing leaves by itself: the caller polls Release, and NextRelease
 * tells it how long it may sleep. A held group moves into queue_ when another datagram gets
 * through Submit or when its hold time runs out.
 */
#include "fault_injector.h"

#include <algorithm>

#include "reliable/wire.h"

namespace boardsim {

FaultInjector::FaultInjector(FaultSettings settings, std::uint64_t seed, std::string name, LogFn log,
                             std::size_t header_offset)
    : settings_(settings), chance_(seed), header_offset_(header_offset), name_(std::move(name)), log_(std::move(log)) {}

std::span<const std::uint8_t> FaultInjector::Wire(const Datagram& datagram) const {
    // subspan past the end is undefined, so a shorter datagram yields an empty span.
    if (datagram.size() < header_offset_) return {};
    return std::span<const std::uint8_t>(datagram).subspan(header_offset_);
}

void FaultInjector::Log(Millis now, const std::string& what, const Datagram& datagram) const {
    if (!log_) return;
    std::string text = name_ + " path: " + what + " datagram of " + std::to_string(datagram.size()) + " bytes";
    if (auto h = wire::DecodeHeader(Wire(datagram))) {
        text += " (type 0x";
        static constexpr char kDigits[] = "0123456789ABCDEF";
        text.push_back(kDigits[h->type >> 4]);
        text.push_back(kDigits[h->type & 0x0F]);
        text += " seq " + std::to_string(h->seq) + ")";
    }
    log_(now, text);
}

void FaultInjector::Enqueue(Millis due, Datagram datagram) {
    // The growing counter makes each key unique, so emplace never refuses a datagram due at the
    // same time as another.
    queue_.emplace(std::make_pair(due, next_order_++), std::move(datagram));
}

void FaultInjector::Submit(Millis now, Datagram datagram) {
    const auto bytes = Wire(datagram);
    const bool exempt = settings_.data_only && !(bytes.size() >= wire::kHeaderSize && bytes[0] == wire::DATA);
    if (settings_.drop_first_control > 0 && bytes.size() >= wire::kHeaderSize &&
        (bytes[0] == wire::CONNECT || bytes[0] == wire::DISCONNECT)) {
        std::uint64_t& seen = bytes[0] == wire::CONNECT ? connects_seen_ : disconnects_seen_;
        // With a setting of 2, seen is 0 and 1 for the two dropped requests, and the third goes
        // on. Dropped ones return before any draw, so they don't shift the random sequence.
        if (seen++ < settings_.drop_first_control) {
            ++counters_.dropped;
            Log(now, "dropped (one of the first)", datagram);
            return;
        }
    }
    std::vector<Datagram> copies;
    Millis due = now;
    if (!exempt) {
        // Always four draws per datagram, so the n-th datagram meets the same fate
        // in every run with the same seed whatever happened to the ones before it.
        const bool drop = chance_.Roll(settings_.drop_percent);
        const bool dup = chance_.Roll(settings_.dup_percent);
        const bool reorder = chance_.Roll(settings_.reorder_percent);
        // With no delay set this draw is skipped for every datagram alike, as settings_ stays
        // fixed, so runs remain repeatable.
        const bool delay = settings_.delay_ms.count() > 0 && chance_.Roll(settings_.delay_percent);
        if (drop) {
            ++counters_.dropped;
            Log(now, "dropped", datagram);
            return;
        }
        if (delay) {
            ++counters_.delayed;
            due += settings_.delay_ms;
            Log(now, "delayed", datagram);
        }
        if (dup) {
            ++counters_.duplicated;
            Log(now, "duplicated", datagram);
            copies.push_back(datagram);
        }
        if (reorder) {
            ++counters_.reordered;
            Log(now, "held back (reorder)", datagram);
            copies.insert(copies.begin(), std::move(datagram));
            // A group already held leaves now, so at most one group waits.
            for (auto& d : held_) Enqueue(std::max(due, held_due_), std::move(d));
            held_ = std::move(copies);
            held_due_ = due;
            return;
        }
    }
    copies.insert(copies.begin(), std::move(datagram));
    // Queued before the held group, so at equal due times this datagram gets the lower order
    // number and overtakes it. A held group due at 50 still waits until 50 if this one leaves at
    // 10.
    for (auto& d : copies) Enqueue(due, std::move(d));
    // The held group leaves right behind this datagram.
    for (auto& d : held_) Enqueue(std::max(due, held_due_), std::move(d));
    held_.clear();
}

void FaultInjector::Release(Millis now, Outbox& out) {
    const Millis held_until = held_due_ + kReorderHoldMs;
    if (!held_.empty() && held_until <= now) {
        // Queued under its own deadline, not now: a group held from 100 is due at 120, so in a
        // late call at 130 it still precedes a datagram due at 125.
        for (auto& d : held_) Enqueue(held_until, std::move(d));
        held_.clear();
    }
    while (!queue_.empty() && queue_.begin()->first.first <= now) {
        out.push_back(std::move(queue_.begin()->second));
        queue_.erase(queue_.begin());
    }
}

std::optional<Millis> FaultInjector::NextRelease() const {
    std::optional<Millis> next;
    if (!queue_.empty()) next = queue_.begin()->first.first;
    const Millis held_until = held_due_ + kReorderHoldMs;
    // held_due_ keeps its old value after the group has gone, so it counts only while held_ has
    // something.
    if (!held_.empty() && (!next || held_until < *next)) next = held_until;
    return next;
}

}  // namespace boardsim
