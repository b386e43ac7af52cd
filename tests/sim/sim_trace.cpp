/*
 * Keeps the latest entries in a fixed ring and turns them into text only on request. Push hands
 * out the slot to fill, and Tail walks the ring from old to new through Line, which rebuilds a
 * datagram's header from the four bytes kept in its entry.
 */
#include "sim_trace.h"

#include <cstdio>

#include "reliable/wire.h"

namespace sim {

namespace {

const char* WhatName(TraceWhat what) {
    switch (what) {
        case TraceWhat::kSent:
            return "sent";
        case TraceWhat::kDropped:
            return "dropped";
        case TraceWhat::kCopied:
            return "copied";
        case TraceWhat::kDelayed:
            return "delayed";
        case TraceWhat::kArrived:
            return "arrived";
        case TraceWhat::kRefused:
            return "refused";
        case TraceWhat::kGarbage:
            return "garbage";
        case TraceWhat::kNote:
            break;
    }
    return "";
}

}  // namespace

// The slot is cleared first, since it may still hold an older entry. next_ has already moved on
// when the caller fills the returned slot.
TraceEntry& Trace::Push(Millis now, TraceWhat what) {
    TraceEntry& e = ring_[next_];
    e = TraceEntry{};
    e.ms = now.count();
    e.what = what;
    next_ = (next_ + 1) % ring_.size();
    if (count_ < ring_.size()) ++count_;
    return e;
}

std::string Trace::Line(const TraceEntry& e, const std::vector<std::string>& notes) {
    char prefix[48];
    std::snprintf(prefix, sizeof prefix, "%8lld ms  ", static_cast<long long>(e.ms));
    std::string line = prefix;
    if (e.what == TraceWhat::kNote) return line + "-- " + (e.note < notes.size() ? notes[e.note] : std::string());
    line += e.from == Side::kPc ? "PC -> board  " : "board -> PC  ";
    char what[16];
    std::snprintf(what, sizeof what, "%-8s ", WhatName(e.what));
    line += what;
    if (e.length < wire::kHeaderSize) return line + "Short datagram, " + std::to_string(e.length) + " bytes";
    const wire::Header h{e.head[0], e.head[1], static_cast<std::uint16_t>((e.head[2] << 8) | e.head[3])};
    return line + wire::Describe(h, e.length);
}

std::string Trace::Tail(std::size_t lines) const {
    const std::size_t n = lines < count_ ? lines : count_;
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        // Adding the ring's size first keeps the unsigned index from passing below zero: with 4096
        // slots, next_ 2 and n 5, the first slot is 4093.
        const std::size_t at = (next_ + ring_.size() - n + i) % ring_.size();
        out += Line(ring_[at], notes_) + "\n";
    }
    return out;
}

}  // namespace sim
