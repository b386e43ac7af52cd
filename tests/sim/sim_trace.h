// What a simulated run did, for the report of a violation: the datagrams on
// both paths (sent, dropped, copied, delayed, arrived) and the run's own
// notes, kept in a ring of the latest entries. Entries are small records;
// only a report turns them into lines, each datagram described as the
// Wireshark dissector's Info column writes it ("DATA seq=2 flag=ACK? len=4").
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "common/steady_time.h"

namespace sim {

using ::Millis;

enum class Side : std::uint8_t { kPc, kBoard };

enum class TraceWhat : std::uint8_t {
    kSent,     // handed to the path
    kDropped,  // lost on the path
    kCopied,   // the path made a second copy
    kDelayed,  // held back past datagrams sent after it
    kArrived,  // handed to the receiving side
    kRefused,  // the PC's socket refused it (it never left)
    kGarbage,  // made up by the simulator, from the board's address
    kNote,     // a line of the run's own
};

struct TraceEntry {
    std::int64_t ms = 0;
    TraceWhat what = TraceWhat::kNote;
    Side from = Side::kPc;
    std::uint8_t head[4] = {0, 0, 0, 0};
    std::uint32_t length = 0;
    std::uint32_t note = 0;  // index into the notes, for kNote
};

class Trace {
public:
    explicit Trace(std::size_t keep = 4096) : ring_(keep) {}

    void Datagram(Millis now, TraceWhat what, Side from, std::span<const std::uint8_t> bytes) {
        TraceEntry& e = Push(now, what);
        e.from = from;
        e.length = static_cast<std::uint32_t>(bytes.size());
        for (std::size_t i = 0; i < 4 && i < bytes.size(); ++i) e.head[i] = bytes[i];
        Echo(e);
    }
    void Note(Millis now, std::string text) {
        TraceEntry& e = Push(now, TraceWhat::kNote);
        e.note = static_cast<std::uint32_t>(notes_.size());
        notes_.push_back(std::move(text));
        Echo(e);
    }
    // When set, every entry is also printed as it happens (--verbose).
    void EchoTo(std::FILE* out) { echo_ = out; }

    // The latest `lines` entries, oldest first, one line each.
    std::string Tail(std::size_t lines) const;
    static std::string Line(const TraceEntry& e, const std::vector<std::string>& notes);

private:
    TraceEntry& Push(Millis now, TraceWhat what);
    void Echo(const TraceEntry& e) const {
        if (echo_ != nullptr) std::fprintf(echo_, "%s\n", Line(e, notes_).c_str());
    }

    std::vector<TraceEntry> ring_;
    std::size_t next_ = 0;
    std::size_t count_ = 0;
    std::vector<std::string> notes_;
    std::FILE* echo_ = nullptr;
};

}  // namespace sim
